// The real runtime driven by WebKitWebDriver, as the end-to-end runs drive the program: the
// driver starts the page host with "--automation" and reads and drives the window "main".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/json/parse.h"
#include "core/json/writer.h"
#include "kestro/api/http/client.h"

extern char** environ;

namespace kestro::shell::gtk {
namespace {

constexpr auto kDeadline = std::chrono::seconds(60);

class Driver {
 public:
  explicit Driver(int port)
      : base_("http://127.0.0.1:" + std::to_string(port)), client_(*api::http::Client::create()) {
    std::vector<std::string> args = {"WebKitWebDriver", "--host=127.0.0.1",
                                     "--port=" + std::to_string(port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "WebKitWebDriver", nullptr, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
  }
  ~Driver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

  bool wait_ready() {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      api::http::Request status(api::http::Method::Get, base_ + "/status");
      status.timeout = std::chrono::seconds(5);
      if (auto res = client_.send(status); res && res->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The "value" of a command's answer (or the whole answer when it has none).
  json::Value call(const std::string& method, const std::string& path,
                   const json::Value& body = json::Value::object()) {
    api::http::Request request(method == "GET"      ? api::http::Method::Get
                               : method == "DELETE" ? api::http::Method::Delete
                                                    : api::http::Method::Post,
                               base_ + path);
    if (method == "POST")
      request.body = api::http::RawBody{"application/json", json::write_value(body)};
    request.timeout = std::chrono::seconds(120);
    auto res = client_.send(request);
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << res.error().message();
      return json::Value();
    }
    auto parsed = json::parse(res->body);
    if (!parsed || !parsed->is_object()) {
      ADD_FAILURE() << method << " " << path << ": " << res->body;
      return json::Value();
    }
    const json::Value* value = parsed->find("value");
    return value != nullptr ? *value : *parsed;
  }

 private:
  std::string base_;
  api::http::Client client_;
  pid_t pid_ = -1;
};

// A port of 127.0.0.1 that was free a moment ago.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

json::Value script(std::string source) {
  json::Value body = json::Value::object();
  body.add("script", std::move(source));
  body.add("args", json::Value::array());
  return body;
}

TEST(WebDriver, DrivesTheWindowOfTheRealRuntime) {
  Driver driver(free_port());
  ASSERT_TRUE(driver.started());
  ASSERT_TRUE(driver.wait_ready());

  json::Value options = json::Value::object();
  options.add("binary", KESTRO_PAGE_HOST);
  json::Value args = json::Value::array();
  args.push("--automation");
  options.add("args", std::move(args));
  json::Value always = json::Value::object();
  always.add("webkitgtk:browserOptions", std::move(options));
  json::Value capabilities = json::Value::object();
  capabilities.add("alwaysMatch", std::move(always));
  json::Value request = json::Value::object();
  request.add("capabilities", std::move(capabilities));
  const json::Value session = driver.call("POST", "/session", request);
  const json::Value* id = session.find("sessionId");
  ASSERT_NE(id, nullptr) << json::write_value(session);
  const std::string base = "/session/" + id->as_string();

  EXPECT_EQ(driver.call("GET", base + "/url").as_string(), "kestro-app://localhost/");
  EXPECT_EQ(driver.call("GET", base + "/title").as_string(), "Kestro");
  EXPECT_EQ(driver
                .call("POST", base + "/execute/sync",
                      script("return window.__KESTRO_BRIDGE__.os.platform"))
                .as_string(),
            "linux");
  const json::Value echoed =
      driver.call("POST", base + "/execute/async",
                  script("const done = arguments[0]; window.__KESTRO_BRIDGE__.invoke('echo', "
                         "{value: 42}).then(done, done)"));
  ASSERT_TRUE(echoed.is_object()) << json::write_value(echoed);
  EXPECT_EQ(echoed.find("value")->as_u64(), 42u);

  const json::Value shot = driver.call("GET", base + "/screenshot");
  ASSERT_TRUE(shot.is_string());
  std::vector<unsigned char> png(shot.as_string().size());
  std::size_t size = 0;
  ASSERT_EQ(
      sodium_base642bin(png.data(), png.size(), shot.as_string().data(), shot.as_string().size(),
                        nullptr, &size, nullptr, sodium_base64_VARIANT_ORIGINAL),
      0);
  std::filesystem::create_directories(KESTRO_GTK_TEST_OUTPUT_DIR);
  const std::filesystem::path file =
      std::filesystem::path(KESTRO_GTK_TEST_OUTPUT_DIR) / "webdriver_main_window.png";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(size));
  EXPECT_GT(size, 1000u);
  std::cout << "screenshot: " << file.string() << std::endl;

  driver.call("DELETE", base);
}

}  // namespace
}  // namespace kestro::shell::gtk
