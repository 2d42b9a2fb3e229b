/*
 * Checks how a conflict name is made: the old number is stripped, then the new one is put before
 * the extension. The last test chains both steps as repeated conflicts do.
 */
#include "upload/insert.h"

#include <gtest/gtest.h>

namespace kestro::upload {
namespace {

TEST(ConflictNameTest, StripTakesOffOneFinalNumberSuffix) {
  // The bracketed text must be a whole number that fits 32 bits, sign allowed: 2147483648 is one
  // too large and stays. Only the last suffix goes, so "a (1) (2).txt" keeps its "(1)".
  struct Case {
    const char* name;
    const char* stripped;
  } cases[] = {
      {"report (2).pdf", "report.pdf"}, {"report (2)", "report"},
      {"a (1) (2).txt", "a (1).txt"},   {"notes (x).txt", "notes (x).txt"},
      {"data ().csv", "data ().csv"},   {"archive.tar (3).gz", "archive.tar.gz"},
      {"n (-4).txt", "n.txt"},          {"n (+4).txt", "n.txt"},
      {"n (+).txt", "n (+).txt"},       {"n (2147483648).txt", "n (2147483648).txt"},
      {".env (1)", ".env (1)"},         {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_conflict_suffix(c.name), c.stripped) << c.name;
}

TEST(ConflictNameTest, BuildPutsTheNumberBeforeTheLastExtension) {
  // A leading dot does not start an extension, and number 0 leaves the name unchanged.
  struct Case {
    const char* base;
    std::int32_t n;
    const char* built;
  } cases[] = {
      {"report.pdf", 3, "report (3).pdf"},
      {"README", 1, "README (1)"},
      {"archive.tar.gz", 2, "archive.tar (2).gz"},
      {".env", 1, ".env (1)"},
      {"report.pdf", 0, "report.pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(conflict_file_name(c.base, c.n), c.built) << c.base;
}

TEST(ConflictNameTest, RepeatedConflictsReplaceTheSuffix) {
  std::string name = "report.pdf";
  for (int n = 1; n <= 2; ++n) name = conflict_file_name(strip_conflict_suffix(name), n);
  EXPECT_EQ(name, "report (2).pdf");
  std::string dotfile = ".env";
  // Stripping leaves ".env (1)" alone, so a dotfile's numbers pile up.
  for (int n = 1; n <= 3; ++n) dotfile = conflict_file_name(strip_conflict_suffix(dotfile), n);
  EXPECT_EQ(dotfile, ".env (1) (2) (3)");
}

}  // namespace
}  // namespace kestro::upload
