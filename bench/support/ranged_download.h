// The baseline of the content downloads: libcurl fetching a file of the fake service in ranges
// of `chunk` bytes (the storage read route with its start, length and Range header), appended
// to `out` and synced once at the end, with one handle kept for the whole file. The file is
// removed again afterwards. One thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kestro::bench {

// `read_url` is the file's read route without its query; `seconds` receives the time of the
// requests, the writes and the sync. An error text when a range or a write failed.
std::optional<std::string> curl_ranged_download(const std::string& read_url,
                                                const std::string& access_token,
                                                std::size_t file_size, std::size_t chunk,
                                                const std::filesystem::path& out, double& seconds);

}  // namespace kestro::bench
