/*
 * Starts real programs through ChildProcess and checks how their output, exit status, environment
 * and end are reported. Tests that need a running child get it from shell(), read it with next()
 * or all_lines(), and several then use gone() to show that the process was also reaped. The long
 * 20 s limits only bound a wait that should end much sooner.
 */
#include "platform/process/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "support/files/temp_dir.h"

namespace kestro::platform::process {
namespace {

using namespace std::chrono_literals;
using Event = ChildProcess::Event;

ChildProcess shell(const std::string& script, std::map<std::string, std::string> env = {}) {
  auto child = ChildProcess::start({{"/bin/sh", "-c", script}, std::move(env)});
  EXPECT_TRUE(child) << (child ? "" : child.error().message());
  return std::move(*child);
}

// Every line up to the end, and the end's status.
std::vector<std::string> all_lines(ChildProcess& child) {
  // A timeout ends the loop as well as the end of output, so a short list can also mean a silent
  // child.
  std::vector<std::string> lines;
  std::string line;
  while (child.next(line, -1, 20s) == Event::kLine) lines.push_back(line);
  return lines;
}

// Neither running nor left unreaped.
bool gone(pid_t pid) {
  int status = 0;
  // Signal 0 only probes. A zombie still accepts it, so ESRCH already rules out an unreaped child,
  // and the failing waitpid confirms that nothing is left to collect.
  return ::kill(pid, 0) != 0 && errno == ESRCH && ::waitpid(pid, &status, WNOHANG) < 0;
}

TEST(ChildProcess, HandsOutEveryLineThenTheEnd) {
  // printf writes no newline, so "last" shows that an unfinished final line is handed out too.
  ChildProcess child = shell("echo one; echo 'two words'; printf last; exit 3");
  EXPECT_EQ(all_lines(child), (std::vector<std::string>{"one", "two words", "last"}));
  EXPECT_EQ(child.exit_status(), 3);
  EXPECT_TRUE(gone(child.pid()));
}

TEST(ChildProcess, TheEnvironmentHoldsTheGivenVariablesLiterally) {
  // The shell expands each variable once and does not run what comes out, so the value must print
  // exactly as given.
  ChildProcess child = shell("echo \"$KESTRO_CHILD_VALUE\"; echo \"$HOME\"",
                             {{"KESTRO_CHILD_VALUE", "a b;$(id) `x`"}, {"HOME", "/nowhere"}});
  EXPECT_EQ(all_lines(child), (std::vector<std::string>{"a b;$(id) `x`", "/nowhere"}));
}

TEST(ChildProcess, AMissingProgramOrEmptyVectorIsAnError) {
  auto missing = ChildProcess::start({{"/nonexistent/kestro-no-such-program"}, {}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("kestro-no-such-program"), std::string::npos);
  EXPECT_FALSE(ChildProcess::start({{}, {}}));
}

// A polite child ends on SIGTERM; one that ignores it is killed once the grace has passed.
TEST(ChildProcess, TerminateEndsThePoliteChildWithSigtermAndKillsTheOtherAfterTheGrace) {
  // An end by signal is reported as 128 plus its number: 143 for SIGTERM, 137 for SIGKILL.
  struct Case {
    const char* script;
    std::chrono::milliseconds grace;
    int status;
  };
  for (const Case& c :
       {Case{"echo ready; exec sleep 60", 5s, 128 + SIGTERM},
        Case{"trap '' TERM; echo ready; while :; do sleep 0.05; done", 100ms, 128 + SIGKILL}}) {
    SCOPED_TRACE(c.script);
    ChildProcess child = shell(c.script);
    std::string line;
    // Waiting for "ready" makes sure the trap is set; a SIGTERM sent earlier would end the second
    // child politely and give 143 instead of 137.
    ASSERT_EQ(child.next(line, -1, 20s), Event::kLine);
    EXPECT_EQ(child.terminate(c.grace), c.status);
    EXPECT_TRUE(gone(child.pid()));
  }
}

TEST(ChildProcess, AWakeUpOrTheTimeLimitEndsTheWait) {
  ChildProcess child = shell("exec sleep 60");
  std::string line;
  EXPECT_EQ(child.next(line, -1, 20ms), Event::kTimedOut);
  // The counter starts at 1, so the descriptor is readable at once and the wait ends long before
  // its 20 s.
  const int wake = ::eventfd(1, EFD_CLOEXEC);
  EXPECT_EQ(child.next(line, wake, 20s), Event::kWoken);
  ::close(wake);
}

TEST(ChildProcess, TheChildEndsWhenTheThreadThatStartedItEnds) {
  std::optional<ChildProcess> child;
  // The handle outlives the thread that started the child. The sleep would last 60 s, so an end by
  // SIGTERM comes from the thread's end.
  std::thread([&] { child.emplace(shell("exec sleep 60")); }).join();
  ASSERT_TRUE(child);
  EXPECT_TRUE(all_lines(*child).empty());
  EXPECT_EQ(child->exit_status(), 128 + SIGTERM);
}

TEST(ChildProcess, TheDestructorLeavesNoProcessBehind) {
  pid_t pid = 0;
  {
    ChildProcess child = shell("exec sleep 60");
    // Kept aside because the handle is gone when the check runs.
    pid = child.pid();
  }
  EXPECT_TRUE(gone(pid));
}

}  // namespace
}  // namespace kestro::platform::process
