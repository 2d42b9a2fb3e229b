// Removes staged copies that nothing will ever upload: files a killed extension left half
// copied, or copies whose job is gone. Run once at start, before the processor's first pass.
//
// Only entries directly inside the staging folders are looked at. Each folder is opened
// without following a link in its place (a staging folder that is a link is not swept: WARN
// "Staging folder is a symbolic link, not swept"), and its entries are read and removed
// through that descriptor, so nothing outside the real folder is ever removed; links inside it
// are removed as links, never followed, and folders are left alone. An entry is removed when no
// upload job names it as its staged copy (as written, or with the links of the job's path
// resolved) and it was last written more than `kStagedFileGrace` ago, so that a copy the
// extension is writing right now, before its job row exists, is kept. Failures are logged and
// skipped. Threads: the processor's task.
#pragma once

#include <chrono>

#include "upload/processor_handle.h"

namespace kestro::upload {

inline constexpr std::chrono::seconds kStagedFileGrace{60};

void sweep_unnamed_staged_files(const UploadProcessor& processor);

}  // namespace kestro::upload
