#include "platform/shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/shell/mock/mock_runtime.h"
#include "platform/shell/second_launch_relay.h"
#include "support/files/temp_dir.h"
#include "support/log_capture/log_capture.h"

namespace kestro::shell {
namespace {

struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<SecondLaunch> launches;
  void add(SecondLaunch launch) {
    std::lock_guard lock(mutex);
    launches.push_back(std::move(launch));
    cv.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return launches.size() >= n; });
  }
};

// Runs `acquire` in a forked process, optionally as another user; answers its exit status:
// 0 handed over, 1 became the primary, 2 failed, 4 failed to hand over to a running instance.
int launch_in_child(const std::filesystem::path& dir, std::vector<std::string> argv,
                    std::optional<uid_t> as_uid = std::nullopt) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (as_uid && ::setuid(*as_uid) != 0) ::_exit(3);
    auto result = SingleInstance::acquire(dir, SecondLaunch{std::move(argv), "/srv/work"}, {});
    if (!result) ::_exit(is_another_instance_running(result.error()) ? 4 : 2);
    ::_exit(std::holds_alternative<SingleInstance::HandedOver>(*result) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, ASecondProcessHandsOverItsArgumentsAndExits) {
  kestro::testing::TempDir tmp;
  const auto dir = tmp.path() / "run";
  Received received;
  auto first = SingleInstance::acquire(dir, SecondLaunch{{"first"}, "/"},
                                       [&](SecondLaunch l) { received.add(std::move(l)); });
  ASSERT_TRUE(first) << first.error().chain();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);

  EXPECT_EQ(launch_in_child(dir, {"/usr/bin/kestro-desktop", "kestro://callback?code=1"}), 0);
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.launches[0].argv,
            (std::vector<std::string>{"/usr/bin/kestro-desktop", "kestro://callback?code=1"}));
  EXPECT_EQ(received.launches[0].cwd, "/srv/work");
}

TEST(SingleInstance, AStaleSocketIsTakenOver) {
  kestro::testing::TempDir tmp;
  const auto dir = tmp.path() / "run";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // A socket bound and then abandoned, as a crashed process leaves it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir / "instance.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);

  EXPECT_EQ(launch_in_child(dir, {"x"}), 1);  // the child becomes the primary and ends
  Received received;
  auto first =
      SingleInstance::acquire(dir, {}, [&](SecondLaunch l) { received.add(std::move(l)); });
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
  EXPECT_EQ(launch_in_child(dir, {"y"}), 0);
  EXPECT_TRUE(received.wait_for(1));
}

TEST(SingleInstance, OnlyAPrivateFolderOfThisUserHoldsTheSocket) {
  kestro::testing::TempDir tmp;
  const auto dir = tmp.path() / "run";
  // Made private when missing.
  auto made = SingleInstance::acquire(dir, {}, {});
  ASSERT_TRUE(made) << made.error().chain();
  made->emplace<SingleInstance::HandedOver>();  // stops listening
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);

  // A folder others may enter or write, and a link in the folder's place, are refused.
  for (const mode_t mode : {0750, 0705, 0777}) {
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    auto refused = SingleInstance::acquire(dir, {}, {});
    ASSERT_FALSE(refused) << std::oct << mode;
    EXPECT_EQ(refused.error().message(), dir.string() + " is not a private folder of this user");
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  const auto link = tmp.path() / "link";
  std::filesystem::create_directory_symlink(dir, link);
  EXPECT_FALSE(SingleInstance::acquire(link, {}, {}));
  EXPECT_TRUE(SingleInstance::acquire(dir, {}, {}));
}

TEST(SingleInstance, ALaunchOfAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  kestro::testing::TempDir tmp;
  const auto dir = tmp.path() / "run";
  kestro::testing::LogCapture capture;
  Received received;
  auto first =
      SingleInstance::acquire(dir, {}, [&](SecondLaunch l) { received.add(std::move(l)); });
  ASSERT_TRUE(first);
  // Open the way to the socket so that only the peer check stands between.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "instance.sock").c_str(), 0777), 0);
  // The other user's launch refuses a folder and a listener that are not its own.
  EXPECT_EQ(launch_in_child(dir, {"evil"}, 65534), 2);
  // Its raw message is refused by the listener's peer check.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / "instance.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(4);
    const char message[] = R"({"argv":["evil"],"cwd":"/"})";
    (void)::send(fd, message, sizeof(message) - 1, MSG_NOSIGNAL);  // may meet a closed socket
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    ::_exit(::read(fd, &ack, 1) <= 0 ? 0 : 5);  // closed (or reset) without an answer
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(capture.wait_for(log::Level::Warn,
                               "kestro_desktop_lib::platform::shell::single_instance",
                               "Second launch of another user refused"));
  EXPECT_TRUE(received.launches.empty());
  // A folder open to others is refused as the socket's place.
  EXPECT_FALSE(SingleInstance::acquire(dir, {}, {}));
}

