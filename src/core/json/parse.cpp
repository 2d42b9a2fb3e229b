#include "core/json/parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json/errors.h"
#include "core/json/lone_surrogates.h"

namespace kestro::json {
namespace {

using nl = nlohmann::json;

// Objects from this size on get a key index in LastWins mode, so that a hostile object with
// many members costs linear rather than quadratic time.
constexpr std::size_t kIndexFrom = 16;

// The most room a container is given ahead from the size of its last sibling.
constexpr std::size_t kMaxSizeHint = 1024;

// Builds the Value tree from nlohmann's SAX events. nlohmann does the lexing; the tree, the
// duplicate rule and the error texts are ours.
class TreeBuilder {
 public:
  explicit TreeBuilder(const ParseOptions& options) : options_(options) {}

  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(nl::number_integer_t i) { return put(Value(i)); }
  bool number_unsigned(nl::number_unsigned_t u) { return put(Value(u)); }
  bool number_float(nl::number_float_t d, const std::string& text) {
    // nlohmann hands integers beyond 64 bits over as doubles; keep their digits instead, so
    // that they stay integers (and an integer field can name them exactly).
    if (text.find_first_of(".eE") == std::string::npos) return put(Value::big_integer(text));
    return put(Value(d));
  }
  bool string(std::string& s) { return put(Value(std::move(s))); }
  bool binary(nl::binary_t& /*unused*/) { return false; }  // not produced by the JSON lexer

  bool start_object(std::size_t /*unused*/) { return open(Value::object()); }
  bool start_array(std::size_t /*unused*/) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Frame& f = stack_.back();
    Object& members = f.container->as_object();
    if (options_.duplicate_keys == DuplicateKeys::LastWins) {
      // A key whose mark no earlier key of the object set cannot repeat one: most keys are
      // placed without comparing them with the others.
      const std::uint64_t mark = key_mark(k);
      const bool may_repeat = (f.key_marks & mark) != 0 || f.index != nullptr;
      f.key_marks |= mark;
      if (auto at = may_repeat ? find_member(f, k) : std::nullopt) {
        f.slot = &members[*at].value;
        *f.slot = Value();
        return true;
      }
    }
    members.push_back(Member{std::move(k), Value()});
    if (f.index) f.index->emplace(members.back().key, members.size() - 1);
    f.slot = &members.back().value;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    error_position_ = position;
    error_id_ = ex.id;
    error_what_ = ex.what();
    return false;
  }

  bool root_done() const { return has_root_ && stack_.empty(); }
  bool depth_exceeded() const { return depth_exceeded_; }
  std::size_t depth() const { return stack_.size(); }
  std::size_t error_position() const { return error_position_; }
  int error_id() const { return error_id_; }
  const std::string& error_what() const { return error_what_; }
  Value take_root() { return std::move(root_); }

 private:
  struct Frame {
    Value* container = nullptr;
    Value* slot = nullptr;  // objects: where the value of the last key goes
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    std::uint64_t key_marks = 0;  // objects: the marks of the keys given so far
  };

  // One of 64 bits, from the key's length and its first and last bytes.
  static std::uint64_t key_mark(const std::string& k) {
    if (k.empty()) return 1;
    const auto first = static_cast<unsigned char>(k.front());
    const auto last = static_cast<unsigned char>(k.back());
    return std::uint64_t{1} << ((k.size() * 7 + first * 31 + last * 131) & 63);
  }

  // The size of the last container closed at each depth: siblings (the records of an array)
  // mostly have the same shape, so the next one is given that room at once instead of
  // growing to it step by step.
  std::size_t size_hint(std::size_t depth, bool object) const {
    const std::vector<std::size_t>& hints = object ? object_hints_ : array_hints_;
    return depth < hints.size() ? hints[depth] : 0;
  }
  void remember_size(std::size_t depth, const Value& container) {
    std::vector<std::size_t>& hints = container.is_object() ? object_hints_ : array_hints_;
    if (hints.size() <= depth) hints.resize(depth + 1, 0);
    const std::size_t size =
        container.is_object() ? container.as_object().size() : container.as_array().size();
    hints[depth] = std::min(size, kMaxSizeHint);
  }

  std::optional<std::size_t> find_member(Frame& f, const std::string& k) {
    Object& members = f.container->as_object();
    if (!f.index && members.size() >= kIndexFrom) {
      f.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i) f.index->emplace(members[i].key, i);
    }
    if (f.index) {
      auto it = f.index->find(k);
      if (it == f.index->end()) return std::nullopt;
      return it->second;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].key == k) return i;
    }
    return std::nullopt;
  }

  // Stores a finished value where it belongs; returns its place.
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      has_root_ = true;
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.container->is_array()) return &f.container->push(std::move(v));
    *f.slot = std::move(v);
    return f.slot;
  }

  bool put(Value v) {
    place(std::move(v));
    return true;
  }

  bool open(Value container) {
    if (stack_.size() >= options_.max_depth) {
      depth_exceeded_ = true;
      return false;
    }
    // A container's place stays put while it is open: its parent gets no other element until
    // it is closed.
    Value* at = place(std::move(container));
    if (const std::size_t hint = size_hint(stack_.size(), at->is_object()); hint > 0) {
      if (at->is_object()) {
        at->as_object().reserve(hint);
      } else {
        at->as_array().reserve(hint);
      }
    }
    stack_.push_back(Frame{at, nullptr, nullptr});
    return true;
  }

  bool close() {
    remember_size(stack_.size() - 1, *stack_.back().container);
    stack_.pop_back();
    return true;
  }

  const ParseOptions& options_;
  Value root_;
  bool has_root_ = false;
  bool depth_exceeded_ = false;
  std::vector<Frame> stack_;
  std::vector<std::size_t> object_hints_;
  std::vector<std::size_t> array_hints_;
  std::size_t error_position_ = 0;
  int error_id_ = 0;
  std::string error_what_;
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Scans well-formed JSON from `i`: skips one value and returns the offset after it.
std::size_t skip_value(std::string_view t, std::size_t i) {
  std::size_t depth = 0;
  bool in_string = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && !is_ws(c)) {
      // A literal or a number at the top.
      if (c == 't' || c == 'n') return i + 4;
      if (c == 'f') return i + 5;
      const auto digits = [&] {
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
      };
      if (t[i] == '-') ++i;
      if (i < t.size() && t[i] == '0') {
        ++i;
      } else {
        digits();
      }
      if (i < t.size() && t[i] == '.') {
        ++i;
        digits();
      }
      if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        digits();
      }
      return i;
    }
  }
  return i;
}

