/*
 * Registers the Objective-C classes and ties their instances to C++ records. Registration yields
 * the class and the offsets of its two instance variables, kept in a function-local static per
 * class. `new_instance` stores a raw record pointer at the first offset and sets the flag at the
 * second; the item getters read the record back through `record_or_stop`, and the `dealloc`
 * functions delete it. A broken state ends the process through `stop` instead of reaching the
 * caller as an error.
 */
#include "extension/classes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "extension/enumerator.h"
#include "extension/extension_object.h"
#include "platform/objc/class_description.h"
#include "platform/objc/extension_classes.h"

namespace kestro::extension {

namespace {

using objc::Object;

[[noreturn]] void stop(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

struct Registered {
  const objc::Class* cls = nullptr;
  std::size_t record_offset = 0;
  std::size_t drop_flag_offset = 0;
};

// The instance variable is raw storage holding a pointer, so its bytes are copied out instead of
// casting the address. `Record` must be the type `new_instance` stored for that class; nothing
// checks it.
template <class Record>
Record* record_of(Object* object, std::size_t offset) {
  Record* record = nullptr;
  std::memcpy(&record, object->ivar_storage(offset), sizeof record);
  return record;
}

// Declared ahead because of a cycle: the methods need the offsets from the registration, and the
// registration needs the lookup that names those methods.
const Registered& item_registration();
const Registered& enumerator_registration();

// The flag byte is written only as the last step of `new_instance`, so an object released before
// that keeps its record from being deleted here.
bool drop_flag_set(Object* object, const Registered& r) {
  return static_cast<unsigned char>(*object->ivar_storage(r.drop_flag_offset)) ==
         objc::kDropFlagSet;
}

const objc::Class& nsobject() { return *objc::Runtime::shared().find_class("NSObject"); }

// --- KestroItem ---

const ItemRecord& record_or_stop(Object* self) {
  const ItemRecord* record = record_of<ItemRecord>(self, item_registration().record_offset);
  if (record == nullptr) stop("KestroItem ivar is null");
  return *record;
}

void item_dealloc(Object* self) {
  const Registered& r = item_registration();
  if (drop_flag_set(self, r)) delete record_of<ItemRecord>(self, r.record_offset);
  // The record goes first: the superclass `dealloc` frees the object, and its instance variables
  // cannot be read afterwards.
  objc::send_super<void>(nsobject(), self, "dealloc");
}
std::string item_identifier(Object* self) { return record_or_stop(self).identifier; }
std::string item_parent(Object* self) { return record_or_stop(self).parent_identifier; }
std::string item_filename(Object* self) { return record_or_stop(self).filename; }
std::optional<std::int64_t> item_document_size(Object* self) {
  return record_or_stop(self).document_size;
}
std::uint64_t item_capabilities_imp(Object* self) {
  return item_capabilities(record_or_stop(self));
}
std::uint64_t item_flags_imp(Object* self) { return item_file_system_flags(record_or_stop(self)); }
std::string item_content_type_imp(Object* self) { return item_content_type(record_or_stop(self)); }
std::optional<std::int64_t> item_child_count(Object* self) {
  (void)record_or_stop(self);
  // The count is left unknown for files and folders alike; the record is still fetched so that a
  // null one stops the process as in the other getters.
  return std::nullopt;
}
platform::fileprovider::ItemVersion item_version_imp(Object* self) {
  return item_version(record_or_stop(self));
}
std::optional<double> item_date_imp(Object* self) {
  return item_modification_date(record_or_stop(self));
}
std::optional<std::vector<std::string>> item_decorations_imp(Object* self) {
  return item_decorations(record_or_stop(self));
}

// Each function must keep the signature its selector is called with, as the runtime calls through
// an untyped pointer. A selector not listed gives null.
objc::Imp item_imp(std::string_view selector) {
  if (selector == "dealloc") return objc::to_imp(&item_dealloc);
  if (selector == "itemIdentifier") return objc::to_imp(&item_identifier);
  if (selector == "parentItemIdentifier") return objc::to_imp(&item_parent);
  if (selector == "filename") return objc::to_imp(&item_filename);
  if (selector == "documentSize") return objc::to_imp(&item_document_size);
  if (selector == "capabilities") return objc::to_imp(&item_capabilities_imp);
  if (selector == "fileSystemFlags") return objc::to_imp(&item_flags_imp);
  if (selector == "contentType") return objc::to_imp(&item_content_type_imp);
  if (selector == "childItemCount") return objc::to_imp(&item_child_count);
  if (selector == "itemVersion") return objc::to_imp(&item_version_imp);
  if (selector == "contentModificationDate") return objc::to_imp(&item_date_imp);
  if (selector == "decorations") return objc::to_imp(&item_decorations_imp);
  return nullptr;
}

// --- KestroEnumerator ---

void enumerator_dealloc(Object* self) {
  const Registered& r = enumerator_registration();
  if (drop_flag_set(self, r)) delete record_of<std::string>(self, r.record_offset);
  objc::send_super<void>(nsobject(), self, "dealloc");
}

objc::Imp enumerator_imp(std::string_view selector) {
  // `dealloc` is answered here because it needs the offsets held in this file; the other selectors
  // go to the enumerator's own lookup.
  if (selector == "dealloc") return objc::to_imp(&enumerator_dealloc);
  return enumerator_implementation(selector);
}

Registered register_with_ivars(const objc::ClassDescription& description,
                               objc::Imp (*lookup)(std::string_view)) {
  auto cls = objc::register_described_class(description, lookup);
  if (!cls) stop("cannot register an extension class");
  Registered r;
  r.cls = *cls;
  // The runtime lays out the instance variables, so their offsets are known only once the class is
  // registered.
  auto record = r.cls->ivar_offset(objc::kRecordIvar);
  auto flag = r.cls->ivar_offset(objc::kDropFlagIvar);
  if (!record || !flag) stop("an extension class has lost its instance variables");
  r.record_offset = *record;
  r.drop_flag_offset = *flag;
  return r;
}

const Registered& item_registration() {
  // A static local is initialised once and concurrent callers wait for it. `item_imp` only takes
  // addresses during registration; calling `item_registration` from there would re-enter this
  // initialisation.
  static const Registered r = register_with_ivars(objc::kItemClass, &item_imp);
  return r;
}

const Registered& enumerator_registration() {
  static const Registered r = register_with_ivars(objc::kEnumeratorClass, &enumerator_imp);
  return r;
}

template <class Record>
objc::Id new_instance(const Registered& r, std::unique_ptr<Record> record) {
  Object* object = Object::alloc(*r.cls);
  // From here the object's slot holds the only pointer to the record; the order is store, `init`,
  // then flag, so that a set flag always means a stored record.
  Record* raw = record.release();
  std::memcpy(object->ivar_storage(r.record_offset), &raw, sizeof raw);
  Object* initialised = objc::send_super<Object*>(nsobject(), object, "init");
  if (initialised == nullptr) stop("NSObject init returned nil");
  *initialised->ivar_storage(r.drop_flag_offset) = std::byte{objc::kDropFlagSet};
  return objc::Id::adopt(initialised);
}

}  // namespace

// No record offsets are read for this class, so only the class pointer is cached.
const objc::Class& extension_class() {
  static const objc::Class* cls = [] {
    auto made = objc::register_described_class(objc::kExtensionClass, &extension_implementation);
    if (!made) stop("cannot register KestroFileProviderExtension");
    return *made;
  }();
  return *cls;
}

const objc::Class& item_class() { return *item_registration().cls; }
const objc::Class& enumerator_class() { return *enumerator_registration().cls; }

void register_extension_classes() {
  (void)extension_class();
  (void)enumerator_class();
  (void)item_class();
}

// Ownership passes to the object, so the record must come from `new`, as `item_dealloc` releases
// it with `delete`.
objc::Id new_item(std::unique_ptr<ItemRecord> record) {
  return new_instance(item_registration(), std::move(record));
}

objc::Id new_enumerator(std::string container_identifier) {
  return new_instance(enumerator_registration(),
                      std::make_unique<std::string>(std::move(container_identifier)));
}

const ItemRecord& item_record(Object* item) { return record_or_stop(item); }

// The reference points into the record the enumerator owns and dangles once the enumerator is
// deallocated; copy the string to keep it longer.
const std::string& enumerator_container(Object* enumerator) {
  const std::string* record =
      record_of<std::string>(enumerator, enumerator_registration().record_offset);
  if (record == nullptr) stop("KestroEnumerator ivar is null");
  return *record;
}

}  // namespace kestro::extension
