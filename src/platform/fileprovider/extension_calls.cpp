/*
 * Two helpers built on `enumerate_items`: one follows the pages of a container to collect items by
 * name, the other passes a single page to a receiver.
 */
#include "platform/fileprovider/extension_calls.h"

#include <utility>

namespace kestro::platform::fileprovider {

namespace {

// A listing that goes on for more pages than this is taken to never end.
constexpr int kMostListingPages = 100'000;

}  // namespace

HostAnswer<std::vector<ItemProperties>> ExtensionCalls::children_named(
    const std::string& container, const std::string& filename) {
  std::vector<ItemProperties> found;
  std::optional<Page> page;
  for (int pages = 0; pages < kMostListingPages; ++pages) {
    HostAnswer<ItemListing> listing = enumerate_items(container, page);
    if (!listing) return tl::unexpected(listing.error());
    // Names need not be unique, so the walk goes on after a match; an error on a later page
    // discards the matches found so far.
    for (ItemProperties& item : listing->items)
      if (item.filename == filename) found.push_back(std::move(item));
    page = std::move(listing->next_page);
    if (!page) return found;
  }
  return tl::unexpected(ProviderError{"the listing did not end", std::string(kHostErrorDomain), 1});
}

// Covers one page, handed over as one batch whatever `batches` says; an empty page never calls the
// receiver.
HostAnswer<ListingEnd> ExtensionCalls::enumerate_items_in_batches(
    const std::string& container, const std::optional<Page>& page,
    const ItemBatchReceiver& receiver) {
  HostAnswer<ItemListing> listing = enumerate_items(container, page);
  if (!listing) return tl::unexpected(listing.error());
  if (!listing->items.empty()) receiver(std::move(listing->items));
  return ListingEnd{listing->batches, std::move(listing->next_page)};
}

}  // namespace kestro::platform::fileprovider
