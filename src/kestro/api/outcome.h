// `ApiOutcome<T>`: what a call to the service returns. One of
//   - success with the payload (`T`; `Nothing` for calls whose answer carries only "result"),
//   - an API failure: the service's `ApiError` and the answer's HTTP status,
//   - a failure: a general error (no answer, an unreadable answer, ...), its cause kept.
// Plain value; any thread.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>

#include "core/error/error.h"
#include "kestro/api/error.h"

namespace kestro::api {

// The payload of a call that carries none.
struct Nothing {
  friend bool operator==(Nothing, Nothing) { return true; }
};

struct ApiFailure {
  ApiError error;
  std::uint16_t http_status = 0;

  KestroApiError to_kestro_api_error() const { return KestroApiError{error, http_status}; }
};

template <class T>
class ApiOutcome {
 public:
  ApiOutcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}               // NOLINT
  ApiOutcome(ApiFailure failure) : v_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT
  ApiOutcome(Error error) : v_(std::in_place_index<2>, std::move(error)) {}           // NOLINT

  bool is_success() const { return v_.index() == 0; }
  bool is_api_failure() const { return v_.index() == 1; }
  bool is_failure() const { return v_.index() == 2; }

  // Each accessor requires its alternative (checked by std::get).
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const ApiFailure& api_failure() const { return std::get<1>(v_); }
  const Error& failure() const { return std::get<2>(v_); }

  // The same outcome with the payload replaced by `fn(payload)`.
  template <class F>
  auto map(F&& fn) && -> ApiOutcome<std::invoke_result_t<F, T&&>> {
    using U = std::invoke_result_t<F, T&&>;
    switch (v_.index()) {
      case 0:
        return ApiOutcome<U>(fn(std::get<0>(std::move(v_))));
      case 1:
        return ApiOutcome<U>(std::get<1>(std::move(v_)));
      default:
        return ApiOutcome<U>(std::get<2>(std::move(v_)));
    }
  }

  // A general result: an API failure becomes an error carrying its `KestroApiError`.
  Result<T> into_result() && {
    switch (v_.index()) {
      case 0:
        return std::get<0>(std::move(v_));
      case 1:
        return fail(to_error(std::get<1>(v_).to_kestro_api_error()));
      default:
        return fail(std::get<2>(std::move(v_)));
    }
  }

 private:
  std::variant<T, ApiFailure, Error> v_;
};

}  // namespace kestro::api
