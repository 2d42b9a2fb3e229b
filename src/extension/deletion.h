// Item deletion: a folder's or file's rows leave the database at once (a folder with its whole
// subtree), one delete job is queued for the main application (or a still-queued folder
// creation is cancelled instead), and the deletion is recorded in the transfer history, all in
// one immediate transaction. Phantom ("ignored:") items are accepted without effect; the
// containers are refused. Runs on the calling (worker) thread; failures are logged.
#pragma once

#include <string_view>

#include "extension/errors.h"

namespace kestro::extension {

ExtensionResult<void> delete_item(std::string_view identifier);

}  // namespace kestro::extension
