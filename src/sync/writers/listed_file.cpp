#include "sync/writers/listed_file.h"

namespace kestro::sync {

ListedFile listed_file(const api::File& file, bool is_note) {
  ListedFile listed;
  listed.id = file.id;
  listed.name = file.name;
  listed.version = file.version;
  listed.created = file.created;
  listed.modified = file.modified;
  listed.size = file.size;
  listed.hash = file.hash;
  listed.hash_algo = file.hash_algo;
  listed.mimetype = file.mimetype;
  listed.mimecategory = file.mimecategory;
  listed.restricted = file.restricted;
  listed.dmca = file.dmca;
  listed.locked = file.locked;
  listed.lock_info = file.lock_info;
  listed.metadata = file.metadata;
  listed.is_note = is_note;
  return listed;
}

std::vector<ListedFile> listed_files(const api::FolderListing& listing) {
  std::vector<ListedFile> files;
  files.reserve(listing.files.size() + listing.notes.size());
  for (const api::File& file : listing.files) files.push_back(listed_file(file, false));
  for (const api::File& note : listing.notes) files.push_back(listed_file(note, true));
  return files;
}

}  // namespace kestro::sync
