/*
 * Answers which file type has a given identifier or file name extension. The types sit in one
 * vector, and two maps lead from a key to a position in it. A registry starts from the built-in
 * table; load appends the declarations of a JSON file and has index rebuild the maps. Built-in
 * types come first and keep their identifiers against the file's declarations. The process-wide
 * registry is built on first use and falls back to the built-in types alone.
 */
#include "platform/uttype/type_registry.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "core/json/json.h"

namespace kestro::uttype {

namespace {

struct PublicType {
  std::string_view identifier;
  std::string_view description;
  // At most one parent, given by its identifier; empty for a type that has none, such as
  // "public.item".
  std::string_view conforms_to;
  std::initializer_list<std::string_view> extensions;
};

// The platform's own types that items may name; extensions in lower case.
const std::initializer_list<PublicType> kPublicTypes = {
    {"public.item", "item", "", {}},
    {"public.content", "content", "public.item", {}},
    {"public.data", "data", "public.item", {}},
    {"public.directory", "directory", "public.item", {}},
    {"public.folder", "folder", "public.directory", {}},
    {"public.text", "text", "public.data", {}},
    {"public.plain-text", "plain text", "public.text", {"txt", "text"}},
    {"public.utf8-plain-text", "UTF-8 plain text", "public.plain-text", {}},
    {"net.daringfireball.markdown", "Markdown", "public.plain-text", {"md", "markdown"}},
    {"public.comma-separated-values-text", "CSV", "public.text", {"csv"}},
    {"public.json", "JSON", "public.text", {"json"}},
    {"public.xml", "XML", "public.text", {"xml"}},
    {"public.html", "HTML", "public.text", {"html", "htm"}},
    {"public.rtf", "rich text", "public.text", {"rtf"}},
    {"public.source-code", "source code", "public.plain-text", {}},
    {"public.shell-script", "shell script", "public.source-code", {"sh"}},
    {"public.python-script", "Python script", "public.source-code", {"py"}},
    {"public.image", "image", "public.data", {}},
    {"public.jpeg", "JPEG image", "public.image", {"jpg", "jpeg"}},
    {"public.png", "PNG image", "public.image", {"png"}},
    {"com.compuserve.gif", "GIF image", "public.image", {"gif"}},
    {"public.tiff", "TIFF image", "public.image", {"tif", "tiff"}},
    {"public.heic", "HEIC image", "public.image", {"heic"}},
    {"public.svg-image", "SVG image", "public.image", {"svg"}},
    {"com.adobe.pdf", "PDF document", "public.data", {"pdf"}},
    {"public.audiovisual-content", "audiovisual content", "public.data", {}},
    {"public.mpeg-4", "MPEG-4 movie", "public.audiovisual-content", {"mp4"}},
    {"com.apple.quicktime-movie", "QuickTime movie", "public.audiovisual-content", {"mov"}},
    {"public.mp3", "MP3 audio", "public.audiovisual-content", {"mp3"}},
    {"com.microsoft.word.doc", "Word document", "public.data", {"doc"}},
    {"org.openxmlformats.wordprocessingml.document", "Word document", "public.data", {"docx"}},
    {"com.microsoft.excel.xls", "Excel workbook", "public.data", {"xls"}},
    {"org.openxmlformats.spreadsheetml.sheet", "Excel workbook", "public.data", {"xlsx"}},
    {"com.microsoft.powerpoint.ppt", "PowerPoint presentation", "public.data", {"ppt"}},
    {"org.openxmlformats.presentationml.presentation",
     "PowerPoint presentation",
     "public.data",
     {"pptx"}},
    {"public.zip-archive", "ZIP archive", "public.data", {"zip"}},
};

// Changes only A to Z, whatever the locale, so "JPG" becomes "jpg" while the bytes of non-ASCII
// characters stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A null pointer means the key is absent and gives an empty list. A value that is present must be
// a list of texts: a bare string is an error and is not taken as a list of one. The second
// argument only names the key in the messages.
Result<std::vector<std::string>> string_list(const json::Value* value, std::string_view what) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (!value->is_array()) return fail(fmt::format("{} is not a list", what));
  for (const json::Value& element : value->as_array()) {
    if (!element.is_string()) return fail(fmt::format("{} holds a value that is not text", what));
    out.push_back(element.as_string());
  }
  return out;
}

// Only the identifier is required. A description that is not text is ignored, whereas a malformed
// list of parents or extensions fails the declaration.
Result<TypeIdentifier> read_declaration(const json::Value& value) {
  if (!value.is_object()) return fail("a declaration is not an object");
  const json::Value* identifier = value.find("UTTypeIdentifier");
  if (identifier == nullptr || !identifier->is_string() || identifier->as_string().empty())
    return fail("a declaration has no UTTypeIdentifier");
  TypeIdentifier type;
  type.identifier = identifier->as_string();
  if (const json::Value* d = value.find("UTTypeDescription"); d != nullptr && d->is_string())
    type.description = d->as_string();
  KESTRO_ASSIGN_OR_RETURN(type.conforms_to,
                          string_list(value.find("UTTypeConformsTo"), "UTTypeConformsTo"));
  if (const json::Value* tags = value.find("UTTypeTagSpecification")) {
    KESTRO_ASSIGN_OR_RETURN(
        std::vector<std::string> extensions,
        string_list(tags->find("public.filename-extension"), "public.filename-extension"));
    // Extensions are stored in lower case because the lookup lowers its argument before searching;
    // a declared "MD" kept as it is would never be found.
    for (const std::string& e : extensions) type.filename_extensions.push_back(ascii_lower(e));
  }
  return type;
}

}  // namespace

