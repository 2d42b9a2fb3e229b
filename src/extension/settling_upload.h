// A new file whose upload has just ended keeps its temporary identifier until the sync takes
// the service's item in, by its place and name (the upload switches it itself only when changes
// of it already waited). A rename, move, deletion or edit arriving in between would move the
// row from that place, or queue a change for an identifier nothing resolves any more: it waits
// for the sync instead, a moment at most, and then finds the temporary item gone (the system
// asks again under the service's identifier) or, when the sync is late, goes on as before.
//
// The upload's completion can also land between that wait and the change. So the change looks
// again inside its own transaction, where the completion cannot interleave (the completion and
// its look at the queued changes are one write as well): when the creation has completed
// meanwhile, the change gives its transaction up and runs once more after a second wait.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "db/sqlite/connection.h"
#include "extension/transaction.h"

namespace kestro::extension {

inline constexpr std::chrono::milliseconds kSettlingUploadWait{5000};

// Waits while `file_id` names a non-empty temporary file row of the workspace (`workspace`) or
// share whose every creation job has completed, for at most `limit`. The caller loads the row
// afterwards as it would have.
void wait_for_settling_upload(db::Connection& connection, bool workspace,
                              std::string_view file_id,
                              std::chrono::milliseconds limit = kSettlingUploadWait);

// The look a change takes first inside its transaction. An unarmed check (a folder, or the
// change's second run) never trips.
class SettlingCheck {
 public:
  static SettlingCheck unarmed() { return SettlingCheck(false, {}, false); }
  SettlingCheck(bool workspace, std::string_view file_id, bool armed = true)
      : workspace_(workspace), file_id_(file_id), armed_(armed) {}

  // A failure text when the file's creation completed since the wait (the transaction then
  // rolls back and the change runs again), none otherwise.
  StepFailure settled_meanwhile(db::Connection& connection);
  bool tripped() const { return tripped_; }

 private:
  bool workspace_;
  std::string file_id_;
  bool armed_;
  bool tripped_ = false;
};

// Waits for the sync as above, then runs `change(check)`; when the check tripped, waits again
// and runs `change` with an unarmed check, whose result is returned.
template <class Change>
auto change_after_settling_upload(db::Connection& connection, bool workspace,
                                  std::string_view file_id, Change&& change) {
  wait_for_settling_upload(connection, workspace, file_id);
  SettlingCheck check(workspace, file_id);
  auto outcome = change(check);
  if (!check.tripped()) return outcome;
  wait_for_settling_upload(connection, workspace, file_id);
  SettlingCheck second(workspace, file_id, false);
  return change(second);
}

}  // namespace kestro::extension
