/*
 * Copies an item's values into a plain struct by sending it one message per property, so later
 * code needs no further calls on the object.
 */
#include "platform/fileprovider/item.h"

namespace kestro::platform::fileprovider {

ItemProperties read_item_properties(objc::Object* item) {
  using objc::send;
  ItemProperties p;
  p.identifier = send<std::string>(item, "itemIdentifier");
  p.parent_identifier = send<std::string>(item, "parentItemIdentifier");
  p.filename = send<std::string>(item, "filename");
  p.document_size = send<std::optional<std::int64_t>>(item, "documentSize");
  p.capabilities = send<std::uint64_t>(item, "capabilities");
  p.file_system_flags = send<std::uint64_t>(item, "fileSystemFlags");
  p.content_type = send<std::string>(item, "contentType");
  p.child_item_count = send<std::optional<std::int64_t>>(item, "childItemCount");
  p.version = send<ItemVersion>(item, "itemVersion");
  p.content_modification_date = send<std::optional<double>>(item, "contentModificationDate");
  // The one selector tested first: an item whose class does not implement it leaves `decorations`
  // empty instead of being sent an unknown message.
  if (item->cls().responds_to("decorations"))
    p.decorations = send<std::optional<std::vector<std::string>>>(item, "decorations");
  return p;
}

}  // namespace kestro::platform::fileprovider
