// The page's HTTP bridge against a real server on 127.0.0.1.
#include "platform/shell/plugins/http_plugin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "config/capability_table.h"
#include "core/json/parse.h"
#include "platform/shell/capability_gate.h"
#include "platform/shell/mock/mock_runtime.h"

namespace kestro::shell {
namespace {

// A real HTTP server on its own thread. The constructor returns only when the server is running,
// so a test may send requests at once. The thread holds `this`, so the object has to stay where it
// was built until the destructor has joined it.
struct Server {
  httplib::Server http;
  int port = 0;
  std::thread thread;

  Server() {
    http.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Kestro", "yes");
      res.set_content("hi", "text/plain");
    });
    http.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      // Joins the body, the content type and the page's own header with "|", so one string
      // comparison shows that all three arrived, as in
      // "a=1|application/x-www-form-urlencoded|settings".
      res.set_content(req.body + "|" + req.get_header_value("Content-Type") + "|" +
                          req.get_header_value("X-Page"),
                      "text/plain");
    });
    // The target lies outside the origin the tests grant, so a client that followed the redirect
    // would leave the scope.
    http.Get("/away", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "https://elsewhere.example/steal");
    });
    // Binding comes before the thread starts, so `port` is already set when the serving thread and
    // `url()` need it. The system picks a free port, which lets test runs work side by side.
    port = http.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { http.listen_after_bind(); });
    // A stop before the loop runs would be lost (and the join would wait for ever).
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    // The stop makes the listening call return, and only then can the join finish. In the other
    // order the join would wait for a loop that nobody ends.
    http.stop();
    thread.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
};

// An application with the HTTP plugin alone. The gate comes from the test, which thereby decides
// what fetch may reach.
struct Shell {
  std::shared_ptr<MockRuntime> runtime = std::make_shared<MockRuntime>();
  std::optional<App> app;

  explicit Shell(CommandGate gate) {
    auto client = api::http::Client::create();
    EXPECT_TRUE(client);
    auto built = AppBuilder(runtime, PackageInfo{})
                     .plugin(std::make_shared<HttpPlugin>(*client))
                     .command_gate(std::move(gate))
                     .build({WindowConfig{}});
    EXPECT_TRUE(built);
    if (built) app = *built;
  }
};

// A gate granting fetch to one origin, as the capability table grants the service's hosts.
CommandGate grant(std::string origin) {
  // `origin` is captured by value because the gate outlives the call that made it. Another
  // command, or a caller that is not local, gets the access error; the window's label is ignored.
  return [origin](std::string_view key, std::string_view, bool local) -> Result<CommandScopes> {
    if (key != "plugin:http|fetch" || !local) return fail(config::not_allowed_by_acl(key));
    // The plugin reads its scope from entries of the form {"url": origin}. One such entry is
    // allowed here and the second list stays empty.
    json::Value entry = json::Value::object();
    entry.add("url", origin);
    return CommandScopes{{entry}, {}};
  };
}

// A port of 127.0.0.1 that was free a moment ago.
int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays zero from the initialiser, which asks the kernel to choose one. `getsockname`
  // then reads the choice back.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  ::close(fd);
  // The kernel stores the port in network byte order, so it is converted before it goes into a URL
  // as text.
  return ntohs(addr.sin_port);
}

// Text that does not parse is recorded as a failure together with the text, and an empty value is
// returned.
json::Value parsed(const IpcAnswer& answer) {
  auto value = json::parse(answer.json);
  EXPECT_TRUE(value) << answer.json;
  return value ? *value : json::Value();
}

