/*
 * Exercises a registry of file types: filled from a declarations file or from the built-in public
 * set, then queried by identifier or by filename extension. `load` returns either a registry or an
 * error, so its result is asserted before it is dereferenced, while `public_types` yields a
 * registry directly. Lookups give an empty value for an unknown key. The last test covers how the
 * declarations path is derived from an executable's path.
 */
#include "platform/uttype/type_registry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/files/temp_dir.h"

namespace kestro::uttype {
namespace {

TEST(TypeRegistry, TheBundleDeclaresTheFourFolderTypes) {
  auto registry = TypeRegistry::load(KESTRO_TYPE_DECLARATIONS);
  ASSERT_TRUE(registry) << registry.error().message();
  for (const char* id : {"kestro.desktop.folder.org", "kestro.desktop.folder.workspace",
                         "kestro.desktop.folder.share", "kestro.desktop.folder.portal"}) {
    auto type = registry->type_with_identifier(id);
    ASSERT_TRUE(type) << id;
    // The whole list is compared, so an additional parent type fails as well as a missing one.
    EXPECT_EQ(type->conforms_to, std::vector<std::string>{"public.folder"});
  }
  // The built-in set does not know the identifier, so the loop above can only have found it
  // through the loaded file.
  EXPECT_FALSE(TypeRegistry::public_types().type_with_identifier("kestro.desktop.folder.org"));
}

TEST(TypeRegistry, ExtensionsMatchInAnyCaseAndUnknownOnesHaveNoType) {
  const TypeRegistry registry = TypeRegistry::public_types();
  EXPECT_EQ(registry.type_with_filename_extension("PDF")->identifier, "com.adobe.pdf");
  EXPECT_EQ(registry.type_with_filename_extension("jpeg")->identifier, "public.jpeg");
  EXPECT_FALSE(registry.type_with_filename_extension(""));
  EXPECT_FALSE(registry.type_with_filename_extension("nosuchext"));
  EXPECT_TRUE(registry.type_with_identifier(kFolderType));
  EXPECT_TRUE(registry.type_with_identifier(kDataType));
}

TEST(TypeRegistry, DeclaredExtensionsAndBrokenFiles) {
  kestro::testing::TempDir dir;
  // The extension is declared as "KNote" and looked up as "knote", so declared extensions are
  // matched without regard to case too. The second entry redeclares a public type without any
  // conformance.
  auto good = dir.write_file("t.json", R"({"UTExportedTypeDeclarations":[
      {"UTTypeIdentifier":"x.notes","UTTypeConformsTo":["public.text"],
       "UTTypeTagSpecification":{"public.filename-extension":["KNote"]}},
      {"UTTypeIdentifier":"public.folder"}]})");
  auto registry = TypeRegistry::load(good);
  ASSERT_TRUE(registry) << registry.error().message();
  EXPECT_EQ(registry->type_with_filename_extension("knote")->identifier, "x.notes");
  EXPECT_EQ(registry->type_with_identifier("public.folder")->conforms_to,
            std::vector<std::string>{"public.directory"});  // the public type stays

  // Each text breaks a different rule: JSON syntax, the declarations key, an entry's identifier,
  // and a conformance given as a string instead of a list.
  for (const char* text :
       {"not json", "{}", R"({"UTExportedTypeDeclarations":[{}]})",
        R"({"UTExportedTypeDeclarations":[{"UTTypeIdentifier":"a","UTTypeConformsTo":"b"}]})"}) {
    auto bad = TypeRegistry::load(dir.write_file("bad.json", text));
    EXPECT_FALSE(bad) << text;
  }
  EXPECT_FALSE(TypeRegistry::load(dir / "missing.json"));
}

TEST(TypeRegistry, TheDeclarationsFileIsFoundInTheEnclosingApplicationBundle) {
  // Two bundles enclose this path; the outer .app must be chosen, not the nearer .appex.
  const std::filesystem::path extension =
      "/b/Kestro.app/Contents/PlugIns/KestroFileProvider.appex/Contents/MacOS/KestroFileProvider";
  EXPECT_EQ(bundle_declarations_file(extension),
            std::filesystem::path("/b/Kestro.app/Contents/Resources/type_declarations.json"));
  EXPECT_EQ(bundle_declarations_file("/usr/bin/tool"), std::nullopt);
}

}  // namespace
}  // namespace kestro::uttype
