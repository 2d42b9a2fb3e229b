#include "platform/fileprovider/mount/write_state.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/fileprovider/mount/limits.h"

namespace kestro::platform::fileprovider::mount {

WriteState next_state(WriteState state, WriteEvent event) {
  using S = WriteState;
  switch (event) {
    case WriteEvent::Committed:
    case WriteEvent::HandOverAgain:
      // New bytes, or a new item for them, start over whatever became of the earlier ones.
      return S::Written;
    case WriteEvent::Taken:
      return state == S::Written || state == S::Failed ? S::HandedOver : state;
    case WriteEvent::Refused:
      return state == S::Written ? S::Failed : state;
    case WriteEvent::ServiceHasIt:
      return state == S::Confirmed ? state : S::Uploaded;
    case WriteEvent::Superseded:
      // The service has a later version than the one written: the written bytes are no longer
      // the file's (a failed upload's bytes are kept apart by the caller before this).
      return state == S::HandedOver || state == S::Uploaded || state == S::Failed ? S::Confirmed
                                                                                  : state;
    case WriteEvent::Released:
      return state == S::Uploaded ? S::Confirmed : state;
    case WriteEvent::UploadFailed:
      return state == S::HandedOver ? S::Failed : state;
  }
  return state;
}

std::chrono::steady_clock::duration retry_wait(std::uint32_t failures) {
  const std::uint32_t doublings = std::min<std::uint32_t>(failures > 0 ? failures - 1 : 0, 16);
  return std::min<std::chrono::steady_clock::duration>(kFirstRetry * (1LL << doublings),
                                                       kLastRetry);
}

namespace {

constexpr std::array<std::pair<WriteState, std::string_view>, 5> kNames = {{
    {WriteState::Written, "written"},
    {WriteState::HandedOver, "handed-over"},
    {WriteState::Uploaded, "uploaded"},
    {WriteState::Confirmed, "confirmed"},
    {WriteState::Failed, "failed"},
}};

}  // namespace

std::string_view write_state_name(WriteState state) {
  for (const auto& [known, name] : kNames)
    if (known == state) return name;
  return "written";
}

std::optional<WriteState> write_state_named(std::string_view name) {
  for (const auto& [state, known] : kNames)
    if (known == name) return state;
  return std::nullopt;
}

}  // namespace kestro::platform::fileprovider::mount
