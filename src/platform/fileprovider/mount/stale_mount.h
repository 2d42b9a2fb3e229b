// Detaching what a crashed mount left at a folder.
//
// A process that held a mount and died leaves the folder as a dead mount point ("Transport
// endpoint is not connected"). `detach_stale_mount` detaches every mount of ours at the folder
// (a FUSE mount of the type `kMountType`, or any mount point that answers ENOTCONN): lazily
// with umount2 when this process may, else through `fusermount3 -u -z` (started with an
// argument vector, never a shell). A folder without a mount is left alone. `detach_dead_mount`
// detaches only mounts that answer ENOTCONN, never a live one (for the side that supervises the
// extension: a live mount may be another process's). Any thread; no FUSE library needed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace kestro::platform::fileprovider::mount {

// The subtype of our mounts: the mount table shows "fuse.kestro".
inline constexpr std::string_view kMountSubtype = "kestro";

// Whether the folder is a mount point of ours now (read from /proc/self/mountinfo).
bool is_our_mount_point(const std::filesystem::path& folder);

Status detach_stale_mount(const std::filesystem::path& folder);
Status detach_dead_mount(const std::filesystem::path& folder);

// Whether the folder is a mount point whose server is gone ("Transport endpoint is not
// connected").
bool answers_not_connected(const std::filesystem::path& folder);

// The minor device number of our mount at the folder (its FUSE connection's name under
// /sys/fs/fuse/connections), read from the mount table without touching the mount itself.
std::optional<std::string> fuse_connection_of(const std::filesystem::path& folder);

}  // namespace kestro::platform::fileprovider::mount
