/*
 * Converts the updater's key text to its binary parts and back. There are two layers of Base64:
 * the outer one holds the whole key file, and the second line of that file is itself Base64 of the
 * key bytes. Parsing undoes both in turn, and formatting builds them in reverse with the same
 * offsets.
 */
#include "config/updater_key.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace kestro::config {
namespace {

constexpr std::string_view kCommentPrefix = "untrusted comment: ";
constexpr std::size_t kKeyLineBytes = 2 + 8 + 32;

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::string_view what) {
  // Three bytes for each full group of four characters, plus room for a partial group: 56
  // characters give a 45-byte buffer for 42 bytes.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t size = 0;
  const char* end = nullptr;
  // With an end pointer passed, libsodium can report success although it stopped early, so the end
  // must be compared too. No characters are ignored, so a line break inside the text is refused.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail(fmt::format("{} is not valid Base64", what));
  }
  out.resize(size);
  return out;
}

std::string encode_base64(const std::uint8_t* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

Result<UpdaterPublicKey> parse_updater_pubkey(std::string_view pubkey) {
  KESTRO_ASSIGN_OR_RETURN(auto file_bytes, decode_base64(pubkey, "the key"));
  std::string_view file(reinterpret_cast<const char*>(file_bytes.data()), file_bytes.size());
  const std::size_t newline = file.find('\n');
  if (newline == std::string_view::npos || !file.substr(0, newline).starts_with(kCommentPrefix)) {
    return fail("the key is not a minisign public-key file (no \"untrusted comment:\" line)");
  }
  std::string_view line = file.substr(newline + 1);
  // The newline has to go first for "\r\n" to be removed whole. One line ending is taken off;
  // anything further fails in decoding.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  KESTRO_ASSIGN_OR_RETURN(auto key_line, decode_base64(line, "the key line"));
  if (key_line.size() != kKeyLineBytes || key_line[0] != 'E' || key_line[1] != 'd') {
    return fail("the key line is not an Ed25519 minisign public key");
  }
  UpdaterPublicKey key;
  // Bytes 0 and 1 are the algorithm, 2 to 9 the key id and 10 to 41 the key; the size check above
  // makes both copies stay in range.
  std::memcpy(key.key_id.data(), key_line.data() + 2, key.key_id.size());
  std::memcpy(key.public_key.data(), key_line.data() + 10, key.public_key.size());
  return key;
}

std::string format_updater_pubkey(const UpdaterPublicKey& key) {
  std::uint64_t id = 0;
  // Reads the id as a little-endian number for the comment line: bytes 01 00 00 00 00 00 00 00
  // print as 0000000000000001.
  for (std::size_t i = key.key_id.size(); i-- > 0;) id = (id << 8) | key.key_id[i];
  std::uint8_t line[kKeyLineBytes] = {'E', 'd'};
  std::memcpy(line + 2, key.key_id.data(), key.key_id.size());
  std::memcpy(line + 10, key.public_key.data(), key.public_key.size());
  const std::string file = fmt::format("{}minisign public key {:016X}\n{}\n", kCommentPrefix, id,
                                       encode_base64(line, sizeof line));
  return encode_base64(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
}

}  // namespace kestro::config
