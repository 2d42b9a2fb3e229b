// Failure messages name the core building blocks' enum values ("WaitResult::TimedOut") instead
// of dumping their bytes. GoogleTest finds these through the type's namespace: include this
// header in a test that compares such values.
#pragma once

#include <ostream>

#include "core/error/causes.h"
#include "core/json/errors.h"
#include "core/log/level.h"
#include "core/runtime/notify.h"
#include "core/time/clock.h"

namespace kestro {

// Each case returns, so the line after the switch runs just for a value that matches no enumerator
// listed here: if 42 names none, it prints as "TransportErrorKind(42)". There is no default case,
// which lets a compiler that warns about unhandled enumerators point here when the enum grows.
inline void PrintTo(TransportErrorKind kind, std::ostream* os) {
  switch (kind) {
    // The texts are plain literals with no tie to the enumerators, so renaming one means changing
    // its text by hand, here and in the cases below.
    case TransportErrorKind::ConnectionRefused:
      *os << "TransportErrorKind::ConnectionRefused";
      return;
    case TransportErrorKind::DnsFailure:
      *os << "TransportErrorKind::DnsFailure";
      return;
    case TransportErrorKind::Timeout:
      *os << "TransportErrorKind::Timeout";
      return;
    case TransportErrorKind::Connect:
      *os << "TransportErrorKind::Connect";
      return;
    case TransportErrorKind::Tls:
      *os << "TransportErrorKind::Tls";
      return;
    case TransportErrorKind::Cancelled:
      *os << "TransportErrorKind::Cancelled";
      return;
    case TransportErrorKind::Redirect:
      *os << "TransportErrorKind::Redirect";
      return;
    case TransportErrorKind::InvalidRequest:
      *os << "TransportErrorKind::InvalidRequest";
      return;
    case TransportErrorKind::Io:
      *os << "TransportErrorKind::Io";
      return;
    case TransportErrorKind::Decode:
      *os << "TransportErrorKind::Decode";
      return;
    case TransportErrorKind::Other:
      *os << "TransportErrorKind::Other";
      return;
  }
  *os << "TransportErrorKind(" << static_cast<int>(kind) << ")";
}

}  // namespace kestro

namespace kestro::json {

// Has to stay in the namespace of its enum: argument-dependent lookup from GoogleTest's templates
// searches there, and would not find an overload moved out to `kestro`.
inline void PrintTo(JsonErrorKind kind, std::ostream* os) {
  switch (kind) {
    case JsonErrorKind::Syntax:
      *os << "JsonErrorKind::Syntax";
      return;
    case JsonErrorKind::Data:
      *os << "JsonErrorKind::Data";
      return;
  }
  *os << "JsonErrorKind(" << static_cast<int>(kind) << ")";
}

}  // namespace kestro::json

namespace kestro::log {

// The cast to int in the fallback makes an unlisted level print as a number, as in "Level(9)",
// whatever integer type the enum is stored in.
inline void PrintTo(Level level, std::ostream* os) {
  switch (level) {
    case Level::Trace:
      *os << "Level::Trace";
      return;
    case Level::Debug:
      *os << "Level::Debug";
      return;
    case Level::Info:
      *os << "Level::Info";
      return;
    case Level::Warn:
      *os << "Level::Warn";
      return;
    case Level::Error:
      *os << "Level::Error";
      return;
  }
  *os << "Level(" << static_cast<int>(level) << ")";
}

}  // namespace kestro::log

namespace kestro::runtime {

// Defined in a header, so it must be `inline`: without that, two test sources of one program that
// both include it would clash at link time.
inline void PrintTo(WaitResult result, std::ostream* os) {
  switch (result) {
    case WaitResult::Notified:
      *os << "WaitResult::Notified";
      return;
    case WaitResult::TimedOut:
      *os << "WaitResult::TimedOut";
      return;
    case WaitResult::Cancelled:
      *os << "WaitResult::Cancelled";
      return;
  }
  *os << "WaitResult(" << static_cast<int>(result) << ")";
}

}  // namespace kestro::runtime

namespace kestro::time {

// `WaitResult` has a `Cancelled` too, so the type's name in the text is what tells the two apart
// in a message.
inline void PrintTo(SleepResult result, std::ostream* os) {
  switch (result) {
    case SleepResult::Elapsed:
      *os << "SleepResult::Elapsed";
      return;
    case SleepResult::Cancelled:
      *os << "SleepResult::Cancelled";
      return;
  }
  *os << "SleepResult(" << static_cast<int>(result) << ")";
}

}  // namespace kestro::time
