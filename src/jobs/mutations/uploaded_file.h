// Switching a new file from its temporary identifier ("temp_" and a UUID) to the identifier the
// service gave it, right after its upload, when the sync could not do it.
//
// The node sync takes a listed file for a local temporary row of the same folder and name. That
// fails for a file renamed, moved or deleted while its upload was under way (its row no longer
// stands where the upload put it, or is gone) and for a file the upload had to rename for a
// conflict; the changes queued for it then wait for an identifier that never comes. So the
// upload, once the service has the file, asks whether the file needs this switch and, with the
// file's listing, makes it:
//   - a row of the listed file that a sync wrote meanwhile is dropped;
//   - the temporary row takes the service's identifier and the listed version, times, size and
//     hash; its name and folder stay the user's when changes are queued for it (they bring the
//     service there), else the listed ones are taken;
//   - queued mutation jobs and upload jobs that name the temporary identifier name the file's.
//
// Runs on the caller's connection; `switch_uploaded_file` in one immediate transaction of its
// own. Failures are SQLite's errors (rolled back). Log target
// "kestro_desktop_lib::mutations::temp_id". Threads: the thread holding the connection.
#pragma once

#include <string_view>

#include "core/error/error.h"
#include "core/time/clock.h"
#include "db/sqlite/connection.h"
#include "kestro/api/storage/node.h"

namespace kestro::mutations {

// Whether the file `temp_id` of the container ("workspace" or "share") needs the switch after
// the upload that put it at `row_parent` (the form a row stores: the container's id at its top
// level) under `uploaded_name`: changes of it are queued, or its row stands elsewhere, under
// another name. False when neither its row nor a change of it is left.
Result<bool> uploaded_file_needs_switch(db::Connection& connection, std::string_view container_type,
                                        std::string_view temp_id, std::string_view uploaded_name,
                                        std::string_view row_parent);

struct SwitchedFile {
  bool temp_row_switched = false;   // the temporary row now holds the service's identifier
  bool listed_row_removed = false;  // no temporary row: a sync's row of the file was removed
};

// Where the switched file's row stands: its container, and the folder the upload's listing
// was taken of in row form (the container's id at its top level).
struct UploadedFilePlace {
  std::string_view container_type;  // "workspace" or "share"
  std::string_view container_id;
  std::string_view row_parent;
};

// `listed` is the service's file as the upload's folder lists it; its row is written as the
// listing writers write it (api/storage/file_row.h).
Result<SwitchedFile> switch_uploaded_file(db::Connection& connection,
                                          const UploadedFilePlace& place, std::string_view temp_id,
                                          const api::File& listed,
                                          const time::Clock& clock = time::system_clock());

}  // namespace kestro::mutations
