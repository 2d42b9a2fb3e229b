// The real runtime driven by WebKitWebDriver, as the end-to-end runs drive the program: the
// driver starts the page host with "--automation" and reads and drives the window "main".
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/json/writer.h"
#include "support/webdriver/webdriver_client.h"

// Drives the page host from outside, through the WebDriver protocol. The test starts
// WebKitWebDriver on a free loopback port, waits until it is ready and opens a session, for which
// the driver launches the page host. It then reads the window, calls the bridge from script and
// takes a screenshot. The driver process is declared first and so is ended last, after the session
// and client that talk to it.
extern char** environ;

namespace kestro::shell::gtk {
namespace {

using kestro::testing::WebDriverClient;
using kestro::testing::WebDriverSession;

constexpr auto kDeadline = std::chrono::seconds(60);

// The WebKitWebDriver process on 127.0.0.1:`port`, ended with the test.
class DriverProcess {
 public:
  explicit DriverProcess(int port) {
    std::vector<std::string> args = {"WebKitWebDriver", "--host=127.0.0.1",
                                     "--port=" + std::to_string(port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The program is searched for on PATH. After a failed spawn the id's content is unspecified,
    // so it is set back to -1, which started() and the destructor test for.
    if (::posix_spawnp(&pid_, "WebKitWebDriver", nullptr, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
  }
  ~DriverProcess() {
    // Waiting after the signal reaps the child, so none is left when the test ends.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST(WebDriver, DrivesTheWindowOfTheRealRuntime) {
  const int port = kestro::testing::free_loopback_port();
  DriverProcess process(port);
  ASSERT_TRUE(process.started());
  WebDriverClient driver(port);
  ASSERT_TRUE(driver.wait_ready(kDeadline));

  std::optional<WebDriverSession> session = driver.new_session(KESTRO_PAGE_HOST, {"--automation"});
  ASSERT_TRUE(session);
  const std::string base = "/session/" + session->id();

  EXPECT_EQ(session->current_url(), "kestro-app://localhost/");
  EXPECT_EQ(driver.call("GET", base + "/title").as_string(), "Kestro");
  EXPECT_EQ(session->execute("return window.__KESTRO_BRIDGE__.os.platform").as_string(), "linux");
  json::Value script = json::Value::object();
  // An async script ends when it calls its last argument; with no arguments passed, that is
  // arguments[0]. A rejected call goes to the same callback, so it fails the object check below
  // instead of running into a timeout.
  script.add("script",
             "const done = arguments[0]; window.__KESTRO_BRIDGE__.invoke('echo', "
             "{value: 42}).then(done, done)");
  script.add("args", json::Value::array());
  const json::Value echoed = driver.call("POST", base + "/execute/async", script);
  ASSERT_TRUE(echoed.is_object()) << json::write_value(echoed);
  EXPECT_EQ(echoed.find("value")->as_u64(), 42u);

  const std::filesystem::path file =
      std::filesystem::path(KESTRO_GTK_TEST_OUTPUT_DIR) / "webdriver_main_window.png";
  EXPECT_GT(session->screenshot(file), 1000u);
  std::cout << "screenshot: " << file.string() << std::endl;

  session->end();
}

}  // namespace
}  // namespace kestro::shell::gtk
