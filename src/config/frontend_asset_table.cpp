/*
 * Looks up embedded frontend files by key and unpacks them on demand. Lookups by key go through
 * find, which probes the prebuilt hash index; get and serve then run the entry's stream through
 * decompress into a fresh string. A miss is an empty optional and a damaged stream is an error, so
 * callers can tell the two apart. The keys and hashes returned as views point into the static
 * table and are not copies.
 */
#include "config/frontend_asset_table.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <array>
#include <utility>

namespace kestro::config {
namespace {

bool refused_key(std::string_view key) {
  return key.find("..") != std::string_view::npos || key.find('\0') != std::string_view::npos ||
         key.find('\\') != std::string_view::npos;
}

Result<std::string> decompress(const AssetEntry& entry) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail(fmt::format("asset {}: no brotli decoder", entry.key));
  // The buffer starts at the stored size and doubles while the stream needs more room.
  std::string out(std::max<std::size_t>(entry.compressed_size, 64), '\0');
  std::size_t available_in = entry.compressed_size;
  const std::uint8_t* next_in = entry.compressed;
  std::size_t written = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Running out of input ends the loop as well, so a truncated stream falls through to the check
  // below instead of spinning.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    if (written == out.size()) out.resize(out.size() * 2);
    std::size_t available_out = out.size() - written;
    // Recomputed in each round because resize may have moved the buffer.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    written = out.size() - available_out;
  }
  // Released before the result is examined, so the error return below needs no cleanup of its own.
  BrotliDecoderDestroyInstance(state);
  // A stream must end exactly at its last byte: anything else is a damaged table.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
    return fail(fmt::format("asset {}: the stored brotli stream is damaged", entry.key));
  }
  out.resize(written);
  return out;
}

}  // namespace

const AssetEntry* FrontendAssetTable::find(std::string_view key) const {
  if (refused_key(key) || data_->slot_count == 0) return nullptr;
  const std::uint64_t hash = asset_key_hash(key);
  // Works as a modulo only because the slot count is a power of two. With 8 slots, a hash ending
  // in 7 probes slots 7, 0, 1 and so on.
  const std::size_t mask = data_->slot_count - 1;
  // The probe count bounds the search to one full round, so it ends even if the index has no empty
  // slot.
  for (std::size_t slot = hash & mask, probes = 0; probes < data_->slot_count;
       slot = (slot + 1) & mask, ++probes) {
    const std::uint32_t index = data_->slots[slot];
    if (index == 0) return nullptr;
    if (index > data_->entry_count) return nullptr;  // a damaged index: treat as a miss
    const AssetEntry& entry = data_->entries[index - 1];
    // Equal hashes do not prove equal keys, so the key is compared too; the hash test first spares
    // most string comparisons.
    if (entry.hash == hash && entry.key == key) return &entry;
  }
  return nullptr;
}

std::vector<std::string_view> FrontendAssetTable::keys() const {
  std::vector<std::string_view> out;
  out.reserve(data_->entry_count);
  for (std::size_t i = 0; i < data_->entry_count; ++i) out.push_back(data_->entries[i].key);
  return out;
}

Result<std::optional<std::string>> FrontendAssetTable::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::optional<std::string>();
  KESTRO_ASSIGN_OR_RETURN(std::string bytes, decompress(*entry));
  return std::optional<std::string>(std::move(bytes));
}

Result<std::optional<ServedAsset>> FrontendAssetTable::serve(std::string_view path) const {
  // "/settings" tries "/settings", "/settings.html", "/settings/index.html" and "/index.html" in
  // turn. A path that find refuses, such as one with "..", fails the first three and is still
  // answered with the start page.
  const std::array<std::string, 4> candidates = {std::string(path), std::string(path) + ".html",
                                                 std::string(path) + "/index.html", "/index.html"};
  for (const std::string& key : candidates) {
    const AssetEntry* entry = find(key);
    if (entry == nullptr) continue;
    // A damaged candidate ends the request with an error; later fallbacks are not tried.
    KESTRO_ASSIGN_OR_RETURN(std::string bytes, decompress(*entry));
    // Key and content type come from the entry found, not from the request, so a missing "/x.js"
    // answered by "/index.html" is sent as "text/html".
    return std::optional<ServedAsset>(
        ServedAsset{std::string(entry->key), std::move(bytes), content_type_for(entry->key)});
  }
  return std::optional<ServedAsset>();
}

std::vector<std::string_view> FrontendAssetTable::script_hashes() const {
  return {data_->script_hashes, data_->script_hashes + data_->script_hash_count};
}

std::optional<std::size_t> FrontendAssetTable::compressed_size(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  return entry->compressed_size;
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},      {".json", "application/json"}, {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},   {".webp", "image/webp"},       {".woff2", "font/woff2"},
      {".woff", "font/woff"},    {".txt", "text/plain"},        {".wasm", "application/wasm"},
  };
  // Restricting the test to the last segment keeps dots in directory names out of it.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const Type& type : kTypes) {
    // The name must be longer than the extension, so a file called just ".html" gets the default
    // type. The comparison is case-sensitive: "LOGO.PNG" is not recognised as an image.
    if (name.size() > type.extension.size() && name.ends_with(type.extension)) {
      return type.content_type;
    }
  }
  return "application/octet-stream";
}

}  // namespace kestro::config
