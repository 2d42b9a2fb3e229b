// Folder trees in the fake service's account, shaped like a user's: the benchmarks of the
// listing, the writers and the node sync run over them.
//
// `add_fake_tree` builds `count` nodes under `container`, breadth first from its root (a
// uniform shape, mostly of empty folders):
// `fanout` children per folder, of which every `folder_every`-th (the first included) is a
// folder, named "n<index>", files holding a few bytes of text. The numbers of folders and files
// made are answered. Call it before the server is asked for the tree (it takes the account's
// lock once per node).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/fake_kestro/account.h"

namespace kestro::bench {

struct FakeTreeSize {
  std::size_t folders = 0;
  std::size_t files = 0;
};

FakeTreeSize add_fake_tree(testing::FakeAccount& account, const std::string& container,
                           std::size_t count, std::size_t fanout, std::size_t folder_every);

// The shape of a user's tree: `count` nodes breadth first from the root, each folder holding
// 1 to 50 children (evenly drawn) of which each is a folder with a chance of 6 %, drawn from a
// generator seeded with `seed` (the same tree for the same arguments). The folders reached when
// the count is made stay empty; a tree whose folders all ran out before the count gets one
// more folder. With 100,000 nodes: about 6,000 folders, about 16 children per listing.
FakeTreeSize add_realistic_fake_tree(testing::FakeAccount& account, const std::string& container,
                                     std::size_t count, std::uint32_t seed = 41);

}  // namespace kestro::bench
