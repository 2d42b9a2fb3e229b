/*
 * Reduces the atomic write of the marker to a bool: the error goes to the log, not to the caller.
 */
#include "sync/cycle/initial_sync_marker.h"

#include "core/log/log.h"
#include "path/owner_only.h"
#include "sync/log_targets.h"
#include "vfs/file_provider/registration.h"

namespace kestro::sync {

bool write_initial_sync_marker(const std::optional<std::filesystem::path>& container) {
  // Also false, so the result alone cannot tell a missing container from a failed write.
  if (!container) return false;
  Status written =
      path::write_file_atomically(*container / vfs::file_provider::kInitialSyncCompleteFile, "1");
  if (!written) {
    KESTRO_LOG_WARN(kSyncTarget, "Failed to write initial_sync_complete flag",
                    log::field("error", written.error()));
    return false;
  }
  KESTRO_LOG_INFO(kSyncTarget, "Wrote initial_sync_complete flag");
  return true;
}

}  // namespace kestro::sync
