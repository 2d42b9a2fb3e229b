// The extension's name rules: the metadata names never synchronised, the file-name-safe form
// of identifiers and versions, and that form as a path element of its own.
#include "extension/data/names.h"

#include <gtest/gtest.h>

namespace kestro::extension {
namespace {

TEST(NamesTest, IgnoresExactlyTheMetadataNamesAndPrefixes) {
  for (const char* name : {".DS_Store", "Icon\r", "Thumbs.db", "desktop.ini", ".Trashes",
                           "._report.pdf", ".~lock.report.odt#", ".com.apple.timemachine.x"})
    EXPECT_TRUE(is_ignored_file_name(name)) << name;
  for (const char* name : {".ds_store", "Icon", "x.DS_Store", ".Trashes2", "report.pdf", ""})
    EXPECT_FALSE(is_ignored_file_name(name)) << name;
}

TEST(NamesTest, SanitisingKeepsLettersDigitsAndThreeMarks) {
  struct Case {
    const char* text;
    const char* clean;
  };
  for (const Case& c : std::vector<Case>{
           {"Résumé 2024 (final).pdf", "Résumé2024final.pdf"},
           {"a/b:c", "abc"},
           {"\u00bd\u00b2", "\u00bd\u00b2"},  // one half and superscript two are numbers
           {"x\u2603y\U0001F600", "xy"},      // a snowman and an emoji are symbols
           {"../../etc", "....etc"},
           {"bad\xff\xfe", "bad"},  // bytes that are no UTF-8
           {"", ""},
       })
    EXPECT_EQ(sanitize_file_component(c.text), c.clean) << c.text;
}

TEST(NamesTest, AComponentStandingAloneNeverNamesAFolderLink) {
  for (const char* text : {"", ".", "..", "/", "/.", "\u2603"})
    EXPECT_EQ(path_safe_component(text), kEmptyComponentPlaceholder) << text;
  EXPECT_EQ(path_safe_component("..."), "...");
  EXPECT_EQ(path_safe_component("temp_ab-12"), "temp_ab-12");
}

}  // namespace
}  // namespace kestro::extension
