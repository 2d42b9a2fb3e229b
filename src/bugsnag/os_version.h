// The operating system's version text for reports.
//
// On this platform the version comes from the os-release file ("VERSION_ID", else
// "VERSION"), with surrounding quotes and white space removed, in place of the macOS
// "sw_vers -productVersion" probe. Never fails: "unknown" stands in when the file cannot be
// read or holds neither key. Any thread.
#pragma once

#include <filesystem>
#include <string>

namespace kestro::bugsnag {

inline constexpr const char* kUnknownOsVersion = "unknown";

std::string get_os_version(const std::filesystem::path& os_release = "/etc/os-release");

}  // namespace kestro::bugsnag