std::size_t skip_bom_and_ws(std::string_view t, std::size_t i) {
  if (i == 0 && t.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  while (i < t.size() && is_ws(t[i])) ++i;
  return i;
}

// The offset of the bracket that opens nesting level `max_depth + 1`.
std::size_t too_deep_offset(std::string_view t, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return t.empty() ? 0 : t.size() - 1;
}

Error syntax_error(std::string_view fault, std::string_view t, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 0;
  if (!t.empty()) {
    if (offset >= t.size()) offset = t.size() - 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (t[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    column = offset - line_start + 1;
  }
  return Error::with_cause(fmt::format("{} at line {} column {}", fault, line, column),
                           JsonErrorCause{JsonErrorKind::Syntax, line, column});
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The previous character that is not whitespace is a comma.
bool after_comma(std::string_view t, std::size_t offset) {
  while (offset > 0) {
    --offset;
    if (!is_ws(t[offset])) return t[offset] == ',';
  }
  return false;
}

// Turns nlohmann's description of a syntax fault into ours. Its text has the form
// "... syntax error while parsing <context> - <lexer message>; last read: '<token>'" or
// "... syntax error while parsing <context> - unexpected <token>; expected <what>".
std::string_view fault_of(const TreeBuilder& b, std::string_view t, std::size_t offset) {
  if (b.error_id() == 406) return "number out of range";
  std::string_view what = b.error_what();
  std::string_view context;
  std::string_view rest;
  if (auto at = what.find("while parsing "); at != std::string_view::npos) {
    std::string_view tail = what.substr(at + 14);
    auto dash = tail.find(" - ");
    if (dash != std::string_view::npos) {
      context = tail.substr(0, dash);
      rest = tail.substr(dash + 3);
    }
  }
  if (starts_with(rest, "unexpected ")) {
    std::string_view token = rest.substr(11);
    token = token.substr(0, token.find(';'));
    if (token == "end of input") {
      if (context == "array") return "EOF while parsing a list";
      if (starts_with(context, "object")) return "EOF while parsing an object";
      return "EOF while parsing a value";
    }
    if (context == "object key") {
      return token == "'}'" && after_comma(t, offset) ? "trailing comma" : "key must be a string";
    }
    if (context == "object separator") return "expected `:`";
    if (context == "object") return "expected `,` or `}`";
    if (context == "array") return "expected `,` or `]`";
    if (token == "']'" && after_comma(t, offset)) return "trailing comma";
    return "expected value";
  }
  if (starts_with(rest, "invalid string: missing closing quote"))
    return "EOF while parsing a string";
  if (starts_with(rest, "invalid string: control character")) {
    return "control character (\\u0000-\\u001F) found while parsing a string";
  }
  if (starts_with(rest, "invalid string: forbidden character after backslash") ||
      starts_with(rest, "invalid string: '\\u' must be followed")) {
    return "invalid escape";
  }
  if (starts_with(rest, "invalid string: surrogate U+D800")) {
    return "lone leading surrogate in hex escape";
  }
  if (starts_with(rest, "invalid string:")) return "invalid unicode code point";
  if (starts_with(rest, "invalid number")) return "invalid number";
  return "expected value";
}

}  // namespace

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  std::optional<std::string> replaced;
  if (options.lone_surrogates == LoneSurrogates::Replace) {
    replaced = replace_lone_surrogate_escapes(text);
    if (replaced) text = *replaced;
  }
  TreeBuilder builder(options);
  bool parsed = false;
  try {
    parsed = nl::sax_parse(text.data(), text.data() + text.size(), &builder,
                           nl::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    // Only allocation failures get here: the SAX interface reports faults to the builder.
    return fail(Error::with_cause("JSON text could not be parsed: out of memory",
                                  JsonErrorCause{JsonErrorKind::Syntax}));
  }
  if (parsed) return builder.take_root();

  if (builder.depth_exceeded()) {
    return fail(
        syntax_error("recursion limit exceeded", text, too_deep_offset(text, options.max_depth)));
  }
  if (builder.root_done()) {
    // Whatever follows a complete value: report where it starts.
    std::size_t after = skip_value(text, skip_bom_and_ws(text, 0));
    while (after < text.size() && is_ws(text[after])) ++after;
    return fail(syntax_error("trailing characters", text, after));
  }
  // nlohmann counts the byte it failed on (and the end of input as one more).
  std::size_t offset = builder.error_position() == 0 ? 0 : builder.error_position() - 1;
  return fail(syntax_error(fault_of(builder, text, offset), text, offset));
}

}  // namespace kestro::json
