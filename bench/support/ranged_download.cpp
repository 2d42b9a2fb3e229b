/*
 * Times one file's download as a series of range requests, each reply gathered in memory and then
 * written out. The first failure stops the loop, but control still passes through the sync, the
 * timing, the closing and the removal of the file, so the clean-up has one place.
 */
#include "support/ranged_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

namespace kestro::bench {

std::optional<std::string> curl_ranged_download(const std::string& read_url,
                                                const std::string& access_token,
                                                std::size_t file_size, std::size_t chunk,
                                                const std::filesystem::path& out, double& seconds) {
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "the download's file could not be made";
  CURL* handle = curl_easy_init();
  std::string body;
  curl_easy_setopt(
      handle, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* sink) {
        static_cast<std::string*>(sink)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  const std::string authorization = "authorization: Bearer " + access_token;
  std::optional<std::string> failure;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t offset = 0; offset < file_size && !failure; offset += chunk) {
    const std::string url =
        read_url + "?start=" + std::to_string(offset) + "&length=" + std::to_string(chunk);
    // Both forms name the same span, and the header's end is inclusive: offset 2000 with a chunk
    // of 1000 asks for start=2000&length=1000 and bytes=2000-2999.
    const std::string range =
        "Range: bytes=" + std::to_string(offset) + "-" + std::to_string(offset + chunk - 1);
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "accept: application/json");
    headers = curl_slist_append(headers, authorization.c_str());
    headers = curl_slist_append(headers, range.c_str());
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    body.clear();
    body.reserve(chunk);
    const CURLcode code = curl_easy_perform(handle);
    // Freed only after the request, since libcurl keeps a pointer to the list and no copy.
    curl_slist_free_all(headers);
    // A reply of any length but `chunk` counts as a failure, which also catches a short error text
    // sent in a completed request.
    if (code != CURLE_OK || body.size() != chunk) {
      failure = "curl range failed";
      break;
    }
    if (::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()))
      failure = "write failed";
  }
  ::fsync(fd);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  curl_easy_cleanup(handle);
  std::error_code ignored;
  std::filesystem::remove(out, ignored);
  return failure;
}

}  // namespace kestro::bench
