/*
 * Decides whether a signature fits some bytes or a file. Both entry points let parse decode the
 * key and the signature and pair them by key id; the signature's algorithm letter then chooses the
 * message, either the data itself or its 64-byte hash. finish makes two Ed25519 checks with the
 * same key, and success needs both. parse has to come first for another reason too: it initialises
 * libsodium, which the hashing and checking rely on.
 */
#include "platform/shell/updater/minisign.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

namespace kestro::shell {
namespace {

// Decodes padded standard base64, skipping blanks and line breaks. The text's length is enough
// room for the output, since four characters give at most three bytes. With no end pointer passed,
// libsodium fails on text it cannot consume whole, so trailing junk yields nullopt.
std::optional<std::vector<unsigned char>> base64(std::string_view text) {
  // Nothing decodes to nothing; libsodium must not be handed the null buffer of an empty vector.
  if (text.empty()) return std::vector<unsigned char>();
  std::vector<unsigned char> out(text.size());
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\n\t", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Blank lines are dropped, so "a\r\n\r\nb" gives "a" and "b" and callers can address lines by
// position. The results are views into the text, which must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// A signature read and matched with its key, before the message is looked at.
struct ParsedSignature {
  std::vector<unsigned char> key;        // "Ed" + key id + public key
  std::vector<unsigned char> signature;  // algorithm + key id + signature
  std::vector<unsigned char> global;     // over the signature and the trusted comment
  std::string trusted;                   // the trusted comment's text
  bool prehashed = false;

  // Both accessors skip 2 algorithm bytes and 8 key id bytes. They rely on the lengths parse
  // enforces, 42 = 10 + 32 for the key and 74 = 10 + 64 for the signature, and point into this
  // object's vectors.
  const unsigned char* public_key() const { return key.data() + 10; }
  const unsigned char* raw() const { return signature.data() + 10; }
};

Result<ParsedSignature> parse(std::string_view signature, std::string_view public_key) {
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  ParsedSignature parsed;
  // The key: the last line of its file form.
  const auto key_lines = lines(public_key);
  if (key_lines.empty()) return fail("The updater public key is empty");
  auto key = base64(key_lines.back());
  if (!key && key_lines.size() == 1) {
    if (auto decoded = base64(key_lines[0])) {
      const std::string text(decoded->begin(), decoded->end());
      const auto inner = lines(text);
      if (!inner.empty()) key = base64(inner.back());
    }
  }
  if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd') {
    return fail("The updater public key is not a minisign Ed25519 key");
  }
  std::string sig_text(signature);
  // Base64 has no colon, so text without this marker can only be the wrapped form and is decoded
  // once before its lines are read.
  if (sig_text.find("untrusted comment:") == std::string::npos) {
    auto decoded = base64(signature);
    if (!decoded) return fail("The signature is neither minisign text nor base64");
    sig_text.assign(decoded->begin(), decoded->end());
  }
  const auto sig_lines = lines(sig_text);
  // The count is tested first, because the prefixes and the two base64 lines are then read by
  // fixed index.
  if (sig_lines.size() < 4 || !sig_lines[0].starts_with("untrusted comment:") ||
      !sig_lines[2].starts_with("trusted comment: ")) {
    return fail("The signature is not in the minisign form");
  }
  auto sig = base64(sig_lines[1]);
  auto global = base64(sig_lines[3]);
  // Lengths are settled before any byte is indexed; the comparisons below and the accessors of
  // ParsedSignature do no range checks of their own.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    return fail("The signature is not in the minisign form");
  }
  // Bytes 2 to 9 hold the key id in both blobs. A match only pairs the signature with the key and
  // gives a clearer error than a failed check would; it proves nothing about the message.
  if (std::memcmp(sig->data() + 2, key->data() + 2, 8) != 0) {
    return fail("The signature was made with another key");
  }
  if ((*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) {
    return fail("The signature uses an unknown algorithm");
  }
  parsed.prehashed = (*sig)[1] == 'D';
  parsed.key = std::move(*key);
  parsed.signature = std::move(*sig);
  parsed.global = std::move(*global);
  // The lines are views into sig_text, which ends with this call, so the comment is copied. Its
  // prefix is left out because the global signature does not cover it.
  parsed.trusted = std::string(sig_lines[2].substr(std::strlen("trusted comment: ")));
  return parsed;
}

// Checks the signature over `message` (the data, or its BLAKE2b-512 hash when prehashed), then
// the global signature over the trusted comment.
Status finish(const ParsedSignature& parsed, const unsigned char* message, std::size_t size) {
  if (crypto_sign_verify_detached(parsed.raw(), message, size, parsed.public_key()) != 0) {
    return fail("The signature does not match the update");
  }
  // The global signature covers the 64 raw signature bytes followed by the comment text, so a
  // 20-byte comment makes an 84-byte message. This ties the comment to this very signature.
  std::vector<unsigned char> signed_comment(parsed.raw(), parsed.raw() + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), parsed.trusted.begin(), parsed.trusted.end());
  if (crypto_sign_verify_detached(parsed.global.data(), signed_comment.data(),
                                  signed_comment.size(), parsed.public_key()) != 0) {
    return fail("The signature's trusted comment does not verify");
  }
  return {};
}

using Hash = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads errno, so it must be called before anything else can overwrite the failed call's value.
std::string os_error(std::string_view what, const std::filesystem::path& file) {
  return fmt::format("{} {}: {}", what, file.string(), std::strerror(errno));
}

// Reads from the descriptor's current position to the end, so it needs a freshly opened file.
// Short reads are fine, as just the n bytes received are hashed: 600 KiB may arrive as 256, 256
// and 88, then 0 ends the loop.
Result<Hash> hash_file(int fd, const std::filesystem::path& file) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> block(256 * 1024);
  while (true) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error("Failed to read", file));
    if (n == 0) break;
    crypto_generichash_update(&state, block.data(), static_cast<unsigned long long>(n));
  }
  Hash hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

}  // namespace

Status verify_minisign(std::string_view data, std::string_view signature,
                       std::string_view public_key) {
  KESTRO_ASSIGN_OR_RETURN(const ParsedSignature parsed, parse(signature, public_key));
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!parsed.prehashed) return finish(parsed, bytes, data.size());
  Hash hash{};
  crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
  return finish(parsed, hash.data(), hash.size());
}

Status verify_minisign_file(const std::filesystem::path& file, std::string_view signature,
                            std::string_view public_key) {
  KESTRO_ASSIGN_OR_RETURN(const ParsedSignature parsed, parse(signature, public_key));
  Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (in.fd < 0) return fail(os_error("Failed to open", file));
  if (parsed.prehashed) {
    KESTRO_ASSIGN_OR_RETURN(const Hash hash, hash_file(in.fd, file));
    return finish(parsed, hash.data(), hash.size());
  }
  // The plain form signs the message itself: it is verified over a mapping of the file, whose
  // pages the kernel can drop at any time, instead of a copy in memory.
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return fail(os_error("Failed to inspect", file));
  const auto size = static_cast<std::size_t>(st.st_size);
  static const unsigned char kNothing = 0;
  // mmap refuses a length of zero, so an empty file is checked as a zero-length message with a
  // valid pointer.
  if (size == 0) return finish(parsed, &kNothing, 0);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in.fd, 0);
  if (mapped == MAP_FAILED) return fail(os_error("Failed to map", file));
  Status verified = finish(parsed, static_cast<const unsigned char*>(mapped), size);
  ::munmap(mapped, size);
  return verified;
}

}  // namespace kestro::shell
