// A client of the extension host's socket (host_server.h, extension_host.h), for the
// command-line tool, the main application's signals and tests.
//
// `connect` refuses a host run by another user (SO_PEERCRED). `call` sends one request and
// waits for its answer line: the call's result, or an error whose message is the host's or
// the extension's description and whose typed cause is the `ProviderError` (domain and code).
// Transport failures are errors without that cause.
//
// A client is used by one thread at a time; open one per thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/json/value.h"
#include "platform/fileprovider/domain.h"

namespace kestro::platform::fileprovider {

class HostClient {
 public:
  static Result<HostClient> connect(const std::filesystem::path& socket_path);

  HostClient(HostClient&& other) noexcept;
  HostClient& operator=(HostClient&& other) noexcept;
  HostClient(const HostClient&) = delete;
  HostClient& operator=(const HostClient&) = delete;
  ~HostClient();

  // `arguments` is an object (or null); "id" and "call" are added.
  Result<json::Value> call(std::string_view name, json::Value arguments = nullptr);

 private:
  explicit HostClient(int fd) : fd_(fd) {}

  int fd_ = -1;
  std::uint64_t next_id_ = 1;
  std::string buffer_;
};

// Hands one `signal_enumerator` of the main application to the host of `domain_identifier`
// in `socket_dir`; an error when no host serves it.
Status signal_host(const std::filesystem::path& socket_dir, std::string_view domain_identifier,
                   std::string_view container);

}  // namespace kestro::platform::fileprovider
