// Where events go: the interfaces sinks and line writers implement.
//
// A `Sink` receives every event its layer's filter accepts, on the thread that logged it, and
// may be called from several threads at once: implementations synchronise themselves. `write`
// should not throw; if it does, the event is lost and the exception goes no further.
//
// A `LineWriter` takes finished log lines (without the line end) for a sink that formats
// text, for example standard output or a daily file. The same threading rules apply.
#pragma once

#include <string>

#include "core/log/event.h"

namespace kestro::log {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
  // Pushes out whatever the sink buffers or queues; by default nothing.
  virtual void flush() {}
};

class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void write_line(std::string line) = 0;
  virtual void flush() {}
};

}  // namespace kestro::log
