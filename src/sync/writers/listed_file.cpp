/*
 * Flattens a listing's files and notes into one vector, tagging each record with its origin.
 */
#include "sync/writers/listed_file.h"

#include <utility>

namespace kestro::sync {

std::vector<ListedFile> take_listed_files(api::FolderListing& listing) {
  std::vector<ListedFile> files;
  files.reserve(listing.files.size() + listing.notes.size());
  for (api::File& file : listing.files) files.push_back(ListedFile{std::move(file), false});
  for (api::File& note : listing.notes) files.push_back(ListedFile{std::move(note), true});
  // Moving the elements left emptied records behind; this removes them too.
  listing.files = {};
  listing.notes = {};
  return files;
}

}  // namespace kestro::sync
