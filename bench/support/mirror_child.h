// The first mirror of a workspace in a process of its own, so that its peak memory can be told
// from what an empty process holds: the benchmark starts its own binary again with
// `--mirror-child`, and the child mirrors the workspace from the fake service of the parent
// into a database of its own, then reports its peak resident memory above what it held when
// it was ready (the application handle built, the database open and migrated, nothing
// mirrored), and the peak of its whole life. The node sync runs as the application runs it
// (the state's pool, the default "info" log level into a JSON-lines file); the plain program
// (plain_mirror.h) the same way. An empty child only starts and reports, for the peak of a
// process that mirrors nothing.
//
// `mirror_in_child` blocks until the child has finished; one child at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/child_process.h"

namespace kestro::bench {

inline constexpr const char* kMirrorChildFlag = "--mirror-child";

enum class ChildMode { kNodeSync, kPlainProgram, kEmpty };

// The parent's side: runs the child for `workspace` of the service at `base_url` with
// `access_token`, in `folder` (created, left for the caller to remove). An error text when the
// child failed.
std::optional<std::string> mirror_in_child(const std::string& base_url,
                                           const std::string& access_token,
                                           const std::string& workspace,
                                           const std::filesystem::path& folder, ChildMode mode,
                                           ChildPeaks& peaks);

// The child's side: `argv` after the flag (base URL, token, workspace, folder, "sync" or
// "plain"); answers the process's exit status, the report on standard output.
int run_mirror_child(int argc, char** argv);

}  // namespace kestro::bench