TypeRegistry TypeRegistry::public_types() {
  TypeRegistry registry;
  for (const PublicType& p : kPublicTypes) {
    TypeIdentifier type{std::string(p.identifier), std::string(p.description), {}, {}};
    if (!p.conforms_to.empty()) type.conforms_to.emplace_back(p.conforms_to);
    // Table entries are copied without lowering, so they have to be written in lower case to be
    // found at all.
    for (std::string_view e : p.extensions) type.filename_extensions.emplace_back(e);
    registry.types_.push_back(std::move(type));
  }
  registry.index();
  return registry;
}

// Has to run after types are added, since lookups go through the maps alone. Positions are stored,
// not pointers, so they stay right when the vector grows and moves its elements. emplace does not
// overwrite, so when two types claim one extension, the earlier type's entry stays.
void TypeRegistry::index() {
  by_identifier_.clear();
  by_extension_.clear();
  for (std::size_t i = 0; i < types_.size(); ++i) {
    by_identifier_.emplace(types_[i].identifier, i);
    for (const std::string& e : types_[i].filename_extensions) by_extension_.emplace(e, i);
  }
}

// All or nothing: a single bad declaration fails the load, so a caller never gets a registry with
// part of the file in it.
Result<TypeRegistry> TypeRegistry::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read {}", file.string()));
  std::ostringstream text_buffer;
  text_buffer << in.rdbuf();
  const std::string text = std::move(text_buffer).str();
  auto parsed = json::parse(text);
  if (!parsed)
    return fail(fmt::format("{} is not JSON: {}", file.string(), parsed.error().message()));
  const json::Value* declarations = parsed->find("UTExportedTypeDeclarations");
  if (declarations == nullptr || !declarations->is_array())
    return fail(fmt::format("{} has no UTExportedTypeDeclarations list", file.string()));
  TypeRegistry registry = public_types();
  for (const json::Value& value : declarations->as_array()) {
    auto type = read_declaration(value);
    if (!type) return fail(fmt::format("{}: {}", file.string(), type.error().message()));
    // The maps still cover only the built-in types at this point, so this skips a declaration that
    // repeats one of their identifiers; the rest of the file is still read.
    if (registry.type_with_identifier(type->identifier)) continue;
    registry.types_.push_back(std::move(*type));
  }
  registry.index();
  return registry;
}

// The pointer leads into this registry's vector and is valid only while the registry lives and its
// types stay unchanged. Unlike extensions, identifiers are matched with their case.
const TypeIdentifier* TypeRegistry::type_with_identifier(std::string_view identifier) const {
  auto found = by_identifier_.find(identifier);
  if (found == by_identifier_.end()) return nullptr;
  return &types_[found->second];
}

// The extension is given without its dot: "PNG" finds the PNG type, while ".png" matches none of
// the built-in entries. An empty one, as from a name without a suffix, finds nothing.
const TypeIdentifier* TypeRegistry::type_with_filename_extension(std::string_view extension) const {
  if (extension.empty()) return nullptr;
  auto found = by_extension_.find(ascii_lower(extension));
  if (found == by_extension_.end()) return nullptr;
  return &types_[found->second];
}

// Climbs from the executable's folder to the nearest "Contents" directly inside an ".app" folder.
// For "/opt/A.app/Contents/MacOS/a" it passes "MacOS", stops at "Contents" and names the file in
// "/opt/A.app/Contents/Resources". Whether that file exists is not checked.
std::optional<std::filesystem::path> bundle_declarations_file(
    const std::filesystem::path& executable) {
  // The root is its own parent, so without the root test an absolute path outside a bundle would
  // loop for ever; a relative path ends at the empty one.
  for (std::filesystem::path dir = executable.parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path()) {
    if (dir.filename() == "Contents" && dir.parent_path().extension() == ".app")
      return dir / "Resources" / std::string(kTypeDeclarationsFile);
  }
  return std::nullopt;
}

// The static is initialised once, even with several threads calling, and the reference stays valid
// until static objects are destroyed at exit. A declarations file that changes later is not read
// again.
const TypeRegistry& system_type_registry() {
  static const TypeRegistry registry = [] {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
      if (auto file = bundle_declarations_file(self)) {
        // A missing or malformed file is not reported; control falls through to the built-in
        // types, so callers get a usable registry either way.
        if (auto loaded = TypeRegistry::load(*file)) return std::move(*loaded);
      }
    }
    return TypeRegistry::public_types();
  }();
  return registry;
}

}  // namespace kestro::uttype
