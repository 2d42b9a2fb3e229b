/*
 * Formats each event before handing it over, so only the finished line reaches the shared writer.
 */
#include "core/log/json_sink.h"

#include <unistd.h>

#include <utility>

#include "core/log/fd_line_writer.h"

namespace kestro::log {

JsonSink::JsonSink(std::shared_ptr<LineWriter> writer, JsonLineOptions options)
    : writer_(std::move(writer)), options_(options) {}

void JsonSink::write(const Event& event) { writer_->write_line(format_json_line(event, options_)); }

void JsonSink::flush() { writer_->flush(); }

std::shared_ptr<Sink> make_stdout_sink() {
  // Each call makes a new writer with its own mutex, so only lines sent through the same sink take
  // turns.
  return std::make_shared<JsonSink>(std::make_shared<FdLineWriter>(STDOUT_FILENO),
                                    JsonLineOptions{.thread_id = false});
}

}  // namespace kestro::log
