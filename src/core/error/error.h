// Error values of the whole system.
//
// An `Error` is a message plus, optionally, the error it wraps (`source`) and one typed cause
// (any copyable record: the service's error record, an HTTP status, a transport error kind,
// an SQLite code). Context is added on the way up by wrapping: the outermost message is what
// `to_string()` and `{}` show; `chain()` and `{:#}` show "outer: inner: cause".
//
// Errors are immutable once built and cheap to copy (the wrapped parts are shared), so they
// can be handed between threads freely. Nothing here throws except on allocation failure.
#pragma once

#include <fmt/format.h>

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace kestro {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error whose typed cause is `cause` (found again with `find<T>()`).
  template <class Cause>
  static Error with_cause(std::string message, Cause cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const std::any>(std::move(cause));
    return e;
  }

  // A new error with `outer` as its message and this one as its source.
  [[nodiscard]] Error context(std::string outer) const& {
    Error e(std::move(outer));
    e.source_ = std::make_shared<const Error>(*this);
    return e;
  }
  [[nodiscard]] Error context(std::string outer) && {
    Error e(std::move(outer));
    e.source_ = std::make_shared<const Error>(std::move(*this));
    return e;
  }

  // The display form: the outermost message only.
  const std::string& message() const { return message_; }
  std::string to_string() const { return message_; }

  // The alternate form: every message from the outermost to the innermost, joined by ": ".
  std::string chain() const;

  // The wrapped error, or null for the innermost one.
  const Error* source() const { return source_.get(); }

  // The innermost error of the chain.
  const Error& root() const;

  // The first typed cause of type `Cause` from the outermost error inwards, or null.
  template <class Cause>
  const Cause* find() const {
    for (const Error* e = this; e != nullptr; e = e->source()) {
      if (e->cause_) {
        if (const Cause* c = std::any_cast<Cause>(e->cause_.get())) return c;
      }
    }
    return nullptr;
  }

  // This error's own cause (not its sources'), or null.
  template <class Cause>
  const Cause* own_cause() const {
    return cause_ ? std::any_cast<Cause>(cause_.get()) : nullptr;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> source_;
  std::shared_ptr<const std::any> cause_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

// `return fail("text");` in a function returning any Result.
inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

// The success value of a Status-returning function.
inline Status ok() { return {}; }

// Wraps the error of `result` (if any) in the context `outer`. `outer` is either text or a
// callable returning text, evaluated only on failure.
template <class T, class Outer>
Result<T> with_context(Result<T> result, Outer&& outer) {
  if (result) return result;
  if constexpr (std::is_invocable_v<Outer>) {
    return tl::unexpected<Error>(std::move(result).error().context(std::string(outer())));
  } else {
    return tl::unexpected<Error>(std::move(result).error().context(std::string(outer)));
  }
}

}  // namespace kestro

// Returns early from the enclosing function with the error of a failed Result.
#define KESTRO_TRY(expr)                                                               \
  do {                                                                                 \
    auto&& kestro_try_result_ = (expr);                                                \
    if (!kestro_try_result_)                                                           \
      return ::tl::unexpected<::kestro::Error>(std::move(kestro_try_result_).error()); \
  } while (false)

#define KESTRO_CONCAT_INNER_(a, b) a##b
#define KESTRO_CONCAT_(a, b) KESTRO_CONCAT_INNER_(a, b)

// KESTRO_ASSIGN_OR_RETURN(auto value, expr): declares `value` from a successful Result, or
// returns its error from the enclosing function.
#define KESTRO_ASSIGN_OR_RETURN(decl, expr) \
  KESTRO_ASSIGN_OR_RETURN_IMPL_(KESTRO_CONCAT_(kestro_result_, __LINE__), decl, expr)
#define KESTRO_ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr)                        \
  auto tmp = (expr);                                                          \
  if (!tmp) return ::tl::unexpected<::kestro::Error>(std::move(tmp).error()); \
  decl = std::move(*tmp)

// `{}` formats the display form, `{:#}` the alternate (chained) form.
template <>
struct fmt::formatter<kestro::Error> {
  bool alternate = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw format_error("invalid format for kestro::Error");
    return it;
  }
  template <class FormatContext>
  auto format(const kestro::Error& e, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.chain() : e.message());
  }
};
