/*
 * Writes items as compact binary records and reads them back. A record is its fields in a fixed
 * order with no names or separators: texts and byte strings carry a 32-bit length in front,
 * numbers are little-endian, and optional values follow a presence byte. Writer, reader and size
 * calculation each spell out that order, so a change to one must be made in all three. The reader
 * consumes a view from the front and reports an error when a field runs past its end.
 */
#include "platform/fileprovider/item_records.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

namespace kestro::platform::fileprovider {
namespace {

constexpr const char* kTruncated = "the item records end inside a record";
constexpr const char* kBadPresence = "an item record holds a bad presence byte";

// Takes the value's bits, so doubles travel exactly, and emits the lowest byte first whatever the
// machine's own order: the 32-bit number 258 becomes 02 01 00 00.
template <class T>
void put_number(std::string& out, T value) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  Bits bits = std::bit_cast<Bits>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<char>(bits & 0xff));
    bits >>= 8;
  }
}

void put_bytes(std::string& out, const void* data, std::size_t size) {
  put_number(out, static_cast<std::uint32_t>(size));
  out.append(static_cast<const char*>(data), size);
}

void put_text(std::string& out, const std::string& text) {
  put_bytes(out, text.data(), text.size());
}

template <class T>
void put_optional(std::string& out, const std::optional<T>& value) {
  // An absent value costs this one byte; no placeholder number follows.
  out.push_back(value ? 1 : 0);
  if (value) put_number(out, *value);
}

// Holds only a view, so the stream must outlive the reader and whatever `bytes` returned. After a
// failure the position may be inside a field; the callers here give up on the stream then.
class Reader {
 public:
  explicit Reader(std::string_view stream) : rest_(stream) {}

  bool done() const { return rest_.empty(); }

  template <class T>
  Result<T> number() {
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    if (rest_.size() < sizeof(T)) return fail(kTruncated);
    Bits bits = 0;
    // Runs from the last byte to the first, the reverse of `put_number`: 02 01 00 00 builds 1,
    // then 1 * 256 + 2 = 258.
    for (std::size_t i = sizeof(T); i-- > 0;) {
      bits = (bits << 8) | static_cast<std::uint8_t>(rest_[i]);
    }
    rest_.remove_prefix(sizeof(T));
    return std::bit_cast<T>(bits);
  }

  Result<std::string_view> bytes() {
    KESTRO_ASSIGN_OR_RETURN(const std::uint32_t size, number<std::uint32_t>());
    // The length comes from the stream and is compared with what is left before any bytes are
    // taken.
    if (rest_.size() < size) return fail(kTruncated);
    const std::string_view out = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return out;
  }

  Status text(std::string& out) {
    KESTRO_ASSIGN_OR_RETURN(const std::string_view bytes_read, bytes());
    out.assign(bytes_read);
    return ok();
  }

  Status version(std::vector<std::uint8_t>& out) {
    KESTRO_ASSIGN_OR_RETURN(const std::string_view bytes_read, bytes());
    out.assign(bytes_read.begin(), bytes_read.end());
    return ok();
  }

  Result<bool> present() {
    if (rest_.empty()) return fail(kTruncated);
    const char byte = rest_.front();
    rest_.remove_prefix(1);
    // Values other than 0 and 1 are refused, which also catches many streams read from a wrong
    // position.
    if (byte != 0 && byte != 1) return fail(kBadPresence);
    return byte == 1;
  }

  template <class T>
  Status optional(std::optional<T>& out) {
    KESTRO_ASSIGN_OR_RETURN(const bool has, present());
    if (!has) {
      // Cleared explicitly because `out` may still hold the value of an earlier record.
      out.reset();
      return ok();
    }
    KESTRO_ASSIGN_OR_RETURN(out, number<T>());
    return ok();
  }

 private:
  std::string_view rest_;
};

