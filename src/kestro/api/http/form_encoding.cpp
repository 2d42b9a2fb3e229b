/*
 * Builds form bodies, queries and path segments byte by byte, sharing one escape routine. The two
 * encoders differ in the blank ("+" or "%20"), in "*", which only forms keep, and in "~", which
 * only paths keep.
 */
#include "kestro/api/http/form_encoding.h"

namespace kestro::api::http {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void append_escape(std::string& out, unsigned char c) {
  out += '%';
  // The high half comes first: "/" is 0x2F, giving "%2F".
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, bytes above 0x7F would be negative and index outside the hex table.
    auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

std::string encode_form(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Each pair writes at least "=", so the text is empty only before the first one.
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

std::string with_query(std::string url, const FormFields& fields) {
  if (fields.empty()) return url;
  auto query = url.find('?');
  // "/a" gains "?", "/a?x=1" gains "&", while "/a?" and "/a?x=1&" already end in a separator.
  if (query == std::string::npos) {
    url += '?';
  } else if (query + 1 != url.size() && url.back() != '&') {
    url += '&';
  }
  url += encode_form(fields);
  return url;
}

std::string encode_path_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

}  // namespace kestro::api::http
