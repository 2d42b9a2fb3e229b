// A 256 MiB upload through the upload pipeline against the fake service over loopback, next to
// libcurl sending the same 64 chunks (each read from the staged file and hashed, as the
// pipeline must) to the same server in the same run. Reports both throughputs of the chunk
// phase and their ratio, and the pipeline's whole-job throughput (hashing, session, chunks,
// completion). The fake keeps what it receives, so each iteration forgets it afterwards.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "db/sql/run.h"
#include "kestro/api/upload/upload_calls.h"
#include "support/app_fixture/app_fixture.h"
#include "support/fake_kestro/routes/upload_routes.h"
#include "support/peak_memory.h"
#include "support/sql_reading/sql_reading.h"
#include "support/sql_reading/user_database.h"
#include "upload/file_io.h"
#include "upload/processor_handle.h"
#include "upload/sha256.h"
#include "upload/steps.h"

namespace kestro::bench {
namespace {

constexpr std::size_t kFileSize = 256u * 1024 * 1024;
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
    std::string block(1024 * 1024, '\0');
    std::uint32_t x = 2463534242u;
    std::ofstream out(master_, std::ios::binary);
    for (std::size_t mib = 0; mib < kFileSize / block.size(); ++mib) {
      for (char& c : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    processor_.emplace(upload::UploadProcessor{app()});
    processor_->staging_folders = {staging_};
  }
  ~UploadWorld() override { finish(); }

  const std::string& error() const { return error_; }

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
    const std::string id = testing::value(database_.connection(), "SELECT MAX(id) FROM upload_jobs");
    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> chunks_start;
    std::optional<Clock::time_point> chunks_end;
    for (int visits = 0; visits < 100; ++visits) {
      auto row = database_.connection().query_first(
          "SELECT * FROM upload_jobs WHERE id = " + id, {}, false);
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
    auto session = api::create_upload_with_destination(app().api(), testing::kAccessToken,
                                                       kFileSize, "curl.bin", hash, "sha256",
                                                       "ws1", "root");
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
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                     +[](char* data, size_t size, size_t n, void* out) {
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
      const std::string chunk_hash = upload::Sha256::of(chunk);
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
      if (code != CURLE_OK || status != 200 || answer.find("\"result\":true") == std::string::npos) {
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

  std::string error_;
  testing::UserDatabase database_;
  std::filesystem::path staging_ = home_ / "uploads";
  std::filesystem::path master_ = home_ / "master.bin";
  std::optional<upload::UploadProcessor> processor_;
};

void BM_Upload256MiB(benchmark::State& state) {
  UploadWorld world;
  if (!world.error().empty()) return state.SkipWithError(world.error().c_str());
  double pipeline_chunks = 0;
  double pipeline_jobs = 0;
  double curl_total = 0;
  for (auto _ : state) {
    double chunks = 0;
    double job = 0;
    double curl = 0;
    if (auto failed = world.pipeline(chunks, job)) return state.SkipWithError(failed->c_str());
    if (auto failed = world.curl(curl)) return state.SkipWithError(failed->c_str());
    pipeline_chunks += chunks;
    pipeline_jobs += job;
    curl_total += curl;
    state.SetIterationTime(chunks);
  }
  const double mib = static_cast<double>(kFileSize) / (1024.0 * 1024.0) *
                     static_cast<double>(state.iterations());
  const double pipeline_rate = mib / pipeline_chunks;
  const double curl_rate = mib / curl_total;
  state.counters["pipeline_chunks_MiB_s"] = pipeline_rate;
  state.counters["curl_chunks_MiB_s"] = curl_rate;
  state.counters["ratio_pct"] = 100.0 * pipeline_rate / curl_rate;
  state.counters["pipeline_job_MiB_s"] = mib / pipeline_jobs;
  state.counters["peak_rss"] =
      benchmark::Counter(static_cast<double>(peak_resident_bytes()), benchmark::Counter::kDefaults,
                         benchmark::Counter::kIs1024);
  std::printf("upload 256 MiB: pipeline %.1f MiB/s, curl %.1f MiB/s, ratio %.1f%% (aim >= 90%%)\n",
              pipeline_rate, curl_rate, 100.0 * pipeline_rate / curl_rate);
}
BENCHMARK(BM_Upload256MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
}  // namespace kestro::bench
