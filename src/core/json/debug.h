// The debug text of described values, for log fields: the same field lists as the JSON form,
// rendered the way a state is shown in a log line.
//
//   Pending                                        a unit variant (or a variant without fields)
//   Uploading { next_chunk_order: 3 }              a data variant or a record, fields in order
//   Retrying { resume_from: Uploading { next_chunk_order: 3 }, retry_count: 1, last_error: "x" }
//   "text"   with \" \\ \n \r \t \0 and \u{..} escapes
//   Some(5) / None, [1, 2], true, -3, 1.5, NaN, inf
// A generic Value is shown as its compact JSON text.
//
// `debug_text(t)` works for every type that has a codec of this toolkit except hand-written
// codecs, which need a `DebugForm` specialisation of their own. Pure functions, any thread.
#pragma once

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.h"
#include "core/json/errors.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace kestro::json {

template <class T>
struct DebugForm {
  static void append(std::string& out, const T& t) {
    static constexpr auto kDescription = description_of<T>();
    kDescription.debug(t, out);
  }
};

template <class T>
void append_debug(std::string& out, const T& t) {
  DebugForm<T>::append(out, t);
}

template <class T>
std::string debug_text(const T& t) {
  std::string out;
  DebugForm<T>::append(out, t);
  return out;
}

template <>
struct DebugForm<bool> {
  static void append(std::string& out, bool b) { out += b ? "true" : "false"; }
};

template <JsonInteger I>
struct DebugForm<I> {
  static void append(std::string& out, I i) { out += std::to_string(i); }
};

template <std::floating_point F>
struct DebugForm<F> {
  static void append(std::string& out, F f) {
    const double d = static_cast<double>(f);
    if (std::isnan(d)) {
      out += "NaN";
    } else if (std::isinf(d)) {
      out += d > 0 ? "inf" : "-inf";
    } else {
      append_number(out, d);
    }
  }
};

template <>
struct DebugForm<std::string> {
  static void append(std::string& out, const std::string& s) { out += debug_quoted(s); }
};

template <>
struct DebugForm<Value> {
  static void append(std::string& out, const Value& v) { out += write_value(v); }
};

template <class T>
struct DebugForm<std::optional<T>> {
  static void append(std::string& out, const std::optional<T>& o) {
    if (!o) {
      out += "None";
      return;
    }
    out += "Some(";
    DebugForm<T>::append(out, *o);
    out += ")";
  }
};

template <class T>
struct DebugForm<std::vector<T>> {
  static void append(std::string& out, const std::vector<T>& items) {
    out += "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ", ";
      DebugForm<T>::append(out, items[i]);
    }
    out += "]";
  }
};

template <class T>
struct DebugForm<std::map<std::string, T>> {
  static void append(std::string& out, const std::map<std::string, T>& items) {
    out += "{";
    bool first = true;
    for (const auto& [k, v] : items) {
      if (!first) out += ", ";
      first = false;
      out += debug_quoted(k);
      out += ": ";
      DebugForm<T>::append(out, v);
    }
    out += "}";
  }
};

template <class T>
struct DebugForm<std::unique_ptr<T>> {
  static void append(std::string& out, const std::unique_ptr<T>& p) {
    if (p) {
      DebugForm<T>::append(out, *p);
    } else {
      out += "None";
    }
  }
};

template <class T>
struct DebugForm<std::shared_ptr<T>> {
  static void append(std::string& out, const std::shared_ptr<T>& p) {
    if (p) {
      DebugForm<std::remove_const_t<T>>::append(out, *p);
    } else {
      out += "None";
    }
  }
};

}  // namespace kestro::json
