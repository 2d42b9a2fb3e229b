// Where the main application and the extension share files: the app-group container.
//
// On this system the container is "$HOME/Library/Group Containers/K4T7R2M9QZ.kestro.desktop".
// Every call works it out anew (nothing is cached) and makes the folder when it is missing
// (0700: it holds the sign-in and the user's database). When HOME is unset or not absolute, or
// the folder cannot be made, the call logs WARN "App group container not available — check
// entitlements for K4T7R2M9QZ.kestro.desktop" (target "kestro_desktop_lib::path") and answers
// none. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kestro::path {

inline constexpr std::string_view kAppGroupIdentifier = "K4T7R2M9QZ.kestro.desktop";
// The registration version of the domain now registered, rewritten by the main application on
// every successful registration (so its modification time is when the domain was registered).
inline constexpr std::string_view kDomainRegistrationVersionFile = "domain_registration_version";

std::optional<std::filesystem::path> app_group_container_path();

}  // namespace kestro::path
