// The extension's run-time classes (platform/objc/extension_classes.h for their description)
// and the instance plumbing of `KestroItem` and `KestroEnumerator`: an object owns one record
// through its `ivars` pointer, and `drop_flag` says that the record was stored and `init`
// returned, so only then does `dealloc` release the record.
//
// `item_class()` and `enumerator_class()` register their class on first use (once per process,
// also when reached from several threads at once); `register_extension_classes()` registers
// all three. A class that cannot be registered stops the process. Any thread.
#pragma once

#include <memory>
#include <string>

#include "extension/items.h"
#include "platform/objc/runtime.h"

namespace kestro::extension {

const objc::Class& extension_class();
const objc::Class& item_class();
const objc::Class& enumerator_class();
void register_extension_classes();

// A new autoreleased instance owning `record` (see the file comment).
objc::Id new_item(std::unique_ptr<ItemRecord> record);
objc::Id new_enumerator(std::string container_identifier);

// The owned record of an initialised object; stops the process with "KestroItem ivar is null"
// for an item without one.
const ItemRecord& item_record(objc::Object* item);
const std::string& enumerator_container(objc::Object* enumerator);

}  // namespace kestro::extension
