// What an update manifest hands the updater: the offered version, compared with the running
// one, and the signature text of the archive (minisign, as text or in base64), checked against
// the updater's public key before anything is installed. The input is the version text, a line
// feed, then the signature text; the archive and the key are fixed (the key pair comes from a
// fixed seed, so the committed corpus holds signatures that verify).
//
// Version comparison must be an order (a version equals itself; swapping the sides flips the
// answer), and a signature verifies only when it carries the archive's real signature line:
// any other text that verifies would be a forgery.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/shell/updater/minisign.h"
#include "platform/shell/updater/updater.h"

namespace {

constexpr std::string_view kArchive = "the update archive's bytes";
constexpr std::array<unsigned char, 8> kKeyId = {1, 2, 3, 4, 5, 6, 7, 8};

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

struct Key {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::string public_key;

  Key() {
    kestro::fuzz::check(sodium_init() >= 0, "libsodium starts");
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(kKeyId.data()), kKeyId.size());
    raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    public_key = "untrusted comment: minisign public key\n" +
                 base64(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()) + "\n";
  }
};

const Key& key() {
  static const Key made;
  return made;
}

// The signature lines that sign the archive, plain and prehashed: the only ones that may verify.
bool carries_real_signature(std::string_view text) {
  const Key& k = key();
  for (const bool prehashed : {false, true}) {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    if (prehashed) {
      std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
      crypto_generichash(hash.data(), hash.size(),
                         reinterpret_cast<const unsigned char*>(kArchive.data()), kArchive.size(),
                         nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), k.sk.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr,
                           reinterpret_cast<const unsigned char*>(kArchive.data()), kArchive.size(),
                           k.sk.data());
    }
    // Ed25519 signatures are deterministic, so the real one is known; whatever text form
    // carried it, a verified signature must hold these 64 bytes somewhere once decoded.
    const std::string_view raw(reinterpret_cast<const char*>(sig.data()), sig.size());
    if (text.find(raw) != std::string_view::npos) return true;
  }
  return false;
}

// The signature text decoded as the verifier decodes it: base64 when it is no minisign text,
// and each of its lines' base64 as well.
std::string decoded(std::string_view signature) {
  std::string text(signature);
  std::string out;
  const auto decode = [](std::string_view b64) {
    std::string bytes(b64.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), b64.data(),
                          b64.size(), " \r\n\t", &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
      return std::string();
    bytes.resize(len);
    return bytes;
  };
  if (text.find("untrusted comment:") == std::string::npos) text = decode(signature);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    out += decode(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro;
  std::string_view input = fuzz::text_of(data, size);
  const std::size_t line_end = input.find('\n');
  const std::string_view version = input.substr(0, line_end);
  const std::string_view signature =
      line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

  if (auto same = shell::compare_versions(version, version)) {
    fuzz::check(*same == 0, "a version equals itself");
    auto forward = shell::compare_versions(version, "0.3.3");
    auto backward = shell::compare_versions("0.3.3", version);
    fuzz::check(forward.has_value() && backward.has_value() && *forward == -*backward,
                "swapping the versions flips the comparison");
  }

  const Status verified = shell::verify_minisign(kArchive, signature, key().public_key);
  // KESTRO_FUZZ_VERBOSE=1 says how each input ended (for looking at what a corpus reaches).
  static const bool verbose = std::getenv("KESTRO_FUZZ_VERBOSE") != nullptr;
  if (verbose)
    std::fprintf(stderr, "%s\n", verified ? "verified" : verified.error().message().c_str());
  if (verified) {
    fuzz::check(carries_real_signature(decoded(signature)),
                "only the archive's real signature verifies");
  }
  return 0;
}
