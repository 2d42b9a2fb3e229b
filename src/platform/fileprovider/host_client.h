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

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/json/value.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/item.h"

namespace kestro::platform::fileprovider {

// A page of items as `enumerate_item_records` answers it.
struct ItemPage {
  std::vector<ItemProperties> items;
  std::uint64_t batches = 0;
  std::optional<std::string> next_page;  // hexadecimal; none at the end
};

class HostClient {
 public:
  static Result<HostClient> connect(const std::filesystem::path& socket_path);

  HostClient(HostClient&& other) noexcept;
  HostClient& operator=(HostClient&& other) noexcept;
  HostClient(const HostClient&) = delete;
  HostClient& operator=(const HostClient&) = delete;
  ~HostClient();

  // `arguments` is an object (or null); "id" and "call" are added. An answer that comes with a
  // frame (host_server.h) has the frame's bytes as the text member "frame" of its result.
  Result<json::Value> call(std::string_view name, json::Value arguments = nullptr);

  // One page of a container's items in the compact form ("enumerate_items" with form
  // "records"): decoded without a JSON tree, for large listings. `page` in hexadecimal.
  Result<ItemPage> enumerate_item_records(std::string_view container,
                                          std::optional<std::string_view> page = std::nullopt);

  // Frames above this size are refused as a broken answer.
  static constexpr std::size_t kMaxFrameBytes = std::size_t{1} << 32;

 private:
  explicit HostClient(int fd) : fd_(fd) {}

  // The `size` bytes that follow an answer's line.
  Result<std::string> read_frame(std::size_t size);

  int fd_ = -1;
  std::uint64_t next_id_ = 1;
  std::string buffer_;
};

// Hands one `signal_enumerator` of the main application to the host of `domain_identifier`
// in `socket_dir`; an error when no host serves it.
Status signal_host(const std::filesystem::path& socket_dir, std::string_view domain_identifier,
                   std::string_view container);

}  // namespace kestro::platform::fileprovider
