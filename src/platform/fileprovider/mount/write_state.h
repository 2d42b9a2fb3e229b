// The one state of a file written in the mount, from the close that put its bytes on disk
// until the service's version of them is what the folder shows:
//
//   Written     a close or fsync that returned 0 committed the bytes; the extension does not
//               have them yet (a hand-over that failed and waits for its next try stays here)
//   HandedOver  the extension took them: its upload queue has them, under a temporary
//               identifier for a new file; the folder reads them from the write buffer
//   Uploaded    the extension shows the item under the service's identifier with the bytes'
//               SHA-256 as its content version; the buffer waits for a writer still open
//   Confirmed   the buffer became the item's read copy and the record went: the end
//   Failed      the hand-over was refused for good, or the item's upload failed for good
//               (its sync-error decoration): the bytes stay the file, and a new save starts over
//
// `next_state` is the only place that moves a file from one state to another. The state is
// kept in the write journal's record with the tries and the last error (write_journal.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::platform::fileprovider::mount {

enum class WriteState : std::uint8_t { Written, HandedOver, Uploaded, Confirmed, Failed };

enum class WriteEvent : std::uint8_t {
  Committed,      // a close or fsync returned 0 on what the buffer holds
  Taken,          // the extension took the committed bytes
  Refused,        // the extension refused them for good
  ServiceHasIt,   // the item is at the service's identifier with the bytes' digest as version
  Superseded,     // the service's version moved on past the one written (a later save elsewhere)
  Released,       // no writer holds the buffer any more: it goes to the read copies
  UploadFailed,   // the item carries the sync-error decoration: its upload failed for good
  HandOverAgain,  // the bytes belong to another item now (a save over an existing file, or the
                  // item went away on the service): they are handed over anew
};

// The state after `event`; an event that does not apply leaves the state as it is.
WriteState next_state(WriteState state, WriteEvent event);

std::string_view write_state_name(WriteState state);
std::optional<WriteState> write_state_named(std::string_view name);

// How long a hand-over that failed `failures` times waits for its next try: `kFirstRetry`,
// doubled at each further failure, at most `kLastRetry` (limits.h).
std::chrono::steady_clock::duration retry_wait(std::uint32_t failures);

// Whether the extension has (or had) the bytes: what is read is the buffer until confirmed.
inline bool is_with_extension(WriteState state) {
  return state == WriteState::HandedOver || state == WriteState::Uploaded ||
         state == WriteState::Failed;
}

}  // namespace kestro::platform::fileprovider::mount
