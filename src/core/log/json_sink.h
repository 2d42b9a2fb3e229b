// A sink that formats each event as a JSON line (json_line.h) on the logging thread and hands
// the line to a `LineWriter`.
//
// `make_stdout_sink()` is the standard-output layer's sink: the JSON form without "threadId",
// written straight to file descriptor 1 on the logging thread.
//
// Thread safety: `write` may be called from any thread; the writer must be thread-safe.
#pragma once

#include <memory>

#include "core/log/json_line.h"
#include "core/log/sink.h"

namespace kestro::log {

class JsonSink : public Sink {
 public:
  JsonSink(std::shared_ptr<LineWriter> writer, JsonLineOptions options);

  void write(const Event& event) override;
  void flush() override;

 private:
  std::shared_ptr<LineWriter> writer_;
  JsonLineOptions options_;
};

std::shared_ptr<Sink> make_stdout_sink();

}  // namespace kestro::log
