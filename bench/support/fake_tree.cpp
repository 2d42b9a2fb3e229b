#include "support/fake_tree.h"

#include <fmt/format.h>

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

}  // namespace kestro::bench