// A connection to the listener's socket that sends what a test tells it.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& dir) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / "instance.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void end() { ::shutdown(fd_, SHUT_WR); }
  // The listener's one-byte answer, or 'x' when it closed without one or none came.
  char answer() {
    char byte = 0;
    return ::recv(fd_, &byte, 1, 0) == 1 ? byte : 'x';
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(SingleInstance, ALaunchThatCannotHandOverFailsInsteadOfBecomingASecondInstance) {
  kestro::testing::TempDir tmp;
  const auto dir = tmp.path() / "run";
  Received received;
  auto first =
      SingleInstance::acquire(dir, {}, [&](SecondLaunch l) { received.add(std::move(l)); });
  ASSERT_TRUE(first) << first.error().chain();
  // Three arguments of 100 KB: more than one message holds.
  std::vector<std::string> argv = {"kestro-desktop"};
  for (int i = 0; i < 3; ++i) argv.push_back(std::string(100 * 1024, 'a'));
  EXPECT_EQ(launch_in_child(dir, argv), 4);
  auto in_process = SingleInstance::acquire(dir, SecondLaunch{argv, "/"}, {});
  ASSERT_FALSE(in_process);
  EXPECT_TRUE(is_another_instance_running(in_process.error()));
  EXPECT_NE(in_process.error().message().find("more than the running instance takes"),
            std::string::npos)
      << in_process.error().message();

  // A listener that refuses the message, or closes without an answer.
  first->emplace<SingleInstance::HandedOver>();
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers);
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / "instance.sock").string();
    ::unlink(path.c_str());
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(server, 4), 0);
    std::thread refusing([&] {
      const int conn = ::accept(server, nullptr, nullptr);
      char buffer[4096];
      while (::recv(conn, buffer, sizeof(buffer), 0) > 0) {
      }
      if (answers) (void)::send(conn, "0", 1, MSG_NOSIGNAL);
      ::close(conn);
    });
    EXPECT_EQ(launch_in_child(dir, {"kestro-desktop"}), 4);
    refusing.join();
    ::close(server);
  }
  EXPECT_TRUE(received.launches.empty());
}

// Connections that trickle, overflow or send nonsense are each refused on their own, while a
// real launch beside them is taken at once.
TEST(SingleInstance, EveryConnectionHasItsOwnDeadlineForTheWholeMessage) {
  kestro::testing::TempDir tmp;
  const auto dir = tmp.path() / "run";
  kestro::testing::LogCapture capture;
  Received received;
  auto first =
      SingleInstance::acquire(dir, {}, [&](SecondLaunch l) { received.add(std::move(l)); });
  ASSERT_TRUE(first) << first.error().chain();

  RawClient dripping(dir);
  RawClient overflowing(dir);
  RawClient nonsense(dir);
  ASSERT_TRUE(dripping.connected() && overflowing.connected() && nonsense.connected());
  dripping.send("{");
  std::atomic<bool> drip{true};
  std::thread dripper([&] {
    // A byte every half second: every single wait for a byte is short.
    while (drip.load()) {
      dripping.send(" ");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  overflowing.send(std::string(300 * 1024, ' '));
  nonsense.send("not a launch");
  nonsense.end();

  EXPECT_EQ(launch_in_child(dir, {"kestro-desktop", "real"}), 0);
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.launches[0].argv, (std::vector<std::string>{"kestro-desktop", "real"}));

  EXPECT_EQ(nonsense.answer(), '0');
  EXPECT_EQ(overflowing.answer(), '0');
  EXPECT_EQ(dripping.answer(), '0');  // well before the dripper would end
  drip.store(false);
  dripper.join();
  EXPECT_TRUE(capture.contains(log::Level::Warn,
                               "kestro_desktop_lib::platform::shell::single_instance",
                               "Second launch refused"));
  EXPECT_EQ(received.launches.size(), 1u);
}

TEST(SecondLaunchRelay,
     LaunchesReachTheSecondInstanceHandlerOnTheMainThreadAlsoBeforeTheAppExists) {
  kestro::testing::TempDir tmp;
  const auto dir = tmp.path() / "run";
  auto relay = std::make_shared<SecondLaunchRelay>();
  auto first = SingleInstance::acquire(dir, SecondLaunch{{"first"}, "/"},
                                       SecondLaunchRelay::handler_for(relay));
  ASSERT_TRUE(first) << first.error().chain();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
  // A link opened while the program is still starting.
  ASSERT_EQ(launch_in_child(dir, {"kestro-desktop", "kestro://callback?code=c&state=s"}), 0);

  auto runtime = std::make_shared<MockRuntime>();
  const auto main_thread = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::vector<std::string>> seen;
  std::vector<std::string> cwds;
  bool all_on_main = true;
  auto app =
      AppBuilder(runtime, PackageInfo{})
          .plugin(std::make_shared<SingleInstancePlugin>(relay))
          .second_instance([&](App&, const std::vector<std::string>& argv, const std::string& cwd) {
            std::lock_guard lock(mutex);
            seen.push_back(argv);
            cwds.push_back(cwd);
            all_on_main = all_on_main && std::this_thread::get_id() == main_thread;
          })
          .build({WindowConfig{}});
  ASSERT_TRUE(app);
  const auto drain_until = [&](std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      runtime->drain();
      {
        std::lock_guard lock(mutex);
        if (seen.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(drain_until(1));
  // A later launch goes straight to the running application.
  ASSERT_EQ(launch_in_child(dir, {"kestro-desktop"}), 0);
  ASSERT_TRUE(drain_until(2));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{
                      {"kestro-desktop", "kestro://callback?code=c&state=s"}, {"kestro-desktop"}}));
  EXPECT_EQ(cwds, (std::vector<std::string>{"/srv/work", "/srv/work"}));
  EXPECT_TRUE(all_on_main);
}

}  // namespace
}  // namespace kestro::shell
