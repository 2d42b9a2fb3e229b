// The mount of a domain's tree at its root folder, a front of the system's side that runs in
// the extension's process beside the host's socket (extension_main.h).
//
// `mount_domain` prepares the folder (mount_point.h: a stale mount detached, what the folder
// held moved aside and told through `events.set_aside`), mounts a FUSE 3 file system there for
// this user alone (no allow_other; default_permissions, so the kernel checks
// the mode bits that the items' capabilities give) and serves it on worker threads of its own
// (domain_tree.h). Written data is kept in the write journal "mount-writes" of the process's
// temporary folder (TMPDIR, the domain's temporary folder; write_journal.h); what an earlier
// run left there is handed over first. Fails with the reason when the folder cannot be
// prepared or the kernel refuses the mount (no /dev/fuse, not permitted).
//
// The folder must be a directory of this user (not a symbolic link); anything else is refused
// with the reason and left as it was, so that a mount never takes over a folder of another
// user. A mount never hides files: what the folder held is moved aside first.
//
// The mount does not unmount itself when this process dies: a killed extension leaves a dead
// mount that fails every call (ENOTCONN), never a plain folder that takes programs' writes.
// The next start detaches it and mounts again, and the journal's files are handed over then.
//
// An unmount that this process did not ask for (an eject in the file manager, `fusermount3
// -u`) ends the session; `events.unmounted` is then called once, on a thread of the mount.
//
// Destroying the mount unmounts it (lazily: programs inside lose it at once), waits for the
// workers and hands over to the extension what was written but not yet taken; what it does
// not take stays in the journal for the next start.
#pragma once

#include <filesystem>
#include <memory>

#include "core/error/error.h"
#include "platform/fileprovider/extension_calls.h"
#include "platform/fileprovider/host_front.h"

namespace kestro::platform::fileprovider::mount {

// `log` takes the mount's lines (the extension's log).
Result<std::unique_ptr<HostFront>> mount_domain(const std::filesystem::path& folder,
                                                ExtensionCalls& calls, MountLog log = {},
                                                MountEvents events = {});

}  // namespace kestro::platform::fileprovider::mount
