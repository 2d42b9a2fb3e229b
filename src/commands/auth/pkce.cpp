/*
 * Draws random bytes and turns them into the text secrets of one sign-in. make_pkce encodes two
 * independent draws, one as the verifier and one as the state, and derives the challenge from the
 * finished verifier text. If either draw fails, no secrets are returned.
 */
#include "commands/auth/pkce.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

namespace kestro::commands {
namespace {

Result<std::string> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  // RAND_bytes reports success only with 1; any other result must not let the zero-filled buffer
  // through as a secret.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    return fail("Secure random bytes are not available");
  }
  return bytes;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact output length, rounded up without padding: 32 bytes give 130 / 3 = 43 characters, 16
  // give 66 / 3 = 22.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Going through unsigned char stops a byte above 0x7F from sign-extending over its neighbours'
    // bits.
    const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and two give three, the missing bits being zero: the
    // single byte 0xFF splits into 63 and 48, "_w".
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<PkceSecrets> make_pkce() {
  KESTRO_ASSIGN_OR_RETURN(std::string verifier_bytes, random_bytes(32));
  KESTRO_ASSIGN_OR_RETURN(std::string state_bytes, random_bytes(16));
  PkceSecrets secrets;
  secrets.code_verifier = base64url_encode(verifier_bytes);
  // The challenge is hashed over the encoded characters, not the 32 raw bytes, because the
  // verifier is sent as that text in the exchange.
  secrets.code_challenge = pkce_challenge(secrets.code_verifier);
  secrets.state = base64url_encode(state_bytes);
  return secrets;
}

}  // namespace kestro::commands
