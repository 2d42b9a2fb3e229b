// A 256 MiB upload through the upload pipeline against the fake service over loopback, next to
// libcurl sending the same 64 chunks (each read from the staged file and hashed, as the
// pipeline must) to the same server in the same run. Each iteration is one pair of runs, the
// two sides in turn first (the pipeline first in even iterations, libcurl first in odd ones),
// so that neither always meets a warmer page cache or a quieter machine; the figure is the
// median of the pairs' ratios. Also reported: the pipeline's whole-job throughput (hashing,
// session, chunks, completion), and memory.
//
// Memory: the fake service keeps what it receives (each chunk twice, in its request log and in
// the upload session, and the whole file once more as the node made at completion, joined from
// the chunks), so the benchmark's own process peaks far above what the pipeline needs;
// `process_peak_rss` is that whole figure. The pipeline's own peak is measured in a child
// process (support/upload_child.h) that uploads to the fake of this process: its peak above
// the ready child, for a 64 MiB and a 256 MiB file (aim: a few chunks, the same at both
// sizes). The fake forgets everything after each upload.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash/sha256.h"
#include "db/sql/run.h"
#include "kestro/api/upload/upload_calls.h"
#include "support/aims.h"
#include "support/app_fixture/app_fixture.h"
#include "support/fake_kestro/routes/upload_routes.h"
#include "support/peak_memory.h"
#include "support/sql_reading/sql_reading.h"
#include "support/sql_reading/user_database.h"
#include "support/upload_child.h"
#include "upload/file_io.h"
#include "upload/processor_handle.h"
#include "upload/steps.h"

namespace kestro::bench {
namespace {

constexpr std::size_t kFileSize = 256u * 1024 * 1024;
constexpr std::size_t kSmallFileSize = 64u * 1024 * 1024;
constexpr std::size_t kChunk = 4u * 1024 * 1024;
using Clock = std::chrono::steady_clock;

class UploadWorld : public testing::AppFixture {
 public:
  UploadWorld() {
    testing::install_upload_routes(fake_);
    database_.open(home_ / "user" / "sync_v1.db");
    if (HasFatalFailure()) {
      error_ = "the user database did not open";
      return;
    }
    state_->set_db_pool(database_.pool());
    state_->replace_auth_if_unchanged(std::nullopt, sign_in());
    std::filesystem::create_directories(staging_);
    write_patterned(master_, kFileSize);
    write_patterned(small_master_, kSmallFileSize);
    processor_.emplace(upload::UploadProcessor{app()});
    processor_->staging_folders = {staging_};
  }
  ~UploadWorld() override { finish(); }

  const std::string& error() const { return error_; }
  const std::filesystem::path& master() const { return master_; }
  const std::filesystem::path& small_master() const { return small_master_; }

  // The pipeline's own peak for `file`, in a child process that uploads it to this fake.
  std::optional<std::string> child_peak(const std::filesystem::path& file, ChildPeaks& peaks) {
    const std::filesystem::path folder = home_ / ("child-" + std::to_string(++children_));
    std::optional<std::string> failed =
        upload_in_child(fake_.base_url(), std::string(testing::kAccessToken), file, folder, peaks);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    forget();
    return failed;
  }

