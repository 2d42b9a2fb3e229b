// The compact form of items in the extension host's protocol, for listings of many items: a
// byte stream of records, one per item, that a client decodes without a JSON tree.
//
// A record holds the item's properties (item.h) in this order: identifier, parent, filename
// (texts), size (optional integer), capabilities, flags (unsigned integers), content type
// (text), child count (optional integer), content and metadata versions (byte strings),
// modification date (optional number) and decorations (optional list of texts). A text or byte
// string is its length (4 bytes) and its bytes; an integer 8 bytes; a number the 8 bytes of
// its IEEE 754 double; an optional value one byte (0 absent, 1 present) and then the value; a
// list its count (4 bytes) and its texts. Multi-byte numbers are little-endian.
//
// Pure functions; any thread. Reading fails with "the item records end inside a record" for a
// stream that stops inside a record or whose lengths run past its end, and with "an item record
// holds a bad presence byte" for a presence byte other than 0 or 1; nothing is answered then.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "platform/fileprovider/item.h"

namespace kestro::platform::fileprovider {

void append_item_record(std::string& out, const ItemProperties& item);
// The length of the item's record: what `append_item_record` appends.
std::size_t item_record_size(const ItemProperties& item);

Result<std::vector<ItemProperties>> read_item_records(std::string_view stream);
// The first record of `stream` (bytes after it are not looked at). The second form reads into
// `into`, reusing the room its texts already have (a reader of many records one at a time).
Result<ItemProperties> read_item_record(std::string_view stream);
Status read_item_record(std::string_view stream, ItemProperties& into);
// The filename of the first record of `stream`, read without the rest of the record (it points
// into the stream); it fails as the readers do when the stream ends before the filename.
Result<std::string_view> read_item_record_filename(std::string_view stream);

}  // namespace kestro::platform::fileprovider
