/*
 * Each body is a closure over shared constant text, so copying a `StreamedBody` copies a pointer
 * and not the bytes. The producers keep no position of their own: the sender passes the offset
 * reached so far, and the piece follows from it.
 */
#include "support/fake_kestro/streamed_body.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace kestro::testing {
namespace {

constexpr std::uint64_t kPiece = 64 * 1024;

}  // namespace

StreamedBody dripped(std::string body, std::chrono::milliseconds interval) {
  auto text = std::make_shared<const std::string>(std::move(body));
  StreamedBody streamed;
  streamed.length = text->size();
  streamed.interval = interval;
  streamed.next = [text](std::uint64_t offset, std::string& out) {
    // An empty body appends nothing and ends at once. For "ab", offset 0 gives 'a' and true,
    // offset 1 gives 'b' and false.
    if (offset < text->size()) out += (*text)[offset];
    return offset + 1 < text->size();
  };
  return streamed;
}

StreamedBody padded(std::string head, std::uint64_t size, std::string tail, bool announced) {
  // The `min` keeps the unsigned subtraction from wrapping: size 10 with head 3 and tail 2 gives 5
  // blanks, while size 4 gives none and the body is 5 bytes long.
  const std::uint64_t blanks = size - std::min<std::uint64_t>(size, head.size() + tail.size());
  auto parts =
      std::make_shared<const std::pair<std::string, std::string>>(std::move(head), std::move(tail));
  StreamedBody streamed;
  if (announced) streamed.length = parts->first.size() + blanks + parts->second.size();
  streamed.next = [parts, blanks](std::uint64_t offset, std::string& out) {
    const std::string& first = parts->first;
    if (offset < first.size()) {
      out.append(first, offset);
      return true;
    }
    const std::uint64_t into_blanks = offset - first.size();
    if (into_blanks < blanks) {
      out.append(std::min(kPiece, blanks - into_blanks), ' ');
      return true;
    }
    out += parts->second;
    return false;
  };
  return streamed;
}

StreamedBody endless(std::string filler) {
  // Built from whole fillers, so the text runs on unbroken where one piece meets the next.
  std::string piece;
  while (piece.size() < kPiece) piece += filler.empty() ? std::string("x") : filler;
  auto shared = std::make_shared<const std::string>(std::move(piece));
  StreamedBody streamed;
  streamed.next = [shared](std::uint64_t, std::string& out) {
    out += *shared;
    return true;
  };
  return streamed;
}

}  // namespace kestro::testing
