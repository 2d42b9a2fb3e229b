// The date of the folders the service gives no date of their own: the root, "Shared with me",
// and organisations, workspaces and shares sent without a readable `updated` or `created`.
//
// `domain_registration_time` is when the domain was last registered: the modification time of
// the registration-version file that the main application rewrites on every successful
// registration. While that file cannot be read (not yet written, no container) it is the time
// this process started, which is when the system started it for the registered domain.
//
// Any thread; reads the file anew on every call.
#pragma once

#include <string>

namespace kestro::extension {

// RFC 3339 text, as the items' `modified` is stored.
std::string domain_registration_time();

}  // namespace kestro::extension
