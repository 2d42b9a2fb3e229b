#include "support/fake_tree.h"

#include <fmt/format.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_kestro/routes/storage_routes.h"

namespace kestro::bench {

FakeTreeSize add_fake_tree(testing::FakeAccount& account, const std::string& container,
                           std::size_t count, std::size_t fanout, std::size_t folder_every) {
  FakeTreeSize made;
  std::vector<std::string> folders{""};  // "" is the container's root
  std::size_t index = 0;
  for (std::size_t next = 0; index < count && next < folders.size(); ++next) {
    const std::string parent = folders[next];
    for (std::size_t i = 0; i < fanout && index < count; ++i, ++index) {
      testing::FakeNode node;
      node.id = fmt::format("{}-n{}", container, index);
      node.container_id = container;
      node.parent_id = parent;
      node.name = fmt::format("n{}", index);
      node.is_folder = folder_every != 0 && i % folder_every == 0;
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

FakeTreeSize add_realistic_fake_tree(testing::FakeAccount& account, const std::string& container,
                                     std::size_t count, std::uint32_t seed) {
  constexpr std::size_t kMinChildren = 1;
  constexpr std::size_t kMaxChildren = 50;
  constexpr double kFolderShare = 0.06;
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> children(kMinChildren, kMaxChildren);
  std::bernoulli_distribution is_folder(kFolderShare);
  FakeTreeSize made;
  std::vector<std::string> folders{""};  // "" is the container's root
  std::size_t index = 0;
  for (std::size_t next = 0; index < count && next < folders.size(); ++next) {
    const std::string parent = folders[next];
    const std::size_t fanout = children(random);
    for (std::size_t i = 0; i < fanout && index < count; ++i, ++index) {
      testing::FakeNode node;
      node.id = fmt::format("{}-n{}", container, index);
      node.container_id = container;
      node.parent_id = parent;
      node.name = fmt::format("n{}", index);
      // The last child of the last folder left becomes a folder, so the walk goes on.
      node.is_folder = is_folder(random) || (next + 1 == folders.size() && i + 1 == fanout);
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

}  // namespace kestro::bench