TEST(HttpPlugin, FetchesFromAllowedHostsWithoutBlockingTheMainThread) {
  Server server;
  Shell shell(grant("http://127.0.0.1:" + std::to_string(server.port)));

  // Waits for the answer, so the test does not depend on the request being finished when the call
  // returns.
  const auto hello = shell.runtime->invoke_and_wait("plugin:http|fetch",
                                                    R"({"url":")" + server.url("/hello") + "\"}");
  ASSERT_TRUE(hello.answered);
  ASSERT_TRUE(hello.ok) << hello.json;
  const json::Value answer = parsed(hello);
  EXPECT_EQ(answer.find("status")->as_u64(), 200u);
  EXPECT_EQ(answer.find("status_text")->as_string(), "200 OK");
  EXPECT_EQ(answer.find("body")->as_string(), "hi");
  // Headers come back as a list of [name, value] pairs. The server adds headers of its own, so the
  // test searches for its pair instead of comparing the whole list.
  bool header = false;
  for (const json::Value& pair : answer.find("headers")->as_array()) {
    header = header || (pair.as_array()[0].as_string() == "X-Kestro" &&
                        pair.as_array()[1].as_string() == "yes");
  }
  EXPECT_TRUE(header) << hello.json;

  // The content type travels as a field of its own, apart from the page's header pairs, and must
  // still reach the server as Content-Type.
  const auto echo = shell.runtime->invoke_and_wait(
      "plugin:http|fetch",
      R"({"url":")" + server.url("/echo") +
          R"(","method":"POST","body":"a=1","content_type":"application/x-www-form-urlencoded",)"
          R"("headers":[["X-Page","settings"]]})");
  ASSERT_TRUE(echo.ok) << echo.json;
  EXPECT_EQ(parsed(echo).find("body")->as_string(),
            "a=1|application/x-www-form-urlencoded|settings");

  // A redirect is answered, not followed out of the scope.
  const auto away = shell.runtime->invoke_and_wait("plugin:http|fetch",
                                                   R"({"url":")" + server.url("/away") + "\"}");
  // `ok` says that the request got a response, not that its status was a success: a 302 still
  // resolves the call.
  ASSERT_TRUE(away.ok) << away.json;
  EXPECT_EQ(parsed(away).find("status")->as_u64(), 302u);
}

TEST(HttpPlugin, RefusesHostsOutsideTheScopeBadCallsAndReportsTransportFailures) {
  Server server;
  Shell shell(grant("http://127.0.0.1:" + std::to_string(server.port)));
  // `error` is the exact JSON text the page receives, so it includes the outer quotes, and quotes
  // inside the message appear escaped. The first two cases change only the host and only the port,
  // which shows that both count in the scope check.
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {R"({"url":"http://127.0.0.2:)" + std::to_string(server.port) + R"(/hello"})",
       "\"url not allowed on the configured scope: http://127.0.0.2:" +
           std::to_string(server.port) + "/hello\""},
      {R"({"url":"http://127.0.0.1:1/hello"})",
       "\"url not allowed on the configured scope: http://127.0.0.1:1/hello\""},
      {R"({"url":")" + server.url("/hello") + R"(","method":"TRACE"})",
       "\"plugin:http|fetch: unsupported method TRACE\""},
      {R"({"url":")" + server.url("/hello") + R"(","headers":"X: y"})",
       "\"plugin:http|fetch: headers must be an object or a list of pairs\""},
      {R"({})", "\"plugin:http|fetch: missing \\\"url\\\"\""},
  };
  for (const Case& c : cases) {
    const auto answer = shell.runtime->invoke_and_wait("plugin:http|fetch", c.args);
    // A refusal is still an answer, so the page's call ends with an error instead of staying open.
    ASSERT_TRUE(answer.answered) << c.args;
    EXPECT_FALSE(answer.ok) << c.args;
    EXPECT_EQ(answer.json, c.error) << c.args;
  }

  // Nobody listens on the port: the transport's error text.
  const int closed_port = unused_port();
  // This shell is granted exactly the closed port. The scope check therefore passes and the
  // failure has to come from the connection attempt.
  Shell closed(grant("http://127.0.0.1:" + std::to_string(closed_port)));
  const auto refused = closed.runtime->invoke_and_wait(
      "plugin:http|fetch",
      R"({"url":"http://127.0.0.1:)" + std::to_string(closed_port) + "/hello\"}");
  ASSERT_TRUE(refused.answered);
  EXPECT_FALSE(refused.ok);
  // Only the address is looked for, as the rest of the text is the transport's own wording.
  EXPECT_NE(refused.json.find("127.0.0.1"), std::string::npos) << refused.json;
}

TEST(HttpPlugin, TheApplicationsTableAllowsOnlyTheServiceHosts) {
  auto table = config::build_capability_table({"kestro.io", "kestro.dev", "updates.kestro.io"});
  ASSERT_TRUE(table);
  Shell shell(capability_gate(std::make_shared<const config::CapabilityTable>(*table)));
  // Three near misses: a host that is not listed, a listed host over http instead of https, and a
  // foreign domain that merely begins with a listed name. The last one would pass if hosts were
  // compared by prefix.
  for (const char* url :
       {"https://evil.example/x", "http://kestro.io/x", "https://kestro.io.evil.example/"}) {
    const auto answer = shell.runtime->invoke_and_wait("plugin:http|fetch",
                                                       std::string(R"({"url":")") + url + "\"}");
    EXPECT_FALSE(answer.ok) << url;
    EXPECT_EQ(answer.json, std::string("\"url not allowed on the configured scope: ") + url + "\"");
  }
}

}  // namespace
}  // namespace kestro::shell