// Sets every field, including the absent ones, so an item can be reused from record to record. On
// an error the fields read so far have already been overwritten.
Status read_record(Reader& reader, ItemProperties& item) {
  KESTRO_TRY(reader.text(item.identifier));
  KESTRO_TRY(reader.text(item.parent_identifier));
  KESTRO_TRY(reader.text(item.filename));
  KESTRO_TRY(reader.optional(item.document_size));
  KESTRO_ASSIGN_OR_RETURN(item.capabilities, reader.number<std::uint64_t>());
  KESTRO_ASSIGN_OR_RETURN(item.file_system_flags, reader.number<std::uint64_t>());
  KESTRO_TRY(reader.text(item.content_type));
  KESTRO_TRY(reader.optional(item.child_item_count));
  KESTRO_TRY(reader.version(item.version.content));
  KESTRO_TRY(reader.version(item.version.metadata));
  KESTRO_TRY(reader.optional(item.content_modification_date));
  KESTRO_ASSIGN_OR_RETURN(const bool decorated, reader.present());
  if (decorated) {
    KESTRO_ASSIGN_OR_RETURN(const std::uint32_t count, reader.number<std::uint32_t>());
    std::vector<std::string> decorations;
    // The count is not used to reserve memory: one larger than the stream can back ends in an
    // error at the first missing text.
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string decoration;
      KESTRO_TRY(reader.text(decoration));
      decorations.push_back(std::move(decoration));
    }
    // Assigned only after the whole list was read; a count of 0 gives an empty list, distinct from
    // none.
    item.decorations = std::move(decorations);
  } else {
    item.decorations.reset();
  }
  return ok();
}

Result<ItemProperties> read_record(Reader& reader) {
  ItemProperties item;
  KESTRO_TRY(read_record(reader, item));
  return item;
}

}  // namespace

// Appends without clearing `out`, so repeated calls build a stream of records that
// `read_item_records` splits again by their lengths alone.
void append_item_record(std::string& out, const ItemProperties& item) {
  put_text(out, item.identifier);
  put_text(out, item.parent_identifier);
  put_text(out, item.filename);
  put_optional(out, item.document_size);
  put_number(out, item.capabilities);
  put_number(out, item.file_system_flags);
  put_text(out, item.content_type);
  put_optional(out, item.child_item_count);
  put_bytes(out, item.version.content.data(), item.version.content.size());
  put_bytes(out, item.version.metadata.data(), item.version.metadata.size());
  put_optional(out, item.content_modification_date);
  out.push_back(item.decorations ? 1 : 0);
  if (item.decorations) {
    put_number(out, static_cast<std::uint32_t>(item.decorations->size()));
    for (const std::string& decoration : *item.decorations) put_text(out, decoration);
  }
}

// The exact number of bytes `append_item_record` adds. With one-letter identifier, parent and
// filename and everything else empty or absent: 15 for the three texts, 16 for the two numbers, 12
// for the three empty lengths and 4 presence bytes make 47.
std::size_t item_record_size(const ItemProperties& item) {
  constexpr std::size_t kLength = 4;
  constexpr std::size_t kNumber = 8;
  constexpr std::size_t kPresence = 1;
  const auto optional = [&](bool present) { return kPresence + (present ? kNumber : 0); };
  std::size_t size = kLength + item.identifier.size() + kLength + item.parent_identifier.size() +
                     kLength + item.filename.size() + optional(item.document_size.has_value()) +
                     2 * kNumber + kLength + item.content_type.size() +
                     optional(item.child_item_count.has_value()) + kLength +
                     item.version.content.size() + kLength + item.version.metadata.size() +
                     optional(item.content_modification_date.has_value()) + kPresence;
  if (item.decorations) {
    size += kLength;
    for (const std::string& decoration : *item.decorations) size += kLength + decoration.size();
  }
  return size;
}

// An empty stream is an empty list. One broken record fails the whole stream, and the items before
// it are not returned.
Result<std::vector<ItemProperties>> read_item_records(std::string_view stream) {
  Reader reader(stream);
  std::vector<ItemProperties> items;
  while (!reader.done()) {
    KESTRO_ASSIGN_OR_RETURN(ItemProperties item, read_record(reader));
    items.push_back(std::move(item));
  }
  return items;
}

// Reads the first record only; bytes after it are ignored.
Result<ItemProperties> read_item_record(std::string_view stream) {
  Reader reader(stream);
  return read_record(reader);
}

// Fills an existing item, so a caller going through many records can reuse the memory of its
// strings.
Status read_item_record(std::string_view stream, ItemProperties& into) {
  Reader reader(stream);
  return read_record(reader, into);
}

// Works because the filename is the third field: two length-prefixed fields are stepped over
// without copying, and the rest of the record is not checked. The result points into `stream`.
Result<std::string_view> read_item_record_filename(std::string_view stream) {
  Reader reader(stream);
  KESTRO_TRY(reader.bytes());  // the identifier
  KESTRO_TRY(reader.bytes());  // the parent's identifier
  return reader.bytes();
}

}  // namespace kestro::platform::fileprovider
