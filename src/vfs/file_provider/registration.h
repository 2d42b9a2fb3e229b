// Adding and removing the File Provider domain, the registration-version file and reimports.
//
// `register_file_provider_domain` removes the domain first when "domain_registration_version"
// in the app-group container does not hold the current version (9), adds it, writes the
// version, and after a version change re-registers the bundle with Launch Services, flushes the
// icon cache (both through the environment's runner) and asks for a reimport; then it starts a
// detached thread that signals the extension after the environment's signal delay. Both calls
// block the caller for at most the environment's wait per system call and answer the error
// texts of the domain's failure table. With no extension in the bundle both succeed at once.
//
// Log target "kestro_desktop_lib::vfs::file_provider::domain". Any thread; two registrations
// at once each run their full sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "path/app_group.h"
#include "vfs/file_provider/environment.h"

namespace kestro::vfs::file_provider {

inline constexpr std::uint32_t kDomainRegistrationVersion = 9;
using path::kDomainRegistrationVersionFile;
inline constexpr std::string_view kInitialSyncCompleteFile = "initial_sync_complete";
inline constexpr std::string_view kLsregisterPath =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/"
    "Support/lsregister";

// The registration version a file's text names: surrounding white space removed, an optional
// "+", then decimal digits that fit 32 bits; nothing for any other text.
std::optional<std::uint32_t> parse_registration_version(std::string_view text);

Status register_file_provider_domain(const DomainEnvironment& env);
Status remove_file_provider_domain(const DomainEnvironment& env);

// Asks for a reimport of everything below the root; does not wait for the answer.
void reimport_all(const DomainEnvironment& env);

// Thread bodies: wait the environment's delay, then signal (resp. reimport).
void run_file_provider_signal_thread(DomainEnvironment env);
void run_delayed_reimport_thread(DomainEnvironment env);

}  // namespace kestro::vfs::file_provider
