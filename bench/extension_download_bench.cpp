// A 256 MiB content download through the extension (the KestroFileProvider process, its host
// socket, the fetch with its transfer-history rows, 64 ranged requests of 4 MiB and the synced
// file) from the fake service over loopback, next to libcurl fetching the same 64 ranges from
// the same server into a file of its own (written and synced the same way) in the same run.
// Reports both throughputs and their ratio over all runs, the median of the pairs' ratios (the
// aim is at least 90%), and the ratio of each side's best run (the machine's other load weighs
// less there).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "extension/end_to_end/extension_process.h"
#include "support/aims.h"
#include "support/extension_setup.h"
#include "support/extension_world.h"
#include "support/fake_kestro/fake_kestro.h"
#include "support/files/temp_dir.h"
#include "support/ranged_download.h"
#include "support/sql_reading/sql_reading.h"
#include "support/sql_reading/user_database.h"

namespace {

using kestro::testing::sql;
using kestro::testing::text;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileSize = 256u * 1024 * 1024;
constexpr std::size_t kChunk = 4u * 1024 * 1024;
constexpr const char* kToken = "bench-token";

struct World {
  kestro::testing::TempHome home;
  kestro::testing::FakeKestro fake;
  kestro::testing::UserDatabase db;
  std::optional<kestro::extension::testing::ExtensionProcess> process;
  std::optional<kestro::platform::fileprovider::HostClient> client;
  std::string hash;
  std::string error;

  World() {
    hash = kestro::bench::serve_big_file(fake, kFileSize, kToken);
    kestro::bench::open_signed_in_user(db, kToken);
    sql(db.connection(),
        "INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, "
        "created, modified, size, hash, hash_algo, mimetype, mimecategory, restricted, dmca, "
        "locked, node_type) VALUES ('big', 'w1', '2026-01-01T00:00:00+00:00', 'big.bin', 'w1', "
        "'1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', ?, ?, 'sha256', "
        "'application/octet-stream', 'application', 0, 0, 0, 'file')",
        {kestro::db::BindValue(static_cast<std::int64_t>(kFileSize)), text(hash)});
    std::filesystem::create_directories(home.path() / "tmp");
    process.emplace(KESTRO_FILE_PROVIDER_EXECUTABLE, home.path() / "extension",
                    std::vector<std::string>{"KESTRO_API_BASE_URL=" + fake.base_url(),
                                             "TMPDIR=" + (home.path() / "tmp").string()});
    error = kestro::bench::start_and_connect(*process, client);
  }

  // One fetch through the extension; the seconds it took (the cached copy removed first).
  std::optional<std::string> extension(double& seconds) {
    kestro::json::Value args = kestro::json::Value::object();
    args.add("identifier", "wsfile:big");
    const Clock::time_point start = Clock::now();
    auto fetched = client->call("fetch_contents", std::move(args));
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!fetched) return fetched.error().message();
    const std::filesystem::path path = fetched->find("path")->as_string();
    std::error_code ignored;
    if (std::filesystem::file_size(path, ignored) != kFileSize) return "the file is incomplete";
    std::filesystem::remove(path, ignored);
    fake.clear_requests();
    return std::nullopt;
  }

  // The same 64 ranges with libcurl, appended to one file and synced at the end.
  std::optional<std::string> curl(double& seconds) {
    auto failure =
        kestro::bench::curl_ranged_download(fake.url("v1.0/workspace/w1/storage/big/read"), kToken,
                                            kFileSize, kChunk, home.path() / "curl.bin", seconds);
    fake.clear_requests();
    return failure;
  }
};

void BM_Download256MiB(benchmark::State& state) {
  World world;
  if (!world.error.empty()) return state.SkipWithError(world.error.c_str());
  // One untimed run of each first: the process's HTTP client, its connection and the database
  // pool are made once, not per download.
  double warm_up = 0;
  if (auto failed = world.extension(warm_up)) return state.SkipWithError(failed->c_str());
  if (auto failed = world.curl(warm_up)) return state.SkipWithError(failed->c_str());
  double extension_total = 0;
  double curl_total = 0;
  double extension_best = 1e9;
  double curl_best = 1e9;
  bool extension_first = true;
  std::vector<double> pair_ratios;  // each pair's extension speed over curl's
  for (auto _ : state) {
    double extension = 0;
    double curl = 0;
    // Alternating which goes first spreads the machine's other load over both sides.
    if (extension_first) {
      if (auto failed = world.extension(extension)) return state.SkipWithError(failed->c_str());
      if (auto failed = world.curl(curl)) return state.SkipWithError(failed->c_str());
    } else {
      if (auto failed = world.curl(curl)) return state.SkipWithError(failed->c_str());
      if (auto failed = world.extension(extension)) return state.SkipWithError(failed->c_str());
    }
    extension_first = !extension_first;
    extension_total += extension;
    curl_total += curl;
    extension_best = std::min(extension_best, extension);
    curl_best = std::min(curl_best, curl);
    pair_ratios.push_back(curl / extension);
    state.SetIterationTime(extension);
  }
  const double file_mib = static_cast<double>(kFileSize) / (1024.0 * 1024.0);
  const double mib = file_mib * static_cast<double>(state.iterations());
  const double extension_rate = mib / extension_total;
  const double curl_rate = mib / curl_total;
  state.counters["extension_MiB_s"] = extension_rate;
  state.counters["curl_MiB_s"] = curl_rate;
  state.counters["ratio_pct"] = 100.0 * extension_rate / curl_rate;
  state.counters["best_ratio_pct"] = 100.0 * curl_best / extension_best;
  std::sort(pair_ratios.begin(), pair_ratios.end());
  const std::size_t pairs = pair_ratios.size();
  const double median_ratio =
      pairs == 0 ? 0
                 : (pairs % 2 == 1 ? pair_ratios[pairs / 2]
                                   : (pair_ratios[pairs / 2 - 1] + pair_ratios[pairs / 2]) / 2);
  state.counters["median_pair_ratio_pct"] = 100.0 * median_ratio;
  std::printf(
      "download 256 MiB: extension %.1f MiB/s, curl %.1f MiB/s, ratio %.1f%%; median of the %zu "
      "pairs' ratios %.1f%% (aim >= 90%%); best runs: extension %.1f MiB/s, curl %.1f MiB/s, "
      "ratio %.1f%%\n",
      extension_rate, curl_rate, 100.0 * extension_rate / curl_rate, pairs, 100.0 * median_ratio,
      file_mib / extension_best, file_mib / curl_best, 100.0 * curl_best / extension_best);
  kestro::bench::report_aim(
      {"download of 256 MiB through the extension",
       kestro::bench::format("%.1f MiB/s, median of %zu paired ratios %.1f%%", extension_rate,
                             pairs, 100.0 * median_ratio),
       kestro::bench::format("libcurl of the same ranges %.1f MiB/s", curl_rate), ">= 90% of curl",
       median_ratio >= 0.9});
}
BENCHMARK(BM_Download256MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

}  // namespace
