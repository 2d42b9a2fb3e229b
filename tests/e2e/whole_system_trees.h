// The whole-system run's trees as sets of "container:path" entries: the service's and the
// database's, their difference for a readable failure, and what the run's changes make of the
// tree before them.
#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/sqlite/connection.h"
#include "support/fake_kestro/fake_kestro.h"
#include "support/node_trees/node_trees.h"

namespace kestro::e2e {

using Tree = std::set<std::string>;

// The node trees as sets, which is how the checks below compare them.
inline Tree service_set(const kestro::testing::FakeKestro& fake) {
  const std::vector<std::string> nodes = kestro::testing::service_tree(fake);
  return Tree(nodes.begin(), nodes.end());
}
inline Tree database_set(db::Connection& db) {
  const std::vector<std::string> nodes = kestro::testing::database_tree(db);
  return Tree(nodes.begin(), nodes.end());
}

// The entries of `tree` that one has and the other lacks, for a readable failure.
inline std::string difference(const Tree& have, const Tree& want) {
  std::string out;
  for (const std::string& e : want) {
    if (!have.contains(e)) out += "  missing " + e + "\n";
  }
  for (const std::string& e : have) {
    if (!want.contains(e)) out += "  extra   " + e + "\n";
  }
  return out;
}

// What the user's changes below make of the tree: renamed and moved prefixes, removed
// entries and subtrees, and the creations.
inline Tree apply_changes(const Tree& before) {
  const std::vector<std::pair<std::string, std::string>> moved = {
      {"ws-design:Project 2/", "ws-design:Project Two/"},
      {"ws-design:Project 1/Part 1/notes-02.txt", "ws-design:Project 1/Part 1/notes-02-final.txt"},
      {"ws-design:Project 1/Part 1/notes-03.txt", "ws-design:Project 3/notes-03.txt"},
      {"ws-design:Project 4/Part 6/", "ws-design:Part 6/"},
  };
  const std::vector<std::string> removed = {"ws-design:Project 1/Part 1/notes-04.txt",
                                            "ws-design:Project 5/"};
  Tree after;
  for (std::string entry : before) {
    if (std::any_of(removed.begin(), removed.end(),
                    [&](const std::string& r) { return entry.starts_with(r); })) {
      continue;
    }
    for (const auto& [from, to] : moved) {
      if (entry.starts_with(from)) {
        entry = to + entry.substr(from.size());
        break;
      }
    }
    after.insert(entry);
  }
  after.insert("ws-design:Reviews/");
  after.insert("ws-design:Project 1/summary.txt");
  after.insert("share-clients:brief.txt");
  return after;
}

}  // namespace kestro::e2e
