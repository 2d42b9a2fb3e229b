#include "platform/shell/updater/minisign.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace kestro::shell {
namespace {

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

}  // namespace

Status verify_minisign(std::string_view data, std::string_view signature, std::string_view public_key) {
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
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
  if (sig_text.find("untrusted comment:") == std::string::npos) {
    auto decoded = base64(signature);
    if (!decoded) return fail("The signature is neither minisign text nor base64");
    sig_text.assign(decoded->begin(), decoded->end());
  }
  const auto sig_lines = lines(sig_text);
  if (sig_lines.size() < 4 || !sig_lines[0].starts_with("untrusted comment:") ||
      !sig_lines[2].starts_with("trusted comment: ")) {
    return fail("The signature is not in the minisign form");
  }
  const auto sig = base64(sig_lines[1]);
  const auto global = base64(sig_lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    return fail("The signature is not in the minisign form");
  }
  if (std::memcmp(sig->data() + 2, key->data() + 2, 8) != 0) {
    return fail("The signature was made with another key");
  }
  const unsigned char* pk = key->data() + 10;
  const unsigned char* raw = sig->data() + 10;
  bool good = false;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    good = crypto_sign_verify_detached(raw, reinterpret_cast<const unsigned char*>(data.data()),
                                       data.size(), pk) == 0;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    good = crypto_sign_verify_detached(raw, hash.data(), hash.size(), pk) == 0;
  } else {
    return fail("The signature uses an unknown algorithm");
  }
  if (!good) return fail("The signature does not match the update");
  const std::string_view trusted = sig_lines[2].substr(std::strlen("trusted comment: "));
  std::vector<unsigned char> signed_comment(raw, raw + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), pk) != 0) {
    return fail("The signature's trusted comment does not verify");
  }
  return {};
}

}  // namespace kestro::shell
