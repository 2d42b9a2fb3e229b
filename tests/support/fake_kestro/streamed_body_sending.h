// How the fake server sends a `StreamedBody` with cpp-httplib: a content provider of the
// announced length, or a chunked one. `pause` waits between pieces and answers false when the
// server stops, which ends the answer. Internal to the fake server.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "support/fake_kestro/streamed_body.h"

namespace kestro::testing {

inline void set_streamed_body(httplib::Response& res, const StreamedBody& body,
                              const std::string& content_type,
                              std::function<bool(std::chrono::milliseconds)> pause) {
  auto state = std::make_shared<const StreamedBody>(body);
  auto piece = [state, pause = std::move(pause)](std::uint64_t offset, std::string& out) {
    if (state->interval.count() > 0 && !pause(state->interval)) return false;
    return state->next(offset, out);
  };
  if (body.length) {
    res.set_content_provider(
        static_cast<std::size_t>(*body.length), content_type,
        [piece](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::string out;
          (void)piece(offset, out);
          if (out.size() > length) out.resize(length);
          // A producer that ends before the announced length closes the connection.
          return !out.empty() && sink.write(out.data(), out.size());
        });
    return;
  }
  res.set_chunked_content_provider(content_type,
                                   [piece](std::size_t offset, httplib::DataSink& sink) {
                                     std::string out;
                                     const bool more = piece(offset, out);
                                     if (!out.empty() && !sink.write(out.data(), out.size())) {
                                       return false;
                                     }
                                     if (!more) sink.done();
                                     return true;
                                   });
}

}  // namespace kestro::testing
