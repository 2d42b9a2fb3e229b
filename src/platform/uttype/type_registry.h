// Uniform type identifiers: the fixed public types of the platform (with the filename
// extensions they claim) plus the types a bundle exports in its declarations file,
// "Contents/Resources/type_declarations.json" ("UTExportedTypeDeclarations": a list of
// {"UTTypeIdentifier", "UTTypeDescription", "UTTypeConformsTo", optional
// "UTTypeTagSpecification": {"public.filename-extension": [...]}}).
//
// `TypeRegistry` is an immutable value once built; any thread may read it. `load` fails with a
// message naming the file when it cannot be read or is not of that form; an exported type
// that repeats a public one is ignored. Lookups by identifier are exact; lookups by extension
// ignore ASCII letter case; an empty or unknown extension has no type.
//
// `system_type_registry()` is the process's registry, built once: the public types plus the
// declarations of the application bundle that contains the running executable (found by
// walking up from the executable to the nearest "<name>.app/Contents"); without such a bundle
// or with an unreadable file it holds the public types alone.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"

namespace kestro::uttype {

inline constexpr std::string_view kTypeDeclarationsFile = "type_declarations.json";

inline constexpr std::string_view kFolderType = "public.folder";
inline constexpr std::string_view kDataType = "public.data";

struct TypeIdentifier {
  std::string identifier;
  std::string description;
  std::vector<std::string> conforms_to;
  std::vector<std::string> filename_extensions;  // lower case

  friend bool operator==(const TypeIdentifier&, const TypeIdentifier&) = default;
};

class TypeRegistry {
 public:
  // The public types only.
  static TypeRegistry public_types();
  // The public types plus the declarations in `file`.
  static Result<TypeRegistry> load(const std::filesystem::path& file);

  // The registry's own type (valid while the registry lives), or null: a lookup copies nothing,
  // as every listed file asks for its type.
  const TypeIdentifier* type_with_identifier(std::string_view identifier) const;
  const TypeIdentifier* type_with_filename_extension(std::string_view extension) const;
  const std::vector<TypeIdentifier>& types() const { return types_; }

 private:
  void index();

  std::vector<TypeIdentifier> types_;
  std::map<std::string, std::size_t, std::less<>> by_identifier_;
  std::map<std::string, std::size_t, std::less<>> by_extension_;  // the first claim wins
};

// The declarations file of the bundle that holds `executable`, or none.
std::optional<std::filesystem::path> bundle_declarations_file(
    const std::filesystem::path& executable);

const TypeRegistry& system_type_registry();

}  // namespace kestro::uttype
