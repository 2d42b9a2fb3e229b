// A new file whose upload has just ended keeps its temporary identifier until the sync takes
// the service's item in, by its place and name (the upload switches it itself only when changes
// of it already waited). A rename, move, deletion or edit arriving in between would move the
// row from that place, or queue a change for an identifier nothing resolves any more: it waits
// for the sync instead, a moment at most, and then finds the temporary item gone (the system
// asks again under the service's identifier). When the sync is later than that, the change is
// refused for now ("server unreachable", which the system tries again) rather than queued for
// an identifier that would never be resolved: the rename would never reach the service, and the
// folder would show the file twice.
//
// The upload's completion can also land between that wait and the change. So the change looks
// again inside its own transaction, where the completion cannot interleave (the completion and
// its look at the queued changes are one write as well): when the creation has completed
// meanwhile, the change gives its transaction up and runs once more after a second wait.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "db/sqlite/connection.h"
#include "extension/transaction.h"

namespace kestro::extension {

// Waits while `file_id` names a non-empty temporary file row of the workspace (`workspace`) or
// share whose every creation job has completed, for at most `limit`. False when the row still
// waits for the sync at the end of it. The caller loads the row afterwards as it would have.
bool wait_for_settling_upload(db::Connection& connection, bool workspace, std::string_view file_id,
                              std::chrono::milliseconds limit);

// The look a change takes first inside its transaction.
class SettlingCheck {
 public:
  enum class Mode {
    Unarmed,  // a folder: never fails
    Retry,    // the creation completing since the wait makes the change run again
    Refuse,   // the sync is late, or this is the second run: a settling file is refused
  };
  static SettlingCheck unarmed() { return SettlingCheck(false, {}, Mode::Unarmed); }
  SettlingCheck(bool workspace, std::string_view file_id, Mode mode)
      : workspace_(workspace), file_id_(file_id), mode_(mode) {}

  // A failure text when the file's creation has completed and the sync has not taken it in
  // (the transaction then rolls back), none otherwise.
  StepFailure settled_meanwhile(db::Connection& connection);
  // The change is to run again.
  bool tripped() const { return tripped_; }

 private:
  bool workspace_;
  std::string file_id_;
  Mode mode_;
  bool tripped_ = false;
};

// How long a change waits for the sync: the environment's `settling_upload_wait`.
std::chrono::milliseconds settling_upload_wait();

// Waits for the sync as above, then runs `change(check)`; when the check tripped, waits again
// and runs `change` once more, refusing the file if it is still not taken in. The last run's
// result is returned.
template <class Change>
auto change_after_settling_upload(db::Connection& connection, bool workspace,
                                  std::string_view file_id, Change&& change) {
  using Mode = SettlingCheck::Mode;
  const std::chrono::milliseconds wait = settling_upload_wait();
  const bool settled = wait_for_settling_upload(connection, workspace, file_id, wait);
  SettlingCheck check(workspace, file_id, settled ? Mode::Retry : Mode::Refuse);
  auto outcome = change(check);
  if (!check.tripped()) return outcome;
  (void)wait_for_settling_upload(connection, workspace, file_id, wait);
  SettlingCheck second(workspace, file_id, Mode::Refuse);
  return change(second);
}

}  // namespace kestro::extension