  // One upload of the file through the pipeline; the seconds of the chunk phase and of the job.
  std::optional<std::string> pipeline(double& chunk_seconds, double& job_seconds) {
    const std::filesystem::path staged = staging_ / "big.bin";
    std::filesystem::remove(staged);
    std::filesystem::create_hard_link(master_, staged);  // the cleanup removes only the link
    testing::sql(database_.connection(),
                 "INSERT INTO upload_jobs (file_name, temp_file_path, target_json, state_json, "
                 "created_at, updated_at) VALUES ('big.bin', ?, "
                 "'{\"AddToWorkspace\":{\"workspace_id\":\"ws1\",\"parent_folder_id\":\"root\"}}', "
                 "'\"Hashing\"', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
                 {testing::text(staged.string())});
    const std::string id =
        testing::value(database_.connection(), "SELECT MAX(id) FROM upload_jobs");
    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> chunks_start;
    std::optional<Clock::time_point> chunks_end;
    for (int visits = 0; visits < 100; ++visits) {
      auto row = database_.connection().query_first("SELECT * FROM upload_jobs WHERE id = " + id,
                                                    {}, false);
      if (!row) return row.error().chain();
      if (!*row) break;
      auto job = db::decode_upload_job_row(**row);
      if (!job) return job.error().chain();
      const bool uploading = job->state_json.find("Uploading") != std::string::npos;
      if (uploading && !chunks_start) chunks_start = Clock::now();
      if (!uploading && chunks_start && !chunks_end) chunks_end = Clock::now();
      if (job->status_category != "active") return "the job ended in " + job->state_json;
      if (Status visited = upload::upload_job(*processor_, *job); !visited) {
        return visited.error().chain();
      }
    }
    const Clock::time_point end = Clock::now();
    if (!chunks_start || !chunks_end) return std::string("the job never sent its chunks");
    chunk_seconds = std::chrono::duration<double>(*chunks_end - *chunks_start).count();
    job_seconds = std::chrono::duration<double>(end - start).count();
    forget();
    return std::nullopt;
  }

  // The same chunks sent with libcurl to a session opened for them; the seconds it took.
  std::optional<std::string> curl(double& seconds) {
    auto file = upload::StagedFile::open(master_.string(), "Failed to open the file");
    if (!file) return file.error().chain();
    auto whole = file->sha256_hex(65536);
    if (!whole) return whole.error().chain();
    const std::string hash = *whole;
    auto session = api::create_upload_with_destination(
        app().api(), testing::kAccessToken, kFileSize, "curl.bin", hash, "sha256", "ws1", "root");
    if (!session) return session.error().chain();
    const std::string url = fake_.url("v1.0/upload/" + session->id + "/chunk/");
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "accept: application/json");
    headers = curl_slist_append(
        headers, ("authorization: Bearer " + std::string(testing::kAccessToken)).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    std::string answer;
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
          static_cast<std::string*>(out)->append(data, size * n);
          return size * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    std::optional<std::string> failure;
    const int fd = ::open(master_.c_str(), O_RDONLY | O_CLOEXEC);
    const Clock::time_point start = Clock::now();
    for (std::size_t order = 1; order <= kFileSize / kChunk && !failure; ++order) {
      std::string chunk(kChunk, '\0');
      const ssize_t n = ::pread(fd, chunk.data(), kChunk, static_cast<off_t>((order - 1) * kChunk));
      if (n != static_cast<ssize_t>(kChunk)) {
        failure = "short read";
        break;
      }
      const std::string chunk_hash = hash::Sha256::of(chunk);
      curl_mime* mime = curl_mime_init(curl);
      const auto text = [&](const char* name, const std::string& value) {
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, name);
        curl_mime_data(part, value.data(), value.size());
      };
      text("size", std::to_string(kChunk));
      text("hash", chunk_hash);
      text("hash_algo", "sha256");
      text("order", std::to_string(order));
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, "chunk");
      curl_mime_data(part, chunk.data(), chunk.size());
      curl_mime_filename(part, "chunk");
      curl_mime_type(part, "application/octet-stream");
      curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
      answer.clear();
      const CURLcode code = curl_easy_perform(curl);
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      curl_mime_free(mime);
      if (code != CURLE_OK || status != 200 ||
          answer.find("\"result\":true") == std::string::npos) {
        failure = "curl chunk failed: " + answer;
      }
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    forget();
    return failure;
  }

 private:
  void TestBody() override {}

  // The fake keeps every request, chunk and file: dropped between runs.
  void forget() {
    fake_.clear_requests();
    fake_.account().update([](testing::AccountData& d) {
      d.uploads.clear();
      d.nodes.clear();
    });
    log_.clear();
  }

