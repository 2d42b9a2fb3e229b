// The readers of sql_reading.h as members of a test fixture, over the connection its `db()`
// answers, so that test bodies read `value("SELECT ...")`. Inherit it next to the gtest base
// and override `db()`; same threads and failures as the free functions.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/sqlite/connection.h"
#include "db/sqlite/value.h"
#include "support/sql_reading/sql_reading.h"

namespace kestro::testing {

class SqlReading {
 protected:
  virtual ~SqlReading() = default;

  // The test's connection.
  virtual db::Connection& db() = 0;

  void sql(const std::string& text, std::vector<db::BindValue> binds = {}) {
    kestro::testing::sql(db(), text, std::move(binds));
  }
  std::vector<std::vector<std::string>> rows(const std::string& text,
                                             std::vector<db::BindValue> binds = {}) {
    return kestro::testing::rows(db(), text, std::move(binds));
  }
  std::optional<std::vector<std::string>> row(const std::string& text,
                                              std::vector<db::BindValue> binds = {}) {
    return kestro::testing::row(db(), text, std::move(binds));
  }
  std::vector<std::string> column(const std::string& text, std::vector<db::BindValue> binds = {}) {
    return kestro::testing::column(db(), text, std::move(binds));
  }
  std::string value(const std::string& text, std::vector<db::BindValue> binds = {}) {
    return kestro::testing::value(db(), text, std::move(binds));
  }
  static db::BindValue text(const std::string& s) { return kestro::testing::text(s); }
};

}  // namespace kestro::testing
