#include "support/fake_tree.h"

#include <fmt/format.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_kestro/routes/storage_routes.h"

namespace kestro::bench {
namespace {

// `count` nodes under `container`, breadth first from its root: `fanout()` answers the number
// of children of the next folder, `is_folder(i, fanout, last)` whether its `i`-th child is a
// folder (`last`: no other folder is left to walk). Files hold a few bytes of text.
template <class Fanout, class IsFolder>
FakeTreeSize add_breadth_first(testing::FakeAccount& account, const std::string& container,
                               std::size_t count, Fanout fanout, IsFolder is_folder) {
  FakeTreeSize made;
  std::vector<std::string> folders{""};  // "" is the container's root
  std::size_t index = 0;
  for (std::size_t next = 0; index < count && next < folders.size(); ++next) {
    const std::string parent = folders[next];
    const std::size_t children = fanout();
    for (std::size_t i = 0; i < children && index < count; ++i, ++index) {
      testing::FakeNode node;
      node.id = fmt::format("{}-n{}", container, index);
      node.container_id = container;
      node.parent_id = parent;
      node.name = fmt::format("n{}", index);
      node.is_folder = is_folder(i, children, next + 1 == folders.size());
      if (node.is_folder) {
        folders.push_back(node.id);
        ++made.folders;
      } else {
        node.contents = fmt::format("contents of {}", node.id);
        node.mimetype = "text/plain";
        ++made.files;
      }
      testing::add_fake_node(account, std::move(node));
    }
  }
  return made;
}

}  // namespace

FakeTreeSize add_fake_tree(testing::FakeAccount& account, const std::string& container,
                           std::size_t count, std::size_t fanout, std::size_t folder_every) {
  return add_breadth_first(
      account, container, count, [fanout] { return fanout; },
      [folder_every](std::size_t i, std::size_t, bool) {
        return folder_every != 0 && i % folder_every == 0;
      });
}

FakeTreeSize add_realistic_fake_tree(testing::FakeAccount& account, const std::string& container,
                                     std::size_t count, std::uint32_t seed) {
  constexpr std::size_t kMinChildren = 1;
  constexpr std::size_t kMaxChildren = 50;
  constexpr double kFolderShare = 0.06;
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> children(kMinChildren, kMaxChildren);
  std::bernoulli_distribution folder(kFolderShare);
  return add_breadth_first(
      account, container, count, [&] { return children(random); },
      [&](std::size_t i, std::size_t fanout, bool last) {
        // The last child of the last folder left becomes a folder, so the walk goes on.
        return folder(random) || (last && i + 1 == fanout);
      });
}

}  // namespace kestro::bench
