// Panics: failures the program cannot go on from at the place they happen.
//
// `panic("text")` throws a `Panic` that carries the text and the source location of the call.
// On a background task the task's runner catches it (core/runtime/thread.h) and the
// application goes on; anywhere else it ends the process through std::terminate. Either way
// the crash reporter (src/bugsnag) records it with its location. Any other exception that
// escapes the same way is a crash too, without a known location.
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <source_location>
#include <string>

namespace kestro {

class Panic : public std::exception {
 public:
  Panic(std::string message, std::source_location location)
      : message_(std::move(message)), location_(location) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::source_location& location() const { return location_; }

 private:
  std::string message_;
  std::source_location location_;
};

[[noreturn]] inline void panic(std::string message,
                               std::source_location location = std::source_location::current()) {
  throw Panic(std::move(message), location);
}

}  // namespace kestro
