// Folder trees in the fake service's account, shaped like a user's: the benchmarks of the
// listing, the writers and the node sync run over them.
//
// `add_fake_tree` builds `count` nodes under `container`, breadth first from its root:
// `fanout` children per folder, of which every `folder_every`-th (the first included) is a
// folder, named "n<index>", files holding a few bytes of text. The numbers of folders and files
// made are answered. Call it before the server is asked for the tree (it takes the account's
// lock once per node).
#pragma once

#include <cstddef>
#include <string>

#include "support/fake_kestro/account.h"

namespace kestro::bench {

struct FakeTreeSize {
  std::size_t folders = 0;
  std::size_t files = 0;
};

FakeTreeSize add_fake_tree(testing::FakeAccount& account, const std::string& container,
                           std::size_t count, std::size_t fanout, std::size_t folder_every);

}  // namespace kestro::bench
