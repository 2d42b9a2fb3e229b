// The one JSON writer of the system: compact text in exactly the forms the stored and sent
// records use.
//
// - No whitespace anywhere.
// - Strings: only the quotation mark, the reverse solidus and characters below U+0020 are
//   escaped; control characters as \b \t \n \f \r or \u00xx with lower-case hex digits; the
//   solidus and every non-ASCII character are written raw in UTF-8. Bytes that are not valid
//   UTF-8 are written as U+FFFD, so the output is always readable JSON.
// - Integers in plain decimal. Doubles: the shortest text that reads back as the same double; a
//   whole value keeps a point and one zero (1.0); from 1e16 up and below 1e-5 the exponent
//   form without plus sign or leading zeros (1e16, 1.5e-7); a value that is not finite is
//   written as null.
//
// `Writer` owns the text it builds; one writer per thread. It does not check that calls nest
// correctly (keys inside objects, values after keys): the codecs drive it. Nothing fails except
// on allocation failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestro::json {

class Value;

class Writer {
 public:
  Writer() = default;

  void null();
  void boolean(bool b);
  void integer(std::int64_t i);
  void unsigned_integer(std::uint64_t u);
  void number(double d);
  void string(std::string_view s);
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();
  // A whole value, members in their stored order.
  void value(const Value& v);
  // A whole value with every object's members in ascending byte order of their keys.
  void sorted_value(const Value& v);
  // Text that is already compact JSON (for example a stored record), written as it stands.
  void raw(std::string_view json_text);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  bool need_comma_ = false;
};

// Appends `s` as a quoted JSON string, escaped as described above.
void append_quoted(std::string& out, std::string_view s);
// Appends the number form of `d` described above ("null" when not finite).
void append_number(std::string& out, double d);
// The number form of `d` alone.
std::string format_number(double d);

// The compact text of `v`, members in their stored order.
std::string write_value(const Value& v);
// The compact text of `v` with object members sorted by key, recursively.
std::string write_sorted(const Value& v);

}  // namespace kestro::json
