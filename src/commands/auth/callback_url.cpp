/*
 * Checks that a callback text looks like an absolute URL and splits its query into decoded name
 * and value pairs. Parsing goes from the outside in: scheme, forbidden characters, fragment,
 * query, then single pairs, with decoding last. Pairs keep their order and duplicates, and the
 * lookup takes the first match. A URL without a query is a success with an empty list, so missing
 * parameters are for the caller to notice.
 */
#include "commands/auth/callback_url.h"

#include <cctype>

namespace kestro::commands {
namespace {

// Returns -1 for a character that is no hex digit, which form_decode uses to leave a malformed
// escape as written.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so output is not decoded again: "a%2Bb+c" gives "a+b c", and "%2541"
// gives "%41".
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // Skips the two digits; the loop's own increment steps past the "%".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

}  // namespace

Result<QueryPairs> parse_callback_query(std::string_view url) {
  const std::size_t colon = url.find(':');
  // The empty test comes first because url[0] is read in the same condition.
  if (url.empty() || colon == std::string_view::npos || colon == 0 ||
      std::isalpha(static_cast<unsigned char>(url[0])) == 0) {
    return fail("relative URL without a base");
  }
  for (std::size_t i = 1; i < colon; ++i) {
    if (!is_scheme_char(url[i])) return fail("relative URL without a base");
  }
  // Runs over the whole text, fragment included, before anything is cut off.
  for (const char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == 0x7f) {
      return fail("invalid character in URL");
    }
  }
  std::string_view rest = url.substr(colon + 1);
  // The fragment goes before "?" is looked for, so a "?" inside it does not start a query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  QueryPairs pairs;
  const std::size_t question = rest.find('?');
  if (question == std::string_view::npos) return pairs;
  std::string_view query = rest.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      // Splitting comes before decoding, so an encoded "&" or "=" stays inside its value. Only the
      // first "=" separates: "a=b=c" gives "a" and "b=c", and a bare "a" gets an empty value.
      pairs.emplace_back(form_decode(pair.substr(0, eq)), eq == std::string_view::npos
                                                              ? std::string()
                                                              : form_decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return pairs;
}

std::optional<std::string> first_query_value(const QueryPairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace kestro::commands
