// Reads through the mount that wait for a download, against a fake service that sends the
// contents slowly or not at all: a reader killed or interrupted mid-download ends at once, the
// download stops (the service sees its connection closed) and leaves no file behind; readers of
// one file share its download; a short read at a large file's start fetches only its start; the
// downloaded copies are bounded by the cache size and go with the process.
//
// The open of a large file with no copy fetches only its first bytes (`kStartBytes`, one ranged
// request); the first read past them fetches the whole file, and each read waits only for its
// own bytes of it (the download goes in ranges of 4 MiB).
//
// The machines that run the tests have /dev/fuse and run as root; without /dev/fuse the tests
// are skipped with a message.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "extension/end_to_end/mount_fixture.h"
#include "platform/fileprovider/mount/limits.h"
#include "support/files/pattern_bytes.h"

namespace kestro::extension::testing {
namespace {

namespace fs = std::filesystem;
using kestro::testing::ScriptedAnswer;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using Clock = std::chrono::steady_clock;

constexpr const char* kReadRoute = "/v1.0/workspace/{container_id}/storage/{node_id}/read";
// Far below the time the slow answers below take to end on their own (more than a minute): a
// reader or a download that ended within it was ended, not finished.
constexpr auto kAtOnce = 10s;

class MountReads : public MountEndToEnd {
 protected:
  // A file of the service's at the top of the Engineering workspace, with bytes that differ
  // from place to place.
  std::string service_file(const std::string& id, const std::string& name, std::size_t size) {
    FakeNode node;
    node.id = id;
    node.container_id = "w1";
    node.name = name;
    node.contents = kestro::testing::pattern_bytes(size);
    kestro::testing::add_fake_node(fake_.account(), node);
    return node.contents;
  }
  // The extension's temporary folder (the process's own here: the system offers none).
  fs::path downloads() const { return home_ / "tmp"; }
  // The downloaded copies and partial files in the extension's temporary folder.
  std::vector<std::string> downloaded() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(downloads(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("wsfile_") || name.starts_with("shfile_") || name.ends_with(".part"))
        out.push_back(name);
    }
    return out;
  }
  // Those of the file `id` alone.
  std::vector<std::string> downloaded_of(const std::string& id) const {
    std::vector<std::string> out;
    for (std::string& name : downloaded())
      if (name.starts_with("wsfile_" + id + "_")) out.push_back(std::move(name));
    return out;
  }
  bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = kAtOnce) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // `cat <file>` with its output in `out`, not waited for.
  pid_t start_cat(const fs::path& file, const fs::path& out) {
    fs::create_directories(out.parent_path());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = "cat";
    std::string path = file.string();
    char* argv[] = {program.data(), path.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  // Waits until the program is in the system call `number` (the mount holds it there).
  bool wait_in_call(pid_t pid, long number) {
    const std::string call = std::to_string(number) + " ";
    const std::string file = "/proc/" + std::to_string(pid) + "/syscall";
    const bool in_call = eventually([&] { return read_file(file).starts_with(call); });
    std::this_thread::sleep_for(300ms);  // from the system call to the mount's request
    return in_call;
  }
  // ... in its open() of the file, or in a read() of it.
  bool wait_in_open(pid_t pid) { return wait_in_call(pid, SYS_openat); }
  bool wait_in_read(pid_t pid) { return wait_in_call(pid, SYS_read); }
  // The exit status (128 + the signal) once the program ended, waiting at most `limit`; -1 when
  // it still runs then.
  int wait_ended(pid_t pid, std::chrono::seconds limit = kAtOnce) {
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Ends a reader a failed test left behind: the extension's stop answers its open.
  void end_leftover(pid_t pid) {
    ::kill(pid, SIGKILL);
    if (wait_ended(pid, 1s) < 0) {
      process_->stop();
      wait_ended(pid, 60s);
    }
  }
  // The downloads the extension logged as cancelled.
  std::size_t cancellations() const {
    const std::string log = process_->log_text();
    const std::string line = "the download was cancelled";
    std::size_t count = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
      ++count;
    return count;
  }
  std::size_t reads_of(const std::string& id) const { return requests_naming("/" + id + "/read"); }
};

TEST_F(MountReads, AReaderKilledMidDownloadEndsAtOnceAndTheDownloadStopsWithNothingLeft) {
  const std::size_t size = 12 * 1024 * 1024;  // three ranges of 4 MiB
  struct Case {
    int signal;
    const char* id;
  };
  const std::vector<Case> cases = {{SIGTERM, "bigterm"}, {SIGKILL, "bigkill"}};
  std::vector<std::string> contents;
  for (const Case& c : cases)
    contents.push_back(service_file(c.id, std::string(c.id) + ".bin", size));
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    const std::string name = std::string(c.id) + ".bin";
    // The first bytes in a moment; the whole file's first range in about four seconds; its
    // second at 16 KiB every 200 ms, which would take nearly a minute.
    fake_.script("GET", kReadRoute, ScriptedAnswer::slow_route(64 * 1024, 20ms));
    fake_.script("GET", kReadRoute, ScriptedAnswer::slow_route(64 * 1024, 60ms));
    fake_.script("GET", kReadRoute, ScriptedAnswer::slow_route(16 * 1024, 200ms));
    const std::size_t abandoned = fake_.abandoned_answers();
    const pid_t reader = start_cat(at("Acme/Engineering/" + name), home_ / "runs" / "killed");
    // Past its open: it waits in a read past the first bytes, for the whole file's first range.
    ASSERT_TRUE(eventually([&] { return reads_of(c.id) == 2; })) << process_->log_text();
    ASSERT_TRUE(wait_in_read(reader));
    ::kill(reader, c.signal);
    const int status = wait_ended(reader);
    if (status < 0) end_leftover(reader);
    EXPECT_EQ(status, 128 + c.signal) << "the reader did not end at once";
    // The kernel's read-ahead of the reader, which no signal ends, is answered once the first
    // range is there; then its release cancels the download as its second range begins: that
    // range's answer is given up, or, when the release came first, never asked for.
    EXPECT_TRUE(eventually([&] { return cancellations() == i + 1; }, kAtOnce + 5s))
        << process_->log_text();
    EXPECT_TRUE(reads_of(c.id) == 2 || fake_.wait_for_abandoned(abandoned + 1, 2s) ||
                process_->log_text().find("Chunk 1/3 download failed: the download was "
                                          "cancelled") != std::string::npos)
        << "the service's answer went on\n"
        << process_->log_text();
    // Nothing of the download is left (the first bytes' copy stays for a later look).
    EXPECT_TRUE(eventually([&] {
      for (const std::string& file : downloaded_of(c.id))
        if (!file.ends_with(".range")) return false;
      return true;
    })) << ::testing::PrintToString(downloaded());
    EXPECT_LE(reads_of(c.id), 3u) << "the download went on with another range";
    // The next reader downloads the file again, whole and in order.
    EXPECT_EQ(read_file(at("Acme/Engineering/" + name)), contents[i]);
  }
}

// A no-op: the signal only interrupts the system call it comes in (no SA_RESTART).
void on_signal(int) {}

TEST_F(MountReads, AReadWaitingOnAHangingServiceEndsWhenItsProgramIsInterrupted) {
  service_file("hung", "hung.bin", 5 * 1024 * 1024);
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  fake_.script("GET", kReadRoute, ScriptedAnswer::hold().repeat(2));
  const std::string path = at("Acme/Engineering/hung.bin").string();

  // A signal caught by the program: its open() fails with EINTR.
  struct sigaction action {};
  action.sa_handler = &on_signal;
  sigemptyset(&action.sa_mask);
  struct sigaction earlier {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &earlier), 0);
  std::promise<pthread_t> started;
  auto opened = std::async(std::launch::async, [&] {
    started.set_value(::pthread_self());
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int error = errno;
    if (fd >= 0) ::close(fd);
    return fd >= 0 ? 0 : error;
  });
  const pthread_t opener = started.get_future().get();
  ASSERT_TRUE(fake_.wait_for_held(1)) << process_->log_text();
  ::pthread_kill(opener, SIGUSR1);
  if (opened.wait_for(kAtOnce) != std::future_status::ready) {
    process_->stop();  // answers the open, so that the test ends
    FAIL() << "the open did not end at once";
  }
  EXPECT_EQ(opened.get(), EINTR);
  ::sigaction(SIGUSR1, &earlier, nullptr);

  // SIGTERM of a reader that the hanging service holds.
  const pid_t reader = start_cat(path, home_ / "runs" / "terminated");
  ASSERT_TRUE(fake_.wait_for_held(2)) << process_->log_text();
  ASSERT_TRUE(wait_in_open(reader));
  ::kill(reader, SIGTERM);
  const int status = wait_ended(reader);
  if (status < 0) end_leftover(reader);
  EXPECT_EQ(status, 128 + SIGTERM) << "the reader did not end at once";
  EXPECT_TRUE(eventually([&] { return downloaded_of("hung").empty(); }))
      << ::testing::PrintToString(downloaded());
  // One for the interrupted open, one for the reader ended.
  EXPECT_TRUE(eventually([&] { return cancellations() == 2; })) << process_->log_text();
  fake_.release_hangs();
}

TEST_F(MountReads, TwoReadersShareOneDownloadAndTheOneLeftGetsTheWholeFile) {
  const std::string contents = service_file("shared", "shared.bin", 8 * 1024 * 1024);
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  // The file's first bytes in a moment, the whole file's first range slowly (about 5 s), its
  // second at once.
  fake_.script("GET", kReadRoute, ScriptedAnswer::slow_route(64 * 1024, 80ms).repeat(2));
  const pid_t killed = start_cat(at("Acme/Engineering/shared.bin"), home_ / "runs" / "first");
  ASSERT_TRUE(eventually([&] { return reads_of("shared") == 2; })) << process_->log_text();
  const fs::path kept_out = home_ / "runs" / "second";
  const pid_t kept = start_cat(at("Acme/Engineering/shared.bin"), kept_out);
  // Its open had the first bytes kept: it waits in a read past them.
  ASSERT_TRUE(wait_in_read(kept));
  ::kill(killed, SIGKILL);
  const int status = wait_ended(killed);
  if (status < 0) end_leftover(killed);
  EXPECT_EQ(status, 128 + SIGKILL) << "the killed reader did not end at once";
  const int kept_status = wait_ended(kept, 120s);
  EXPECT_EQ(kept_status, 0) << process_->log_text();
  EXPECT_TRUE(read_file(kept_out) == contents) << "the reader left did not get the whole file";
  // The first bytes once and one download: its two ranges, none sent again, and no answer
  // given up.
  EXPECT_EQ(reads_of("shared"), 3u);
  EXPECT_EQ(fake_.abandoned_answers(), 0u);
}

TEST_F(MountReads, AShortReadAtALargeFilesStartFetchesOnlyItsStart) {
  const std::size_t size = 12 * 1024 * 1024;  // three ranges of 4 MiB
  const std::string contents = service_file("sniffed", "sniffed", size);
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  const auto read_ranges = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : fake_.requests())
      if (r.path.ends_with("/sniffed/read"))
        out.emplace_back(r.query_value("start").value_or(""), r.query_value("length").value_or(""));
    return out;
  };
  const auto start_of = [&](std::size_t n) { return contents.substr(0, n); };
  const fs::path file = at("Acme/Engineering/sniffed");

  // A look at the start (as a file manager sniffs a type without a name's hint): one request
  // of the first bytes, and no copy of the whole file.
  {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string head(4096, '\0');
    EXPECT_EQ(::read(fd, head.data(), head.size()), 4096);
    EXPECT_TRUE(head == start_of(4096));
    ::close(fd);
  }
  const std::string start_length = std::to_string(platform::fileprovider::mount::kStartBytes);
  using Range = std::pair<std::string, std::string>;
  EXPECT_THAT(read_ranges(), ::testing::ElementsAre(Range{"0", start_length}));
  for (const auto& entry : fs::directory_iterator(downloads())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_LE(entry.file_size(), platform::fileprovider::mount::kStartBytes)
        << entry.path().filename();
  }
  // A second look reuses the first bytes.
  {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string head(4096, '\0');
    EXPECT_EQ(::pread(fd, head.data(), head.size(), 0), 4096);
    EXPECT_TRUE(head == start_of(4096));
    // A read past them fetches the whole file (its three ranges), which serves the rest.
    std::string middle(4096, '\0');
    EXPECT_EQ(::pread(fd, middle.data(), middle.size(), 8 * 1024 * 1024), 4096);
    EXPECT_TRUE(middle == contents.substr(8 * 1024 * 1024, 4096));
    ::close(fd);
  }
  EXPECT_EQ(read_ranges().size(), 4u);
  EXPECT_TRUE(read_file(file) == contents);
  EXPECT_EQ(read_ranges().size(), 4u) << "the whole copy was fetched again";
  // A look at a file's start is no transfer of the file.
  EXPECT_EQ(kestro::testing::value(db_.connection(),
                                   "SELECT count(*) FROM transfer_history WHERE file_name = "
                                   "'sniffed'"),
            "1");
}

