// What ends a poll task's waits: its own token or the application's shutdown, whichever comes
// first. `token()` is cancelled by either; the application's token is watched only for as long
// as the `PollStop` lives.
//
// Owned by one poll task; `token()` may be waited on and cancelled from any thread.
#pragma once

#include "core/runtime/cancellation_token.h"

namespace kestro::sync {

class PollStop {
 public:
  PollStop(const runtime::CancellationToken& own, const runtime::CancellationToken& shutdown)
      : combined_(own.child()),
        on_shutdown_(shutdown.on_cancel([stop = combined_] { stop.cancel(); })) {}
  PollStop(const PollStop&) = delete;
  PollStop& operator=(const PollStop&) = delete;

  const runtime::CancellationToken& token() const { return combined_; }
  bool cancelled() const { return combined_.is_cancelled(); }

 private:
  runtime::CancellationToken combined_;
  runtime::CancelRegistration on_shutdown_;
};

}  // namespace kestro::sync
