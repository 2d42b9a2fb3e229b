/*
 * Checks how an identifier string is parsed into a kind and a payload, and how identifiers are
 * written from database ids. The parser runs over one table of cases, near misses included. The
 * writers are compared with the literal strings they must produce, so both halves pin the same
 * prefixes, such as "wsf:" and "shfile:".
 */
#include "extension/identifiers.h"

#include <gtest/gtest.h>

#include "platform/fileprovider/domain.h"

namespace kestro::extension {
namespace {

using Kind = ParsedIdentifier::Kind;

struct Case {
  std::string text;
  Kind kind;
  // Expected payload, byte for byte. It is empty for the fixed names, and also for
  // "ignored:anything", whose text after the colon is dropped.
  std::string id;
};

class ParseIdentifier : public ::testing::TestWithParam<Case> {};

TEST_P(ParseIdentifier, ReadsTheKindAndKeepsThePayloadUnchanged) {
  EXPECT_EQ(parse_item_identifier(GetParam().text),
            (ParsedIdentifier{GetParam().kind, GetParam().id}))
      << GetParam().text;
}

// Prefixes match exactly and case counts: "ORG:o1" and " org:o1" are Unknown. The first colon ends
// the prefix, so "wsf:a:b" yields "a:b", and spaces in "ws:w 1 " survive. An empty payload still
// keeps its kind, as "org:" shows.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseIdentifier,
    ::testing::Values(Case{"NSFileProviderRootContainerItemIdentifier", Kind::Root, ""},
                      Case{"NSFileProviderWorkingSetContainerItemIdentifier", Kind::WorkingSet, ""},
                      Case{"NSFileProviderTrashContainerItemIdentifier", Kind::Unknown, ""},
                      Case{"shares", Kind::Shares, ""}, Case{"sharesx", Kind::Unknown, ""},
                      Case{"Shares", Kind::Unknown, ""}, Case{"share", Kind::Unknown, ""},
                      Case{"org:", Kind::Org, ""}, Case{"org:o1", Kind::Org, "o1"},
                      Case{"ORG:o1", Kind::Unknown, ""}, Case{" org:o1", Kind::Unknown, ""},
                      Case{"ws:", Kind::Workspace, ""}, Case{"ws:w 1 ", Kind::Workspace, "w 1 "},
                      Case{"wsf:a:b", Kind::WorkspaceFolder, "a:b"},
                      Case{"wsf:temp_1", Kind::WorkspaceFolder, "temp_1"},
                      Case{"wsfile:", Kind::WorkspaceFile, ""},
                      Case{"wsfolder:x", Kind::Unknown, ""}, Case{"share:", Kind::Share, ""},
                      Case{"shf:f", Kind::ShareFolder, "f"}, Case{"shfile:", Kind::ShareFile, ""},
                      Case{"ignored:", Kind::Ignored, ""},
                      Case{"ignored:anything", Kind::Ignored, ""},
                      Case{"ignored", Kind::Unknown, ""}, Case{"", Kind::Unknown, ""}));

// A node whose parent id equals its container id sits at the top level and gets the container's
// prefix; a different parent id is written as a folder, temporary ids such as "temp_9" included.
TEST(WriteIdentifier, TopLevelNodesHaveTheirContainerAsParent) {
  EXPECT_EQ(workspace_node_parent_identifier("w1", "w1"), "ws:w1");
  EXPECT_EQ(workspace_node_parent_identifier("w1", "temp_9"), "wsf:temp_9");
  EXPECT_EQ(share_node_parent_identifier("s1", "s1"), "share:s1");
  EXPECT_EQ(share_node_parent_identifier("s1", "f2"), "shf:f2");
  EXPECT_EQ(workspace_file_identifier("x"), "wsfile:x");
  EXPECT_EQ(share_file_identifier("x"), "shfile:x");
}

}  // namespace
}  // namespace kestro::extension
