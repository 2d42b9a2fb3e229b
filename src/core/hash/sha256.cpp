/*
 * Computes SHA-256 through OpenSSL's digest interface and returns it as lower-case hex. An object
 * is fed by any number of update calls and finished by one hex_digest; the static functions do
 * this for a buffer or a file. A failing digest call aborts the process, while file errors are
 * returned as text.
 */
#include "core/hash/sha256.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kestro::hash {

struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_->ctx); }

void Sha256::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) std::abort();
}

// Finalizing ends the OpenSSL context and nothing here initializes it again, so this must be the
// last call on the object.
std::string Sha256::hex_digest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->ctx, digest.data(), &length) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xa5 becomes "a5".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::string Sha256::of(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.hex_digest();
}

tl::expected<std::string, std::string> Sha256::of_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(fmt::format("open: {}", std::strerror(errno)));
  Sha256 hasher;
  // Reading in pieces of 65536 bytes keeps memory use independent of the file size.
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      // A signal interrupted the read before it got data, so it is simply repeated.
      if (errno == EINTR) continue;
      // close may change errno, so it is saved first.
      const int error = errno;
      ::close(fd);
      return tl::unexpected(fmt::format("read: {}", std::strerror(error)));
    }
    if (n == 0) break;
    hasher.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hasher.hex_digest();
}

}  // namespace kestro::hash
