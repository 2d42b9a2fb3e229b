// The update-signing public key: the Base64 text of a minisign public-key file, as the
// updater's "pubkey" setting holds it.
//
// The file is two lines: "untrusted comment: …" and the Base64 of 42 bytes: the algorithm
// "Ed", the 8-byte key id and the 32-byte Ed25519 public key. Parsing checks that form and
// nothing else; it never logs the text (it is public, but keeps the errors short). Pure
// functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace kestro::config {

struct UpdaterPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// The key in `pubkey` (Base64 of the whole file), or an error saying what is wrong.
Result<UpdaterPublicKey> parse_updater_pubkey(std::string_view pubkey);

// The "pubkey" text for `key`: Base64 of the two-line file (for tests and release tooling).
std::string format_updater_pubkey(const UpdaterPublicKey& key);

}  // namespace kestro::config
