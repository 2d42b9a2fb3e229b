// `UploadProcessor`: the record every job step of the upload pipeline reaches the application
// through (state, API client, clock, frontend events), with the processor's wake-up, the
// shared connectivity flag and the staging folders a staged copy must lie in.
//
// Built once per process when the background processors start (`run_upload_processor`), or by
// a test. Never changed afterwards; the `online` flag and the resume mark are the only parts
// that change, each a single shared boolean read and written without a lock.
//
// Threads: shared by reference with the processor's task; copies share every part.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/app_handle.h"
#include "core/runtime/cancellation_token.h"
#include "core/runtime/notify.h"

namespace kestro::upload {

inline constexpr std::string_view kProcessorTarget = "kestro_desktop_lib::upload::processor";

struct UploadProcessor {
  app::AppHandle app;
  // The processor's wake-up; the same one sits in the application state's upload slot.
  std::shared_ptr<runtime::Notify> notify = std::make_shared<runtime::Notify>();
  // Whether the service is reachable: set by the connectivity monitor, cleared by a step that
  // failed on the network; the processor only reads it.
  std::shared_ptr<std::atomic<bool>> online = std::make_shared<std::atomic<bool>>(true);
  std::size_t batch_size = 4;
  // Ends the processor's loop and aborts a running request (the application's shutdown).
  runtime::CancellationToken stop{};
  // The folders a job's staged copy may lie in; a job whose `temp_file_path` resolves outside
  // all of them fails without the file being read or removed.
  std::vector<std::filesystem::path> staging_folders{};
  // Where the contents of a failed upload are kept for the user (recovered_files.h); empty:
  // nowhere.
  std::filesystem::path recovered_folder{};
  // Set when a step paused its job on a network failure, so that the next wake-up that finds
  // the service reachable resumes the paused jobs even when no wake-up saw it unreachable.
  std::shared_ptr<std::atomic<bool>> resume_needed = std::make_shared<std::atomic<bool>>(false);
};

// The default staging folders: "uploads" in the app-group container, and "uploads" in the
// extension's temporary folder (the File Provider domain's, or the folder named by the
// environment variable KESTRO_EXTENSION_TEMP_DIR).
std::vector<std::filesystem::path> default_staging_folders(const app::AppHandle& app);

}  // namespace kestro::upload
