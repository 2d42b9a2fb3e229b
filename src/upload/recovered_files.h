// What the user made and can no longer send is kept where the user can open it.
//
// When an upload job ends Failed (its container gone or refused, its retries spent), the file
// will never reach the service, and its staged copy lies in a folder the user never sees. So a
// copy goes into the recovered-files folder beside the sync folder ("Recovered from Kestro"
// in ~/Library/CloudStorage), under the file's own name ("name (2).ext" when that is taken),
// and one notification names it. The staged copy stays with its job as before.
//
// The folder is made owner-only when missing and is refused when it is a link or someone
// else's; the file's name from the job row is reduced to one plain name, so that no row can
// make the copy land elsewhere; the copy is owner-only and never replaces a file. A job whose
// staged copy is gone, or lies outside the staging folders, has nothing to keep. Nothing here
// fails towards the caller: a copy that cannot be made is logged at ERROR.
//
// Threads: the processor's task.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "db/records/job_rows.h"
#include "upload/processor_handle.h"

namespace kestro::upload {

inline constexpr std::string_view kRecoveredFolderName = "Recovered from Kestro";
inline constexpr std::string_view kRecoveredNotificationTitle = "Kestro";

// "$HOME/Library/CloudStorage/Recovered from Kestro"; none without a HOME.
std::optional<std::filesystem::path> default_recovered_folder();

// Copies the job's staged file into `processor.recovered_folder` and notifies; answers the
// copy's path, or none when nothing was kept.
std::optional<std::filesystem::path> keep_unsent_contents(const UploadProcessor& processor,
                                                          const db::UploadJobRow& job);

}  // namespace kestro::upload
