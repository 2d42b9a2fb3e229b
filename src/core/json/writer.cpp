/*
 * Turns values into compact JSON text appended to one output string. Writer's calls share the flag
 * need_comma_, from which separate decides on a comma without tracking the nesting, so callers
 * must pair begin and end calls and follow each key with one value. write_value_to walks a Value
 * tree and issues those calls; strings and floats are formatted by append_quoted and
 * append_number, which replace what JSON cannot hold instead of reporting an error.
 */
#include "core/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/json/value.h"

namespace kestro::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are not well-formed).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  const std::size_t left = s.size() - i;
  // Reads without a bounds check, so the branches below test left first and rely on short-circuit
  // evaluation.
  const auto cont = [&](std::size_t k) { return (byte(i + k) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, hence the range from 0xC2.
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    const unsigned char b1 = byte(i + 1);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    const unsigned char b1 = byte(i + 1);
    if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  // Stray continuation bytes and leads above 0xF4 end here. ASCII would too, so append_quoted
  // handles it before calling.
  return 0;
}

void write_value_to(Writer& w, const Value& v, bool sorted) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      w.null();
      return;
    case Value::Kind::kBool:
      w.boolean(v.as_bool());
      return;
    case Value::Kind::kInteger:
      // as_u64 takes the non-negative integers, which leaves as_i64 the negative ones. Anything
      // beyond 64 bits goes out as its stored digits, so nothing is rounded.
      if (auto u = v.as_u64()) {
        w.unsigned_integer(*u);
      } else if (auto i = v.as_i64()) {
        w.integer(*i);
      } else {
        w.raw(v.integer_text());
      }
      return;
    case Value::Kind::kFloat:
      w.number(v.as_double());
      return;
    case Value::Kind::kString:
      w.string(v.as_string());
      return;
    case Value::Kind::kArray:
      w.begin_array();
      // The flag is passed on because an array may hold objects that still need sorting.
      for (const Value& e : v.as_array()) write_value_to(w, e, sorted);
      w.end_array();
      return;
    case Value::Kind::kObject:
      if (sorted) {
        // sorted() orders the whole subtree, so the walk continues with false; passing true would
        // copy and sort again at every nested object. Members with equal keys are all written.
        const Value s = v.sorted();
        write_value_to(w, s, false);
        return;
      }
      w.begin_object();
      for (const Member& m : v.as_object()) {
        w.key(m.key);
        write_value_to(w, m.value, false);
      }
      w.end_object();
      return;
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of bytes that stand as they are goes out in one append.
    std::size_t run = i;
    while (run < s.size()) {
      const auto b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      // The run may have reached the end, where s[i] below would be out of range.
      if (i == s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no well-formed sequence
      // Skipping one byte lets decoding resume at the next possible lead byte. A text ending in
      // the truncated pair E2 82 yields two replacement characters.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

void append_number(std::string& out, double d) {
  // JSON has no infinity or NaN, so these read back as null and not as a number.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits, then laid out by the decimal exponent: plain decimals for
  // 1e-5 <= |d| < 1e16, the exponent form outside.
  char buf[64];
  // Without a precision argument to_chars picks the shortest digits that read back as the same
  // double; 1234.5 gives "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi needs a terminated string, which a string_view does not promise; it also accepts the plus
  // sign in "+03".
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  // For 1234.5 the digits are 12345 and exp10 is 3, so k is -1 and kk is 4: the point goes after
  // the fourth digit.
  const int k = exp10 - (length - 1);  // exponent of the last digit
  const int kk = length + k;           // position of the decimal point
  if (negative) out.push_back('-');
  // Whole numbers: 1200 has digits 12 and k 2, giving "1200.0". The ".0" keeps the text a float,
  // as bare digits would be an integer.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 1e-5 has kk -4, so four zeros precede its digit: "0.00001".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // 1.5e20 has kk 21, which gives "1.5e20"; 1e16 has kk 17 and becomes "1e16".
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

std::string format_number(double d) {
  std::string out;
  append_number(out, d);
  return out;
}

void Writer::separate() {
  if (need_comma_) out_.push_back(',');
}

void Writer::null() {
  separate();
  out_ += "null";
  need_comma_ = true;
}

void Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  need_comma_ = true;
}

void Writer::integer(std::int64_t i) {
  separate();
  // The longest 64-bit integer text is 20 characters, so to_chars cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, res.ptr);
  need_comma_ = true;
}

void Writer::unsigned_integer(std::uint64_t u) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, res.ptr);
  need_comma_ = true;
}

void Writer::number(double d) {
  separate();
  append_number(out_, d);
  need_comma_ = true;
}

void Writer::string(std::string_view s) {
  separate();
  append_quoted(out_, s);
  need_comma_ = true;
}

void Writer::begin_object() {
  separate();
  out_.push_back('{');
  // The first member must not be preceded by a comma.
  need_comma_ = false;
}

void Writer::key(std::string_view k) {
  separate();
  append_quoted(out_, k);
  out_.push_back(':');
  // Cleared so that the value follows the colon directly; writing that value sets the flag again,
  // and the next key then gets its comma.
  need_comma_ = false;
}

void Writer::end_object() {
  out_.push_back('}');
  // Set even for an empty object, since the closed object is itself an item that a following
  // sibling must be separated from.
  need_comma_ = true;
}

void Writer::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
}

void Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::value(const Value& v) { write_value_to(*this, v, false); }

void Writer::sorted_value(const Value& v) { write_value_to(*this, v, true); }

void Writer::raw(std::string_view json_text) {
  separate();
  // The text is copied unchecked and counts as one item, so it must be a single complete JSON
  // value.
  out_.append(json_text);
  need_comma_ = true;
}

std::string write_value(const Value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

std::string write_sorted(const Value& v) {
  Writer w;
  w.sorted_value(v);
  return w.take();
}

}  // namespace kestro::json
