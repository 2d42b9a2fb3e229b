// The files whose upload failed for good: an upload job of theirs stands in the "failed"
// category (the queue's retries used up, or the service refused it). Their items carry the
// sync-error decoration (items.h), which the mount shows as an emblem; the transfers list
// names each with the reason. A replaced file is named by its job's target, a new file by its
// temporary identifier (its staged copy's name).
//
// `note_failed_uploads` reads the failed jobs on the caller's connection, at most once a
// second (the listings and look-ups that build items call it first); `has_failed_upload`
// answers from what was read last. Failures to read keep the last answer; nothing is logged.
// Any thread.
#pragma once

#include <string_view>

#include "db/sqlite/connection.h"

namespace kestro::extension {

void note_failed_uploads(db::Connection& connection);
bool has_failed_upload(std::string_view file_id);

// For tests: the next note reads the jobs again.
void forget_failed_uploads_for_testing();

}  // namespace kestro::extension
