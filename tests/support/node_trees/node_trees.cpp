/*
 * Writes the service's nodes and the database's rows in one text form, container id, colon and
 * path, with a slash after folders, so that the two trees can be compared. Neither list is sorted:
 * one follows the account's node order, the other gives folders before files for each kind.
 */
#include "support/node_trees/node_trees.h"

#include <map>
#include <utility>

#include "support/fake_kestro/account.h"
#include "support/sql_reading/sql_reading.h"

namespace kestro::testing {

std::vector<std::string> service_tree(const FakeKestro& fake) {
  return fake.account().read([](const AccountData& d) {
    // Filled completely before any path is built, as a node may come before its parent. The
    // pointers refer into `d` and are used only inside this callback.
    std::map<std::pair<std::string, std::string>, const FakeNode*> by_id;
    for (const FakeNode& n : d.nodes) by_id[{n.container_id, n.id}] = &n;
    std::vector<std::string> out;
    for (const FakeNode& n : d.nodes) {
      std::string path = n.name + (n.is_folder ? "/" : "");
      for (std::string parent = n.parent_id; !parent.empty();) {
        // Climbs one folder per turn: "c" becomes "b/c", then "a/b/c". A parent missing from the
        // same container makes `at` throw.
        const FakeNode* p = by_id.at({n.container_id, parent});
        path = p->name + "/" + path;
        parent = p->parent_id;
      }
      out.push_back(n.container_id + ":" + path);
    }
    return out;
  });
}

std::vector<std::string> database_tree(db::Connection& db) {
  std::vector<std::string> out;
  for (const auto& [kind, column] :
       {std::pair{"workspace", "workspace_id"}, std::pair{"share", "share_id"}}) {
    // Started afresh for each kind, so a share's folder never resolves through a workspace's.
    std::map<std::string, std::pair<std::string, std::string>> folders;  // id -> name, parent
    for (const auto& r :
         rows(db, std::string("SELECT folder_id, name, parent FROM ") + kind + "_folders")) {
      folders[r[0]] = {r[1], r[2]};
    }
    auto path_of = [&](std::string parent, std::string path) {
      // The climb ends at the first parent that is not a known folder id, so a row with an unknown
      // parent is listed as if at the top.
      while (folders.count(parent) != 0) {
        path = folders[parent].first + "/" + path;
        parent = folders[parent].second;
      }
      return path;
    };
    for (const auto& r :
         rows(db, std::string("SELECT ") + column + ", name, parent FROM " + kind + "_folders")) {
      out.push_back(r[0] + ":" + path_of(r[2], r[1] + "/"));
    }
    for (const auto& r :
         rows(db, std::string("SELECT ") + column + ", name, parent FROM " + kind + "_files")) {
      out.push_back(r[0] + ":" + path_of(r[2], r[1]));
    }
  }
  return out;
}

}  // namespace kestro::testing
