#include "platform/fileprovider/mount/node_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestro::platform::fileprovider::mount {
namespace {

ItemProperties item(std::string identifier, std::string parent, std::string name,
                    bool folder = false) {
  ItemProperties out;
  out.identifier = std::move(identifier);
  out.parent_identifier = std::move(parent);
  out.filename = std::move(name);
  out.content_type = folder ? "public.folder" : "public.plain-text";
  out.capabilities = kAllowsReading | kAllowsWriting | kAllowsDeleting | kAllowsRenaming;
  out.version.content = {'v', '1'};
  return out;
}

TEST(NodeTable, TemporaryIdentifiersAreTheOnesMadeHere) {
  for (const auto& [identifier, temporary] :
       std::vector<std::pair<std::string, bool>>{{"temp_1234", true},
                                                 {"wsf:temp_abcd", true},
                                                 {"wsf:abcd", false},
                                                 {"wsf:abc_temp_1", false},
                                                 {"", false}})
    EXPECT_EQ(is_temporary_identifier(identifier), temporary) << identifier;
}

TEST(NodeTable, TheServicesItemTakesOverTheNodeMadeHereAtItsPlace) {
  NodeTable nodes("root");
  Node& folder = nodes.put_item(kRootInode, item("wsf:temp_1", "root", "New", true));
  const std::uint64_t ino = folder.ino;
  folder.lookups = 1;
  // Another kind at the same name is another item.
  Node& file = nodes.put_item(kRootInode, item("wsfi:9", "root", "New"));
  EXPECT_NE(file.ino, ino);
  nodes.detach(file);
  Node& real = nodes.put_item(kRootInode, item("wsf:42", "root", "New", true));
  EXPECT_EQ(real.ino, ino);
  EXPECT_EQ(real.identifier(), "wsf:42");
  EXPECT_EQ(nodes.find_identifier("wsf:temp_1"), nullptr);
  // A node of the service's own is never taken over.
  Node& again = nodes.put_item(kRootInode, item("wsf:43", "root", "New", true));
  EXPECT_NE(again.ino, ino);
}

TEST(NodeTable, ANodeBoundToTheServicesItemIsTheOneItsTemporaryIdentifierStillNames) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* what;
    bool folder;
    // Gives the node made here the service's identifier.
    void (*confirm)(NodeTable& nodes, Node& made, const ItemProperties& confirmed);
  };
  const std::vector<Case> cases = {
      {"a folder whose item is listed at its place", true,
       [](NodeTable& nodes, Node&, const ItemProperties& confirmed) {
         nodes.put_item(kRootInode, confirmed);
       }},
      {"a folder bound to its item", true,
       [](NodeTable& nodes, Node& made, const ItemProperties& confirmed) {
         nodes.bind(made, confirmed);
       }},
      {"a file bound to its item", false,
       [](NodeTable& nodes, Node& made, const ItemProperties& confirmed) {
         nodes.bind(made, confirmed);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeTable nodes("root");
    const std::string kind = c.folder ? "wsf:" : "wsfile:";
    const Clock::time_point listed = Clock::now();
    const ItemProperties made_item = item(kind + "temp_1", "root", "New", c.folder);
    Node& made = nodes.put_item(kRootInode, made_item, listed);
    made.lookups = 1;
    const std::uint64_t ino = made.ino;
    ItemProperties confirmed = item(kind + "42", "root", "New", c.folder);
    confirmed.version.content = {'v', '2'};
    c.confirm(nodes, made, confirmed);
    ASSERT_EQ(nodes.find_identifier(kind + "42"), &made);
    const std::size_t size = nodes.size();

    // A listing from before, with the item as it was: under its temporary identifier, with
    // its older values, even under the name it had before a rename.
    for (const char* name : {"New", "Before"}) {
      ItemProperties stale = made_item;
      stale.filename = name;
      stale.capabilities = kAllowsReading;
      Node& listed_node = nodes.put_item(kRootInode, stale, listed);
      EXPECT_EQ(&listed_node, &made) << name;
      EXPECT_EQ(made.identifier(), kind + "42") << name;
      EXPECT_EQ(made.name(), "New") << name;
      EXPECT_TRUE(made.content_version_is({'v', '2'})) << name;
      EXPECT_NE(made.capabilities & kAllowsWriting, 0u) << name;
      EXPECT_EQ(nodes.child(kRootInode, "New"), &made) << name;
      EXPECT_EQ(nodes.child(kRootInode, "Before"), nullptr) << name;
      EXPECT_EQ(nodes.size(), size) << name;
    }
    EXPECT_EQ(nodes.find_identifier(kind + "temp_1"), nullptr);
    EXPECT_EQ(nodes.find_former(kind + "temp_1"), &made);
    EXPECT_EQ(nodes.find_known(kind + "temp_1"), &made);
    EXPECT_EQ(nodes.find_known(kind + "42"), &made);
    // Once the kernel lets the node go, the identifier names no node: a listing that still
    // shows it makes a node of its own, with the inode the item had.
    nodes.forget(ino, 1);
    ASSERT_EQ(nodes.find(ino), nullptr);
    EXPECT_EQ(nodes.find_former(kind + "temp_1"), nullptr);
    Node& again = nodes.put_item(kRootInode, made_item, listed);
    EXPECT_EQ(again.ino, ino);
    // The service's item at its place is that node too.
    EXPECT_EQ(nodes.put_item(kRootInode, confirmed).ino, ino);
    EXPECT_EQ(nodes.find_identifier(kind + "42"), &again);
  }
}

// The kernel forgets a node whenever it lets the entry go (a dropped entry, memory pressure);
// the item is the same file when it is looked up again, and has the same inode.
TEST(NodeTable, AnItemKeepsItsInodeAfterTheKernelForgotItsNode) {
  struct Case {
    const char* what;
    // Makes the item's node (its lookup counted) and gives its identifier as the service has it.
    std::string (*make)(NodeTable& nodes, Node*& made);
    // How the item is seen again once its node went.
    std::vector<ItemProperties> seen_again;
  };
  const std::vector<Case> cases = {
      {"a file of the service's, listed",
       [](NodeTable& nodes, Node*& made) -> std::string {
         made = &nodes.put_item(kRootInode, item("wsfile:7", "root", "a.txt"));
         return "wsfile:7";
       },
       {item("wsfile:7", "root", "a.txt")}},
      {"a file written here, then created on the service",
       [](NodeTable& nodes, Node*& made) -> std::string {
         made = &nodes.put_local(kRootInode, "index");
         nodes.bind(*made, item("wsfile:temp_3", "root", "index"));
         nodes.bind(*made, item("wsfile:8", "root", "index"));
         return "wsfile:8";
       },
       {item("wsfile:8", "root", "index")}},
      {"a folder made here, then bound to the service's folder",
       [](NodeTable& nodes, Node*& made) -> std::string {
         made = &nodes.put_item(kRootInode, item("wsf:temp_4", "root", "objects", true));
         nodes.put_item(kRootInode, item("wsf:9", "root", "objects", true));
         return "wsf:9";
       },
       {item("wsf:9", "root", "objects", true)}},
      {"a folder made here, seen again first by a listing from before it was bound",
       [](NodeTable& nodes, Node*& made) -> std::string {
         made = &nodes.put_item(kRootInode, item("wsf:temp_5", "root", "refs", true));
         nodes.bind(*made, item("wsf:10", "root", "refs", true));
         return "wsf:10";
       },
       {item("wsf:temp_5", "root", "refs", true), item("wsf:10", "root", "refs", true)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeTable nodes("root");
    Node* made = nullptr;
    const std::string identifier = c.make(nodes, made);
    ASSERT_NE(made, nullptr);
    made->lookups = 1;
    const std::uint64_t ino = made->ino;
    // Other items come and go meanwhile.
    nodes.put_item(kRootInode, item("wsfile:99", "root", "other.txt")).lookups = 1;
    nodes.forget(ino, 1);
    ASSERT_EQ(nodes.find(ino), nullptr);
    for (const ItemProperties& seen : c.seen_again) {
      Node& node = nodes.put_item(kRootInode, seen);
      EXPECT_EQ(node.ino, ino) << seen.identifier;
      node.lookups = 1;
    }
    Node* now = nodes.find_identifier(identifier);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->ino, ino);
    EXPECT_EQ(nodes.child(kRootInode, now->name()), now);
    // Forgotten and seen again once more: still the same.
    nodes.forget(ino, 1);
    EXPECT_EQ(nodes.put_item(kRootInode, c.seen_again.back()).ino, ino);
  }
}

TEST(NodeTable, OnlyAnItemThatStaysGetsItsInodeBackAndOnlyTheLatestAreRemembered) {
  NodeTable nodes("root", 2);
  std::vector<std::uint64_t> inodes;
  for (const char* identifier : {"wsfile:1", "wsfile:2", "wsfile:3"}) {
    Node& node = nodes.put_item(kRootInode, item(identifier, "root", identifier));
    node.lookups = 1;
    inodes.push_back(node.ino);
  }
  // An item that went away leaves its inode to nothing.
  Node& gone = nodes.put_item(kRootInode, item("wsfile:4", "root", "gone.txt"));
  const std::uint64_t gone_ino = gone.ino;
  nodes.detach(gone);
  EXPECT_NE(nodes.put_item(kRootInode, item("wsfile:4", "root", "gone.txt")).ino, gone_ino);
  for (const std::uint64_t ino : inodes) nodes.forget(ino, 1);
  // The oldest forgotten one is past the bound: a new inode, never one the others had.
  const std::uint64_t first = nodes.put_item(kRootInode, item("wsfile:1", "root", "wsfile:1")).ino;
  EXPECT_NE(first, inodes[0]);
  EXPECT_NE(first, inodes[1]);
  EXPECT_NE(first, inodes[2]);
  EXPECT_EQ(nodes.put_item(kRootInode, item("wsfile:2", "root", "wsfile:2")).ino, inodes[1]);
  EXPECT_EQ(nodes.put_item(kRootInode, item("wsfile:3", "root", "wsfile:3")).ino, inodes[2]);
}

TEST(NodeTable, AFormerTemporaryIdentifierFollowsItsItemAndGoesWithIt) {
  struct Case {
    const char* what;
    // What happens to the node bound from "wsfile:temp_1" to "wsfile:42"; the node that has
    // the item after (none: no node has it).
    Node* (*then)(NodeTable& nodes, Node& bound);
  };
  const std::vector<Case> cases = {
      {"a new file takes the item over (an editor's save)",
       [](NodeTable& nodes, Node& bound) {
         Node& saved = nodes.put_local(kRootInode, ".doc.txt.swp");
         nodes.adopt(saved, bound);
         return &saved;
       }},
      {"the item goes away on the service while the file is written here",
       [](NodeTable& nodes, Node& bound) -> Node* {
         nodes.make_local(bound);
         return nullptr;
       }},
      {"the item goes away on the service",
       [](NodeTable& nodes, Node& bound) -> Node* {
         nodes.detach(bound);
         return nullptr;
       }},
      {"the node leaves one temporary identifier for another, then the service's",
       [](NodeTable& nodes, Node& bound) {
         nodes.bind(bound, item("wsfile:temp_2", "root", "doc.txt"));
         nodes.bind(bound, item("wsfile:43", "root", "doc.txt"));
         return &bound;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeTable nodes("root");
    Node& bound = nodes.put_item(kRootInode, item("wsfile:temp_1", "root", "doc.txt"));
    bound.lookups = 1;
    nodes.bind(bound, item("wsfile:42", "root", "doc.txt"));
    Node* now = c.then(nodes, bound);
    EXPECT_EQ(nodes.find_former("wsfile:temp_1"), now);
    EXPECT_EQ(nodes.find_known("wsfile:temp_1"), now);
  }
}

TEST(NodeTable, AFileBeingWrittenKeepsItsNameAndItsFolder) {
  NodeTable nodes("root");
  Node& folder = nodes.put_item(kRootInode, item("wsf:1", "root", "Docs", true));
  folder.lookups = 1;
  const std::uint64_t folder_ino = folder.ino;
  Node& local = nodes.put_local(folder_ino, "a.txt");
  const std::uint64_t local_ino = local.ino;
  // A listing that names another item "a.txt" does not take the name.
  Node& listed = nodes.put_item(folder_ino, item("wsfi:7", "wsf:1", "a.txt"));
  EXPECT_NE(listed.ino, local_ino);
  EXPECT_EQ(nodes.child(folder_ino, "a.txt")->ino, local_ino);
  // The kernel forgets the folder; the file written in it keeps it.
  nodes.forget(folder_ino, 1);
  ASSERT_NE(nodes.find(folder_ino), nullptr);
  nodes.detach(*nodes.find(local_ino));
  EXPECT_EQ(nodes.find(folder_ino), nullptr);
}

TEST(NodeTable, AFolderStaysWhileAFileInItHasARenameToHandOver) {
  NodeTable nodes("root");
  Node& folder = nodes.put_item(kRootInode, item("wsf:1", "root", "Docs", true));
  folder.lookups = 1;
  const std::uint64_t folder_ino = folder.ino;
  Node& file = nodes.put_item(folder_ino, item("wsfile:temp_1", "wsf:1", "first.txt"));
  const std::uint64_t file_ino = file.ino;
  nodes.rename(file, folder_ino, "last.txt");
  file.writing().rename_held = true;
  file.writing().held_name = "first.txt";
  nodes.note_write_back(file);
  // The kernel forgets the folder (an invalidation drops its entries): the file's place stays.
  nodes.forget(folder_ino, 1);
  ASSERT_NE(nodes.find(folder_ino), nullptr);
  EXPECT_EQ(nodes.find_identifier("wsf:1")->ino, folder_ino);
  // Once the rename went, the folder goes with the next sweep of what waits.
  nodes.find(file_ino)->end_held_rename();
  EXPECT_TRUE(nodes.with_write_back().empty());
  EXPECT_EQ(nodes.find(folder_ino), nullptr);
}

TEST(NodeTable, ANameStaysWithItsHolderWhileTheOtherNodeOfThatNameMoves) {
  NodeTable nodes("root");
  Node& folder = nodes.put_item(kRootInode, item("wsf:1", "root", "Docs", true));
  folder.lookups = 1;
  const std::uint64_t folder_ino = folder.ino;
  Node& local = nodes.put_local(folder_ino, "a.txt");
  const std::uint64_t local_ino = local.ino;
  Node& listed = nodes.put_item(folder_ino, item("wsfi:7", "wsf:1", "a.txt"));
  listed.lookups = 1;
  const std::uint64_t listed_ino = listed.ino;
  // The listed item leaves the name it never held; the file being written keeps it.
  nodes.rename(listed, folder_ino, "b.txt");
  EXPECT_EQ(nodes.child(folder_ino, "a.txt"), &local);
  EXPECT_EQ(nodes.child(folder_ino, "b.txt"), &listed);
  // The listed item comes back to the name and goes: the holder stays found.
  nodes.rename(listed, folder_ino, "a.txt");
  EXPECT_EQ(nodes.child(folder_ino, "a.txt"), &local);
  EXPECT_EQ(nodes.child(folder_ino, "b.txt"), nullptr);
  nodes.forget(listed_ino, 1);
  EXPECT_EQ(nodes.find(listed_ino), nullptr);
  EXPECT_EQ(nodes.find_identifier("wsfi:7"), nullptr);
  EXPECT_EQ(nodes.child(folder_ino, "a.txt"), &local);
  // The holder moves on: the name is free, and its new name finds it.
  nodes.rename(local, folder_ino, "c.txt");
  EXPECT_EQ(nodes.child(folder_ino, "a.txt"), nullptr);
  EXPECT_EQ(nodes.child(folder_ino, "c.txt"), &local);
  // A node that went leaves nothing that finds it; its name and identifier serve again (the
  // item the kernel forgot, with the inode it had).
  nodes.detach(local);
  EXPECT_EQ(nodes.find(local_ino), nullptr);
  EXPECT_EQ(nodes.child(folder_ino, "c.txt"), nullptr);
  Node& again = nodes.put_item(folder_ino, item("wsfi:7", "wsf:1", "c.txt"));
  EXPECT_EQ(again.ino, listed_ino);
  EXPECT_NE(again.ino, local_ino);
  EXPECT_EQ(nodes.child(folder_ino, "c.txt"), &again);
  EXPECT_EQ(nodes.find_identifier("wsfi:7"), &again);
}

TEST(NodeTable, EveryNodeIsFoundByItsNameAndIdentifierWhileOthersMoveAndGo) {
  NodeTable nodes("root");
  Node& folder = nodes.put_item(kRootInode, item("wsf:1", "root", "Docs", true));
  folder.lookups = 1;
  const std::uint64_t folder_ino = folder.ino;
  constexpr int kFiles = 3000;
  std::vector<std::uint64_t> inos;
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    Node& file = nodes.put_item(folder_ino, item("wsfi:" + n, "wsf:1", "file " + n + ".txt"));
    file.lookups = 1;
    inos.push_back(file.ino);
  }
  // Every third goes, every fifth of the others is renamed.
  for (int i = 0; i < kFiles; ++i) {
    if (i % 3 == 0)
      nodes.forget(inos[i], 1);
    else if (i % 5 == 0)
      nodes.rename(*nodes.find(inos[i]), folder_ino, "renamed " + std::to_string(i));
  }
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    Node* named = nodes.child(folder_ino, "file " + n + ".txt");
    Node* renamed = nodes.child(folder_ino, "renamed " + n);
    Node* identified = nodes.find_identifier("wsfi:" + n);
    if (i % 3 == 0) {
      EXPECT_EQ(nodes.find(inos[i]), nullptr) << i;
      EXPECT_EQ(named, nullptr) << i;
      EXPECT_EQ(identified, nullptr) << i;
    } else {
      ASSERT_NE(identified, nullptr) << i;
      EXPECT_EQ(identified->ino, inos[i]) << i;
      EXPECT_EQ(i % 5 == 0 ? renamed : named, identified) << i;
      EXPECT_EQ(i % 5 == 0 ? named : renamed, nullptr) << i;
    }
  }
  // Nearly all of the rest go too (the tables shrink as they empty): the few left are found.
  for (int i = 0; i < kFiles; ++i)
    if (i % 3 != 0 && i % 16 != 1) nodes.forget(inos[i], 1);
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    Node* identified = nodes.find_identifier("wsfi:" + n);
    if (i % 3 != 0 && i % 16 == 1) {
      ASSERT_NE(identified, nullptr) << i;
      EXPECT_EQ(nodes.find(inos[i]), identified) << i;
      EXPECT_EQ(nodes.child(folder_ino, i % 5 == 0 ? "renamed " + n : "file " + n + ".txt"),
                identified)
          << i;
    } else {
      EXPECT_EQ(identified, nullptr) << i;
      EXPECT_EQ(nodes.find(inos[i]), nullptr) << i;
    }
  }
  EXPECT_EQ(nodes.find(folder_ino), &folder);
}

TEST(NodeTable, AHeldRenameKeepsItsNameAgainstTheListing) {
  NodeTable nodes("root");
  Node& file = nodes.put_item(kRootInode, item("wsfi:1", "root", "notes.txt"));
  file.lookups = 1;
  nodes.rename(file, kRootInode, "notes.txt~");
  file.writing().rename_held = true;
  file.writing().held_name = "notes.txt";
  // The service still says "notes.txt" until the rename reaches it.
  Node& listed = nodes.put_item(kRootInode, item("wsfi:1", "root", "notes.txt"),
                                std::chrono::steady_clock::now() + std::chrono::seconds(1));
  EXPECT_EQ(&listed, &file);
  EXPECT_EQ(file.name(), "notes.txt~");
  EXPECT_EQ(nodes.child(kRootInode, "notes.txt"), nullptr);
}

TEST(NodeTable, AdoptionGivesTheNewFileTheOriginalsIdentity) {
  NodeTable nodes("root");
  Node& original = nodes.put_item(kRootInode, item("wsfi:1", "root", "doc.txt"));
  original.lookups = 1;
  const std::uint64_t original_ino = original.ino;
  Node& saved = nodes.put_local(kRootInode, ".doc.txt.swp");
  const std::uint64_t saved_ino = saved.ino;
  nodes.rename(saved, kRootInode, "doc.txt");
  nodes.adopt(saved, original);
  Node* now = nodes.find_identifier("wsfi:1");
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->ino, saved_ino);
  EXPECT_EQ(now->local, Node::Local::None);
  EXPECT_EQ(nodes.child(kRootInode, "doc.txt")->ino, saved_ino);
  EXPECT_TRUE(nodes.find(original_ino)->detached);
  EXPECT_TRUE(nodes.local_children(kRootInode).empty());
}

TEST(NodeTable, TheRootTakesNothingNew) {
  NodeTable nodes("root");
  EXPECT_EQ(nodes.find(kRootInode)->capabilities & kAllowsWriting, 0u);
  nodes.put_item(kRootInode, item("root", "root", "", true));
  EXPECT_EQ(nodes.find(kRootInode)->capabilities & kAllowsWriting, 0u);
}

TEST(NodeTable, ForgettingMoreLookupsThanANodeWasGivenIsAFault) {
  NodeTable nodes("root");
  Node& file = nodes.put_item(kRootInode, item("wsfi:1", "root", "a.txt"));
  file.lookups = 2;
  const std::uint64_t ino = file.ino;
  EXPECT_TRUE(nodes.forget(ino, 1));
  ASSERT_NE(nodes.find(ino), nullptr);
#ifndef NDEBUG
  // A debug build stops there, as at any broken count.
  EXPECT_DEATH(nodes.forget(ino, 2), "forgot more lookups");
#else
  // A release build goes on with the count at 0 and tells the caller, who logs it.
  EXPECT_FALSE(nodes.forget(ino, 2));
  EXPECT_EQ(nodes.find(ino), nullptr);
#endif
}

}  // namespace
}  // namespace kestro::platform::fileprovider::mount