TEST_F(MountReads, DownloadedCopiesAreBoundedByTheCacheSizeAndGoWithTheProcess) {
  const std::size_t mib = 1024 * 1024;
  std::vector<std::string> contents;
  for (const char* id : {"ca", "cb", "cc"})
    contents.push_back(service_file(id, id + std::string(".bin"), mib));
  // What an earlier run left: its copies go at the start, the folder's other files stay.
  fs::create_directories(downloads() / "uploads");
  std::ofstream(downloads() / "wsfile_old_1234.bin") << "an earlier copy";
  std::ofstream(downloads() / "wsfile_old_1234.77-0.part") << "an earlier partial file";
  std::ofstream(downloads() / "uploads" / "staged") << "staged upload";
  std::ofstream(downloads() / "other.txt") << "not a download";
  // 2.5 MiB: two of the three copies.
  ASSERT_NO_FATAL_FAILURE(start_mounted({"KESTRO_MOUNT_CACHE_SIZE=2560K"}));
  EXPECT_THAT(downloaded(), IsEmpty());
  EXPECT_TRUE(fs::exists(downloads() / "uploads" / "staged"));
  EXPECT_TRUE(fs::exists(downloads() / "other.txt"));

  const auto copy_of = [](const std::string& id) { return "wsfile_" + id + "_"; };
  const auto copies = [&] {
    std::vector<std::string> ids;
    for (const std::string& name : downloaded())
      for (const char* id : {"ca", "cb", "cc"})
        if (name.starts_with(copy_of(id))) ids.emplace_back(id);
    return ids;
  };
  const auto read = [&](const char* id) {
    return read_file(at(std::string("Acme/Engineering/") + id + ".bin"));
  };

  // ca, read whole, stays open while cb and cc are read: cb, the least recently used copy no
  // file holds, goes.
  const int held = ::open(at("Acme/Engineering/ca.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0) << std::strerror(errno);
  std::string through_held(mib, '\0');
  EXPECT_EQ(::pread(held, through_held.data(), mib, 0), static_cast<ssize_t>(mib));
  EXPECT_TRUE(through_held == contents[0]);
  EXPECT_EQ(read("cb"), contents[1]);
  EXPECT_EQ(read("cc"), contents[2]);
  // A file's release reaches the mount a moment after its close.
  EXPECT_TRUE(eventually([&] { return copies().size() == 2; }));
  EXPECT_THAT(copies(), UnorderedElementsAreArray({"ca", "cc"}));
  through_held.assign(mib, '\0');
  EXPECT_EQ(::pread(held, through_held.data(), mib, 0), static_cast<ssize_t>(mib));
  EXPECT_TRUE(through_held == contents[0]);
  ::close(held);
  std::this_thread::sleep_for(300ms);  // its release reaches the mount

  // cb again, once the kernel has let its pages go, is downloaded again (its first bytes, then
  // the whole file); now ca, closed and the oldest, goes.
  EXPECT_EQ(reads_of("cb"), 2u);
  {
    const int fd = ::open(at("Acme/Engineering/cb.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
  }
  EXPECT_EQ(read("cb"), contents[1]);
  EXPECT_EQ(reads_of("cb"), 4u);
  EXPECT_TRUE(eventually([&] { return copies().size() == 2; }));
  EXPECT_THAT(copies(), UnorderedElementsAreArray({"cb", "cc"}));
  // A copy kept is read without a download.
  EXPECT_EQ(read("cc"), contents[2]);
  EXPECT_EQ(reads_of("cc"), 2u);

  // Nothing downloaded is left once the process stopped.
  EXPECT_EQ(process_->stop(), 0);
  EXPECT_THAT(downloaded(), IsEmpty());
  EXPECT_TRUE(fs::exists(downloads() / "uploads" / "staged"));
}

}  // namespace
}  // namespace kestro::extension::testing