  static void write_patterned(const std::filesystem::path& file, std::size_t size) {
    std::string block(1024 * 1024, '\0');
    std::uint32_t x = 2463534242u;
    std::ofstream out(file, std::ios::binary);
    for (std::size_t mib = 0; mib < size / block.size(); ++mib) {
      for (char& c : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  std::string error_;
  int children_ = 0;
  testing::UserDatabase database_;
  std::filesystem::path staging_ = home_ / "uploads";
  std::filesystem::path master_ = home_ / "master.bin";
  std::filesystem::path small_master_ = home_ / "small.bin";
  std::optional<upload::UploadProcessor> processor_;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_Upload256MiB(benchmark::State& state) {
  UploadWorld world;
  if (!world.error().empty()) return state.SkipWithError(world.error().c_str());
  const double mib = static_cast<double>(kFileSize) / (1024.0 * 1024.0);
  std::vector<double> ratios;
  std::vector<double> pipeline_rates;
  std::vector<double> curl_rates;
  double pipeline_jobs = 0;
  for (auto _ : state) {
    double chunks = 0;
    double job = 0;
    double curl = 0;
    const bool pipeline_first = ratios.size() % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == pipeline_first) {
        if (auto failed = world.pipeline(chunks, job)) return state.SkipWithError(failed->c_str());
      } else {
        if (auto failed = world.curl(curl)) return state.SkipWithError(failed->c_str());
      }
    }
    pipeline_rates.push_back(mib / chunks);
    curl_rates.push_back(mib / curl);
    ratios.push_back(curl / chunks);
    pipeline_jobs += job;
    state.SetIterationTime(chunks);
  }
  ChildPeaks small_peak;
  ChildPeaks large_peak;
  if (auto failed = world.child_peak(world.small_master(), small_peak)) {
    return state.SkipWithError(failed->c_str());
  }
  if (auto failed = world.child_peak(world.master(), large_peak)) {
    return state.SkipWithError(failed->c_str());
  }
  const double ratio = median(ratios);
  state.counters["pipeline_chunks_MiB_s"] = median(pipeline_rates);
  state.counters["curl_chunks_MiB_s"] = median(curl_rates);
  state.counters["median_ratio_pct"] = 100.0 * ratio;
  state.counters["pipeline_job_MiB_s"] =
      mib * static_cast<double>(state.iterations()) / pipeline_jobs;
  const auto bytes = [](std::uint64_t value) {
    return benchmark::Counter(static_cast<double>(value), benchmark::Counter::kDefaults,
                              benchmark::Counter::kIs1024);
  };
  state.counters["pipeline_peak_64MiB"] = bytes(small_peak.above_ready);
  state.counters["pipeline_peak_256MiB"] = bytes(large_peak.above_ready);
  state.counters["process_peak_rss"] = bytes(peak_resident_bytes());
  std::printf(
      "upload 256 MiB: pipeline %.1f MiB/s, curl %.1f MiB/s, median ratio of %zu pairs %.1f%% "
      "(aim >= 90%%); the pipeline's own peak above ready %.1f MiB at 64 MiB, %.1f MiB at "
      "256 MiB (aim: a few 4 MiB chunks at both)\n",
      median(pipeline_rates), median(curl_rates), ratios.size(), 100.0 * ratio,
      static_cast<double>(small_peak.above_ready) / (1024.0 * 1024.0),
      static_cast<double>(large_peak.above_ready) / (1024.0 * 1024.0));
  report_aim({"upload of 256 MiB, chunk phase",
              format("%.1f MiB/s, median of %zu paired ratios %.1f%%", median(pipeline_rates),
                     ratios.size(), 100.0 * ratio),
              format("libcurl of the same chunks %.1f MiB/s", median(curl_rates)), ">= 90% of curl",
              ratio >= 0.9});
  // A few chunks: at most four 4 MiB chunks, at either size.
  const double small_mib = static_cast<double>(small_peak.above_ready) / (1024.0 * 1024.0);
  const double large_mib = static_cast<double>(large_peak.above_ready) / (1024.0 * 1024.0);
  report_aim({"the upload pipeline's own peak above ready",
              format("%.1f MiB at 256 MiB", large_mib), format("%.1f MiB at 64 MiB", small_mib),
              "a few 4 MiB chunks (<= 16 MiB) at both", std::max(small_mib, large_mib) <= 16});
}
BENCHMARK(BM_Upload256MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
}  // namespace kestro::bench

// The benchmark's own main, so that the binary can also be the child that measures memory.
int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == kestro::bench::kUploadChildFlag) {
    return kestro::bench::run_upload_child(argc - 2, argv + 2);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
