// Enumeration: `enumerate_container` lists one container from the shared database (with the
// extension's queued changes applied), and the `KestroEnumerator` methods answer the system's
// full and change enumerations and its anchor requests, each in a single page. The items of a
// page go to the observer in batches of `kEnumerationBatchSize` (limits.h) as they are read (one
// `didEnumerateItems:` or `didUpdateItems:` each), so a folder of any size is never held
// whole: a listing that fails after some batches went out ends the full enumeration with
// the server-unreachable error, so that the system does not take a part for the whole.
//
// Drained identifiers ("resolved_temps", "deleted_identifiers") are reported to the working
// set, the container every item belongs to: a change enumeration of another container that
// drains the files keeps their identifiers for the working set's next change enumeration and
// goes on as if nothing had been drained.
//
// Every call runs synchronously on its caller's thread with its own pooled connection and
// talks to the observer before it returns; database failures are logged and leave their part
// of the listing out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objc/runtime.h"

namespace kestro::extension {

std::vector<objc::Id> enumerate_container(const std::string& container);
// The items of `container` whose file name is `name`, as its listing shows them (queued
// changes applied): for the folders of a workspace or share one indexed query, whatever the
// folder's size; the other containers' few items are listed and filtered.
// Refreshes `downloads_allowed` first while it is false.
std::vector<objc::Id> enumerate_children_named(const std::string& container,
                                               const std::string& name);

// The implementation of an enumerator selector (not `dealloc`), or null.
objc::Imp enumerator_implementation(std::string_view selector);

// For tests only: forgets the identifiers held for the working set.
void reset_held_identifiers_for_testing();

// The parent identifier and file name of an item handed in by the system.
std::string template_parent_identifier(objc::Object* item);
std::string template_filename(objc::Object* item);

}  // namespace kestro::extension
