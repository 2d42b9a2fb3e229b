// Answer bodies the fake service makes while it sends them, for answers a test cannot or should
// not hold whole: one that drips, one far larger than any real answer, one that never ends.
//
// Plain values (the producer is copied with the answer); the server calls the producer on the
// thread that sends the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kestro::testing {

struct StreamedBody {
  // Announced as Content-Length when set (the producer must reach it); otherwise the body is
  // sent chunked until the producer ends it.
  std::optional<std::uint64_t> length;
  // Appends the piece that follows the first `offset` bytes to `out`; false once the body is
  // complete (with or without a last piece).
  std::function<bool(std::uint64_t offset, std::string& out)> next;
  // Waited before every piece; the server's stop ends the wait and the answer.
  std::chrono::milliseconds interval{0};
};

// `body` one byte every `interval`, its whole length announced.
StreamedBody dripped(std::string body, std::chrono::milliseconds interval);
// `size` bytes: `head`, blanks, then `tail`; JSON stays valid when the blanks stand between two
// of its tokens. Its length is announced or not (chunked).
StreamedBody padded(std::string head, std::uint64_t size, std::string tail, bool announced);
// `filler` repeated for ever, chunked.
StreamedBody endless(std::string filler);

}  // namespace kestro::testing
