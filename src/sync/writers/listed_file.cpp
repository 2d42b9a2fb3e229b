#include "sync/writers/listed_file.h"

#include <utility>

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

namespace {

ListedFile take_listed_file(api::File&& file, bool is_note) {
  ListedFile listed;
  listed.id = std::move(file.id);
  listed.name = std::move(file.name);
  listed.version = std::move(file.version);
  listed.created = std::move(file.created);
  listed.modified = std::move(file.modified);
  listed.size = file.size;
  listed.hash = std::move(file.hash);
  listed.hash_algo = std::move(file.hash_algo);
  listed.mimetype = std::move(file.mimetype);
  listed.mimecategory = std::move(file.mimecategory);
  listed.restricted = file.restricted;
  listed.dmca = file.dmca;
  listed.locked = file.locked;
  listed.lock_info = std::move(file.lock_info);
  listed.metadata = std::move(file.metadata);
  listed.is_note = is_note;
  return listed;
}

}  // namespace

std::vector<ListedFile> take_listed_files(api::FolderListing& listing) {
  std::vector<ListedFile> files;
  files.reserve(listing.files.size() + listing.notes.size());
  for (api::File& file : listing.files) files.push_back(take_listed_file(std::move(file), false));
  for (api::File& note : listing.notes) files.push_back(take_listed_file(std::move(note), true));
  listing.files = {};
  listing.notes = {};
  return files;
}

std::vector<ListedFile> listed_files(const api::FolderListing& listing) {
  std::vector<ListedFile> files;
  files.reserve(listing.files.size() + listing.notes.size());
  for (const api::File& file : listing.files) files.push_back(listed_file(file, false));
  for (const api::File& note : listing.notes) files.push_back(listed_file(note, true));
  return files;
}

}  // namespace kestro::sync
