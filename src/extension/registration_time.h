// The date of the folders the service gives no date of their own: the root, "Shared with me",
// and organisations, workspaces and shares sent without a readable `updated` or `created`.
//
// `domain_registration_time` is when the domain was last registered: the modification time of
// the registration-version file that the main application rewrites on every successful
// registration. While that file cannot be read (not yet written, no container) it is the time
// this process started, which is when the system started it for the registered domain.
//
// Any thread; reads the file anew on every call, except within a `RegistrationTimeOnce` of the
// calling thread, which reads it once for the items of one listing: a look-up by name in an
// organisation of 500 workspaces lists and filters them all, and reading the file for each of
// them (a folder, a lock and three stats each) took a whole processor core while the file
// manager's icons were set on every workspace folder.
#pragma once

#include <optional>
#include <string>

namespace kestro::extension {

// RFC 3339 text, as the items' `modified` is stored.
std::string domain_registration_time();

// While it lives, `domain_registration_time` on this thread answers the time it read first.
// Scopes nest; the outermost one's reading stands.
class RegistrationTimeOnce {
 public:
  RegistrationTimeOnce();
  ~RegistrationTimeOnce();
  RegistrationTimeOnce(const RegistrationTimeOnce&) = delete;
  RegistrationTimeOnce& operator=(const RegistrationTimeOnce&) = delete;

 private:
  std::optional<std::string> read_;
  std::optional<std::string>* outer_;
};

}  // namespace kestro::extension
