// What the first-mirror benchmarks run against: the application over real parts with a
// signed-in user, the user database in the state, a second database of the same schema for
// the plain programs (support/plain_mirror.h), and the fake service holding a tree of one
// workspace (support/fake_tree.h: the uniform shape or the realistic one).
//
// The fake service serves enough connections at once for the node sync's listings and a
// plain program's, while the idle connections of the one before still hold theirs.
//
// Use from the benchmark's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "support/app_fixture/app_fixture.h"
#include "support/fake_tree.h"
#include "support/sql_reading/user_database.h"

namespace kestro::bench {

inline constexpr const char* kMirrorWorkspace = "ws1";

class MirrorWorld : public testing::AppFixture {
 public:
  MirrorWorld(std::size_t nodes, bool realistic);
  ~MirrorWorld() override;

  const std::string& error() const { return error_; }
  std::size_t nodes() const { return tree_.folders + tree_.files; }
  std::size_t folders() const { return tree_.folders; }
  db::Connection& db() { return database_.connection(); }
  std::string base_url() const { return fake_.base_url(); }

  // Every answer of the service from now on comes `latency` after its request.
  void set_latency(std::chrono::microseconds latency) { fake_.set_answer_delay(latency); }

  // The node sync as the cycle runs it; an error text when it did not complete.
  std::optional<std::string> sync();
  // The plain program that lists one folder at a time, into the second database.
  std::optional<std::string> plain();
  // The plain program that keeps `in_flight` listings going, into the second database.
  std::optional<std::string> plain_in_flight(std::size_t in_flight,
                                             std::size_t rows_per_transaction);

  std::filesystem::path child_folder() { return home_ / ("child-" + std::to_string(++children_)); }

  // Both databases back to empty node tables.
  Status clear();

 private:
  void TestBody() override {}
  std::optional<std::string> check_plain(std::optional<std::string> failed, std::size_t nodes);

  FakeTreeSize tree_;
  std::string error_;
  int children_ = 0;
  testing::UserDatabase database_;
  testing::UserDatabase plain_database_;
};

}  // namespace kestro::bench
