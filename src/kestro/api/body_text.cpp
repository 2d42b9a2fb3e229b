/*
 * Turns the raw bytes of an answer into UTF-8 text. The content type's charset picks one of two
 * paths: Latin-1 names widen each byte to a code point, and everything else is checked as UTF-8
 * and repaired where it is broken. The owned variant first looks for text that needs no change and
 * hands the same string back, falling back to the copying variant otherwise.
 */
#include "kestro/api/body_text.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace kestro::api {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Example: 0xE9 becomes 0xC3 0xA9, its top two bits going into the first byte and its low six into
// the second.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t valid_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Read without a size check, so `s` must not be empty.
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t min = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms; lead bytes above 0xF4
  // would pass U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  // Keeps the payload bits of the lead byte: for n = 3 the mask is 0x0F, so E2 82 AC builds 0x2,
  // 0x82 and then 0x20AC.
  std::uint32_t cp = c & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // The byte patterns alone still admit overlong forms (E0 80 80 gives 0, below 0x800) and
  // surrogates (ED A0 80 gives 0xD800).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The length of the valid UTF-8 prefix of `s`; ASCII runs are checked eight bytes at a time.
std::size_t valid_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, s.data() + i, sizeof word);
      // A set top bit in any of the eight bytes means non-ASCII, whatever the machine's byte
      // order; the sequence check then takes over.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t n = valid_sequence(s.substr(i));
    if (n == 0) return i;
    i += n;
  }
  return i;
}

std::string utf8_lossy(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  while (!body.empty()) {
    const std::size_t valid = valid_prefix(body);
    out.append(body.substr(0, valid));
    body.remove_prefix(valid);
    if (body.empty()) break;
    const std::size_t n = valid_sequence(body);
    if (n == 0) {
      out += kReplacement;
      // Skips a single byte, so decoding resumes at the next possible start: E2 82 41 gives two
      // U+FFFD and then "A".
      body.remove_prefix(1);
    } else {
      out.append(body.substr(0, n));
      body.remove_prefix(n);
    }
  }
  return out;
}

bool is_latin1(std::string_view charset) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "iso-8859-1", "iso8859-1", "latin1", "latin-1", "l1", "us-ascii", "ascii"};
  for (auto name : kNames) {
    if (charset == name) return true;
  }
  return false;
}

}  // namespace

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Continuation bytes are not counted, and the cut falls just before the lead byte of the first
    // character too many: "aéb" with a count of 2 gives the three bytes of "aé".
    if ((byte & 0xC0) != 0x80) {
      if (chars == count) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

std::optional<std::string> content_type_charset(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    content_type.remove_prefix(pos + 1);
    // Found before the `continue` statements below, so each of them moves on to the next parameter
    // or ends the loop.
    pos = content_type.find(';');
    std::string_view param = trim(content_type.substr(0, pos));
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name;
    for (char c : trim(param.substr(0, eq))) name += lower(c);
    if (name != "charset") continue;
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    std::string out;
    for (char c : value) out += lower(c);
    return out;
  }
  return std::nullopt;
}

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  std::optional<std::string> charset;
  if (content_type) charset = content_type_charset(*content_type);
  if (charset && is_latin1(*charset)) {
    std::string out;
    out.reserve(body.size());
    // A Latin-1 byte's value is its code point; bytes from 0x80 up take two bytes, so `out` may
    // outgrow the reservation.
    for (char c : body) append_code_point(out, static_cast<unsigned char>(c));
    return out;
  }
  return utf8_lossy(body);
}

std::string decode_owned_body_text(std::string&& body,
                                   std::optional<std::string_view> content_type) {
  // Must be settled before the UTF-8 check: C3 A9 is valid UTF-8 for "é" but means two characters
  // in Latin-1.
  const bool latin1 = content_type && [&] {
    const std::optional<std::string> charset = content_type_charset(*content_type);
    return charset && is_latin1(*charset);
  }();
  // The usual case, UTF-8 that decodes as it is: the body itself, not a copy.
  if (!latin1 && valid_prefix(body) == body.size()) return std::move(body);
  return decode_body_text(std::string_view(body), content_type);
}

}  // namespace kestro::api
