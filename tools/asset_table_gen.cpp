// Build-time generator of a frontend asset table.
//
//   asset_table_gen --input DIR --output FILE.cpp --function NAMESPACE::NAME
//
// Reads every regular file below DIR and writes a C++ source that defines
// `const kestro::config::AssetTableData& NAMESPACE::NAME()`: one entry per file, keyed by its
// path below DIR as a URL path ("/index.html"), holding the file compressed as one brotli
// stream (best quality); the open-addressing index over the keys; and the CSP hash
// ("'sha256-…'") of every ".js" file. The output is deterministic (entries in byte order of
// their keys) and is rewritten only when its text changes, so an unchanged folder does not
// rebuild the library.
//
// A file name with "..", a backslash or a NUL, a symbolic link or anything else that is not a
// plain file or folder stops the generator with a message naming the path (exit status 1):
// such a key could never be looked up, or would name something outside the folder.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/embedded_data.h"
#include "generator_files.h"

namespace fs = std::filesystem;
using kestro::tools::die;
using kestro::tools::read_file;
using kestro::tools::write_if_changed;

namespace {

struct Asset {
  std::string key;
  std::string bytes;
  std::string compressed;
};

std::string compress(const std::string& bytes, const std::string& key) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  if (out.empty()) out.resize(16);  // room for the stream of an empty file
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    die(key + ": brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), length) + "'";
}

std::vector<Asset> collect(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) die(root.string() + ": not a folder");
  std::vector<Asset> assets;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) die(root.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) die(root.string() + ": " + ec.message());
    const fs::path& path = it->path();
    // Lexically: a symbolic link must be seen as itself, not as what it points to.
    const std::string relative = path.lexically_relative(root).generic_string();
    if (relative.find("..") != std::string::npos || relative.find('\\') != std::string::npos ||
        relative.find('\0') != std::string::npos) {
      die(path.string() + ": a file name with \"..\", a backslash or a NUL cannot be a key");
    }
    const fs::file_status status = it->symlink_status(ec);
    if (ec) die(path.string() + ": " + ec.message());
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) die(path.string() + ": not a plain file or folder");
    Asset asset;
    asset.key = "/" + relative;
    asset.bytes = read_file(path);
    asset.compressed = compress(asset.bytes, asset.key);
    assets.push_back(std::move(asset));
  }
  std::sort(assets.begin(), assets.end(),
            [](const Asset& a, const Asset& b) { return a.key < b.key; });
  return assets;
}

std::vector<std::uint32_t> build_index(const std::vector<Asset>& assets) {
  std::size_t slot_count = 1;
  while (slot_count < 2 * assets.size()) slot_count *= 2;
  std::vector<std::uint32_t> slots(slot_count, 0);
  for (std::size_t i = 0; i < assets.size(); ++i) {
    std::size_t slot = kestro::config::asset_key_hash(assets[i].key) & (slot_count - 1);
    while (slots[slot] != 0) slot = (slot + 1) & (slot_count - 1);
    slots[slot] = static_cast<std::uint32_t>(i + 1);
  }
  return slots;
}

// A C++ string literal of `text` (keys and hashes: printable ASCII or UTF-8 bytes).
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void write_bytes(std::ostringstream& out, const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned char>(bytes[i]));
    out << buf;
    if (i % 24 == 23) out << "\n";
  }
}

std::string generate(const std::vector<Asset>& assets, const std::string& qualified) {
  const std::size_t split = qualified.rfind("::");
  if (split == std::string::npos || split == 0) die("--function needs NAMESPACE::NAME");
  const std::string ns = qualified.substr(0, split);
  const std::string name = qualified.substr(split + 2);

  std::ostringstream out;
  out << "// Generated by tools/asset_table_gen; do not edit.\n"
      << "#include \"config/embedded_data.h\"\n\n"
      << "namespace {\n\n"
      << "using kestro::config::AssetEntry;\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "// " << assets[i].key << ": " << assets[i].bytes.size() << " bytes\n"
        << "const unsigned char kAsset" << i << "[] = {\n";
    write_bytes(out, assets[i].compressed);
    out << "};\n\n";
  }
  out << "const AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "    {" << literal(assets[i].key) << ", kAsset" << i << ", sizeof kAsset" << i << ", "
        << kestro::config::asset_key_hash(assets[i].key) << "ULL},\n";
  }
  if (assets.empty()) out << "    {{}, nullptr, 0, 0},\n";
  out << "};\n\n";

  out << "const std::uint32_t kSlots[] = {";
  const std::vector<std::uint32_t> slots = build_index(assets);
  for (std::size_t i = 0; i < slots.size(); ++i) out << (i ? "," : "") << slots[i];
  out << "};\n\n";

  std::vector<std::string> hashes;
  for (const Asset& asset : assets) {
    if (asset.key.ends_with(".js")) hashes.push_back(script_hash(asset.bytes));
  }
  out << "constexpr std::string_view kScriptHashes[] = {\n";
  for (const std::string& hash : hashes) out << "    " << literal(hash) << ",\n";
  if (hashes.empty()) out << "    {},\n";
  out << "};\n\n"
      << "}  // namespace\n\n"
      << "namespace " << ns << " {\n\n"
      << "const kestro::config::AssetTableData& " << name << "() {\n"
      << "  static const kestro::config::AssetTableData data{kEntries, " << assets.size()
      << ", kSlots, " << slots.size() << ", kScriptHashes, " << hashes.size() << ", nullptr, 0};\n"
      << "  return data;\n"
      << "}\n\n"
      << "}  // namespace " << ns << "\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  kestro::tools::generator_name = "asset_table_gen";
  std::optional<std::string> input, output, function;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--input") {
      input = argv[i + 1];
    } else if (flag == "--output") {
      output = argv[i + 1];
    } else if (flag == "--function") {
      function = argv[i + 1];
    } else {
      die("unknown option " + std::string(flag));
    }
  }
  if (argc % 2 == 0 || !input || !output || !function) {
    die("usage: asset_table_gen --input DIR --output FILE.cpp --function NAMESPACE::NAME");
  }
  write_if_changed(*output, generate(collect(*input), *function));
  return 0;
}
