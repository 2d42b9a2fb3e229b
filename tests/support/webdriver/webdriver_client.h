// A client of the WebDriver protocol (W3C, over HTTP on 127.0.0.1) for tests that drive a
// program's window through a driver such as WebKitWebDriver: sessions, scripts, element clicks,
// navigation and screenshots.
//
// The driver process itself is the test's to start (its standard output is the browser's, so a
// test that reads the program's log starts it with a pipe of its own); `free_loopback_port`
// finds it a port. Every call blocks the calling thread for at most its time limit; a failed
// call or an answer with an "error" member adds a test failure and answers a null value.
// Use one client from one thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "kestro/api/http/client.h"

namespace kestro::testing {

// A TCP port of 127.0.0.1 that was free a moment ago (0 when none could be found).
int free_loopback_port();

class WebDriverSession;

class WebDriverClient {
 public:
  explicit WebDriverClient(int port);

  // Waits until the driver answers its status with 200.
  bool wait_ready(std::chrono::milliseconds limit);
  // Starts a session whose browser is `binary` with `args` (WebKitGTK's browser options); none
  // when the driver refused it (the failure names its answer).
  std::optional<WebDriverSession> new_session(const std::filesystem::path& binary,
                                              const std::vector<std::string>& args);

  // The "value" of a command's answer. `method` is "GET", "POST" or "DELETE". An answer with
  // an "error" member is a test failure, unless `error` is given: then it names the error
  // (WebDriver's error code, e.g. "stale element reference") and the call answers null.
  json::Value call(const std::string& method, const std::string& path,
                   const json::Value& body = json::Value::object(), std::string* error = nullptr);

 private:
  std::string base_;
  std::optional<api::http::Client> http_;
};

class WebDriverSession {
 public:
  WebDriverSession(WebDriverClient& client, std::string id)
      : client_(&client), id_(std::move(id)) {}

  const std::string& id() const { return id_; }

  // Runs `source` as a function body in the page (arguments are not passed) and answers what
  // it returned.
  json::Value execute(const std::string& source);
  // Evaluates the expression `predicate` until it is true or `limit` passed (script errors
  // while the page changes count as false).
  bool until(const std::string& predicate, std::chrono::milliseconds limit);
  // The element found by an XPath expression, retried until `limit`; empty when none.
  std::string find_xpath(const std::string& xpath, std::chrono::milliseconds limit);
  // Clicks an element as the user does (the driver moves the pointer and presses it).
  bool click(const std::string& element);
  // Finds the element by XPath and clicks it; found again while the page replaces the element
  // between the two steps (a re-render), until `limit`.
  bool click_xpath(const std::string& xpath, std::chrono::milliseconds limit);
  void navigate(const std::string& url);
  std::string current_url();
  // Waits until the page has drawn its current state (two animation frames); false when it
  // drew none within two seconds.
  bool wait_for_paint();
  // Saves the window's screenshot as a PNG file once the page has drawn its current state;
  // answers its size in bytes.
  std::size_t screenshot(const std::filesystem::path& png);
  // Ends the session; the driver closes the browser's window.
  void end();

 private:
  WebDriverClient* client_;
  std::string id_;
};

// An XPath literal of `text` (quotes of both kinds handled).
std::string xpath_literal(const std::string& text);

}  // namespace kestro::testing
