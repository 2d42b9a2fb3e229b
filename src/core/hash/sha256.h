// An incremental SHA-256 (OpenSSL's EVP digest), rendered as 64 lowercase hexadecimal digits.
//
// Feed it with `update` as often as needed, then read `hex_digest` once. Not copyable; one
// thread at a time. Construction and updates abort the process only when OpenSSL cannot make a
// digest context at all (out of memory), which no caller could recover from.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace kestro::hash {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far; the hasher is finished afterwards.
  std::string hex_digest();

  // The digest of `bytes` in one call.
  static std::string of(std::string_view bytes);
  // The digest of a file's bytes, or "open: {}" / "read: {}" with the system's reason.
  static tl::expected<std::string, std::string> of_file(const std::filesystem::path& path);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace kestro::hash
