// Verification of minisign signatures (Ed25519, libsodium).
//
// The public key is the base64 key line of a minisign public key ("Ed" + 8-byte key id + 32-byte
// key), alone or in its two-line file form. The signature is the text of a minisign signature
// file (untrusted comment, signature line, trusted comment, global signature), or that text in
// base64 as update manifests carry it. Both the plain ("Ed") and the prehashed ("ED",
// BLAKE2b-512) forms are checked, and the global signature over the trusted comment too.
//
// `verify_minisign_file` checks a file without reading it into memory: a prehashed signature
// hashes it in blocks; a plain one (which signs the whole message) verifies over a read-only
// mapping of the file. Pure functions; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace kestro::shell {

Status verify_minisign(std::string_view data, std::string_view signature,
                       std::string_view public_key);
Status verify_minisign_file(const std::filesystem::path& file, std::string_view signature,
                            std::string_view public_key);

}  // namespace kestro::shell
