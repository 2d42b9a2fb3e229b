// The run-time classes of the File Provider extension, as static descriptions: the principal
// class `KestroFileProviderExtension`, `KestroEnumerator` and `KestroItem`, with their protocols,
// selectors, type encodings and instance variables in the order they are registered.
//
// Constant data; any thread.
#pragma once

#include <string_view>

#include "platform/objc/class_description.h"

namespace kestro::objc {

inline constexpr std::string_view kExtensionClassName = "KestroFileProviderExtension";
inline constexpr std::string_view kEnumeratorClassName = "KestroEnumerator";
inline constexpr std::string_view kItemClassName = "KestroItem";

// The two instance variables of an enumerator and an item: `ivars` holds one pointer to the
// object's owned record, `drop_flag` is 0xff once the record is stored and `init` returned.
inline constexpr std::string_view kRecordIvar = "ivars";
inline constexpr std::string_view kDropFlagIvar = "drop_flag";
inline constexpr unsigned char kDropFlagSet = 0xff;

extern const ClassDescription kExtensionClass;
extern const ClassDescription kEnumeratorClass;
extern const ClassDescription kItemClass;

}  // namespace kestro::objc
