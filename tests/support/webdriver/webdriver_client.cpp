/*
 * Drives a browser by sending JSON commands over HTTP to a WebDriver on the loopback address.
 * Requests other than the readiness poll go through `WebDriverClient::call`, which unwraps the
 * answer's "value" member and turns failures into test failures. The order is a free port, a
 * driver started on it, `wait_ready`, `new_session`, then the session's methods and finally `end`.
 * A session holds only its id and a pointer to the client, so the page's state lives in the
 * browser. Waiting is done by polling scripts in the page against a steady-clock deadline.
 */
#include "support/webdriver/webdriver_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/json/parse.h"
#include "core/json/writer.h"

namespace kestro::testing {
namespace {

// The W3C name of an element reference in answers.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Both script endpoints take this body. `args` stays empty, so a script sees only what the driver
// itself appends to `arguments`.
json::Value script_body(const std::string& source) {
  json::Value body = json::Value::object();
  body.add("script", source);
  body.add("args", json::Value::array());
  return body;
}

}  // namespace

// Binds a socket to port 0, which makes the kernel pick an unused port, and reads the choice back
// with `getsockname`. The socket is closed before returning so that the driver can bind the port;
// until it does, another process may take it.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
    // The port is in network byte order: the bytes 0x1F 0x90 become 8080.
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// When the HTTP client cannot be created, the test failure is added here and `http_` stays empty;
// `wait_ready` then answers false and `call` answers null without adding another failure.
WebDriverClient::WebDriverClient(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {
  auto created = api::http::Client::create();
  if (created) {
    http_.emplace(std::move(*created));
  } else {
    ADD_FAILURE() << created.error().message();
  }
}

bool WebDriverClient::wait_ready(std::chrono::milliseconds limit) {
  if (!http_) return false;
  const auto until = std::chrono::steady_clock::now() + limit;
  // The limit is checked before each request, so a limit of zero sends none. A request begun just
  // before the deadline may still run for its own five seconds.
  while (std::chrono::steady_clock::now() < until) {
    api::http::Request status(api::http::Method::Get, base_ + "/status");
    status.timeout = std::chrono::seconds(5);
    if (auto answer = http_->send(status); answer && answer->status == 200) return true;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(50));  // polling interval of a bounded wait
  }
  return false;
}

// Builds {"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":…,"args":[…]}}}}
// from the inside out, as each object is moved into its parent once it is complete.
std::optional<WebDriverSession> WebDriverClient::new_session(const std::filesystem::path& binary,
                                                             const std::vector<std::string>& args) {
  json::Value options = json::Value::object();
  options.add("binary", binary.string());
  json::Value list = json::Value::array();
  for (const std::string& arg : args) list.push(arg);
  options.add("args", std::move(list));
  json::Value always = json::Value::object();
  always.add("webkitgtk:browserOptions", std::move(options));
  json::Value capabilities = json::Value::object();
  capabilities.add("alwaysMatch", std::move(always));
  json::Value request = json::Value::object();
  request.add("capabilities", std::move(capabilities));
  const json::Value session = call("POST", "/session", request);
  // A failed `call` gives null, which is no object, so it ends in the same branch as an answer
  // without an id.
  const json::Value* id = session.is_object() ? session.find("sessionId") : nullptr;
  if (id == nullptr || !id->is_string()) {
    ADD_FAILURE() << "no session: " << json::write_value(session);
    return std::nullopt;
  }
  // The session keeps a pointer to this client, so the client must outlive it and stay at the same
  // address.
  return WebDriverSession(*this, id->as_string());
}

// `error` receives only errors that the driver reports. A failed request or an answer that is no
// JSON object leaves it untouched and adds a test failure even when `error` is given.
json::Value WebDriverClient::call(const std::string& method, const std::string& path,
                                  const json::Value& body, std::string* error) {
  if (!http_) return json::Value();
  api::http::Request request(method == "GET"      ? api::http::Method::Get
                             : method == "DELETE" ? api::http::Method::Delete
                                                  : api::http::Method::Post,
                             base_ + path);
  // A POST without a body argument still sends the default `{}`; GET and DELETE send no body.
  if (method == "POST") {
    request.body = api::http::RawBody{"application/json", json::write_value(body)};
  }
  // Starting the browser of a session on a loaded machine takes the longest.
  request.timeout = std::chrono::seconds(120);
  auto answer = http_->send(request);
  if (!answer) {
    ADD_FAILURE() << method << " " << path << ": " << answer.error().message();
    return json::Value();
  }
  auto parsed = json::parse(answer->body);
  if (!parsed || !parsed->is_object()) {
    ADD_FAILURE() << method << " " << path << ": " << answer->body;
    return json::Value();
  }
  const json::Value* value = parsed->find("value");
  // An answer without a "value" member is handed back whole.
  if (value == nullptr) return *parsed;
  if (value->is_object() && value->find("error") != nullptr) {
    if (error != nullptr) {
      const json::Value* code = value->find("error");
      *error = code->is_string() ? code->as_string() : json::write_value(*code);
      return json::Value();
    }
    ADD_FAILURE() << method << " " << path << ": " << json::write_value(*value);
    return json::Value();
  }
  return *value;
}

json::Value WebDriverSession::execute(const std::string& source) {
  return client_->call("POST", "/session/" + id_ + "/execute/sync", script_body(source));
}

// The predicate is pasted into `Boolean(...)`, so it must be a single expression, not statements.
// The deadline is checked after the evaluation, so even a limit of zero evaluates it once.
bool WebDriverSession::until(const std::string& predicate, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string source =
      "try { return Boolean(" + predicate + "); } catch (e) { return false; }";
  while (true) {
    const json::Value answer = execute(source);
    // Anything but a JSON true counts as not yet, including the null of a failed call; that call
    // has already added its test failure, and polling goes on.
    if (answer.is_bool() && answer.as_bool()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(100));  // polling interval of a bounded wait
  }
}

// `until` waits for a match first, then the driver is asked for its reference. The expression is
// written as a JSON string, which is also a valid JavaScript literal, so quotes and backslashes in
// it cannot end the script's string early. An element that vanishes between the two steps is a
// driver error and adds a test failure.
std::string WebDriverSession::find_xpath(const std::string& xpath,
                                         std::chrono::milliseconds limit) {
  // Polled through a script, so that a missing element is no protocol error.
  const std::string test = "document.evaluate(" + json::write_value(json::Value(xpath)) +
                           ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)"
                           ".singleNodeValue !== null";
  if (!until(test, limit)) return {};
  json::Value body = json::Value::object();
  body.add("using", "xpath");
  body.add("value", xpath);
  const json::Value element = client_->call("POST", "/session/" + id_ + "/element", body);
  const json::Value* reference = element.is_object() ? element.find(kElementKey) : nullptr;
  return reference != nullptr && reference->is_string() ? reference->as_string() : std::string();
}

bool WebDriverSession::click(const std::string& element) {
  // An empty reference is what `find_xpath` answers when nothing matched, so its result can be
  // passed straight in.
  if (element.empty()) return false;
  const json::Value answer =
      client_->call("POST", "/session/" + id_ + "/element/" + element + "/click");
  return answer.is_null();
}

bool WebDriverSession::click_xpath(const std::string& xpath, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const std::string element = find_xpath(xpath, limit);
    // Nothing matched within the limit: the caller gets false, and this line adds no test failure.
    if (element.empty()) return false;
    std::string error;
    const json::Value answer =
        client_->call("POST", "/session/" + id_ + "/element/" + element + "/click",
                      json::Value::object(), &error);
    if (error.empty()) return answer.is_null();
    // Only a stale reference is worth another round, because a new search can find the
    // replacement; any other error would meet the same element again.
    if (error != "stale element reference" || std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "click on " << xpath << ": " << error;
      return false;
    }
  }
}

void WebDriverSession::navigate(const std::string& url) {
  json::Value body = json::Value::object();
  body.add("url", url);
  client_->call("POST", "/session/" + id_ + "/url", body);
}

std::string WebDriverSession::current_url() {
  const json::Value url = client_->call("GET", "/session/" + id_ + "/url");
  return url.is_string() ? url.as_string() : std::string();
}

// The driver appends its callback as the last argument, and with empty `args` that is
// `arguments[0]`. Whichever of the frames and the timer calls it first decides the answer.
bool WebDriverSession::wait_for_paint() {
  // Two animation frames: the first is drawn with the current document, the second starts
  // after it was presented. A page that draws no frames (hidden) answers after ten seconds: a
  // loaded machine can take seconds for the first frame of a new page.
  const json::Value answer = client_->call(
      "POST", "/session/" + id_ + "/execute/async",
      script_body("const done = arguments[arguments.length - 1];"
                  "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"
                  "setTimeout(() => done(false), 10000);"));
  return answer.is_bool() && answer.as_bool();
}

std::size_t WebDriverSession::screenshot(const std::filesystem::path& png) {
  // The driver's snapshot is the last frame drawn: wait until the current state was drawn.
  if (!wait_for_paint()) ADD_FAILURE() << "the page drew no frame before " << png.filename();
  const json::Value shot = client_->call("GET", "/session/" + id_ + "/screenshot");
  if (!shot.is_string()) return 0;
  const std::string& text = shot.as_string();
  // Base64 turns four characters into at most three bytes, so a buffer of the text's length is
  // large enough: 8 characters give at most 6 bytes.
  std::string bytes(text.size(), '\0');
  std::size_t size = 0;
  // No characters are skipped and no end pointer is passed, so a line break or trailing text makes
  // the whole decoding fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    ADD_FAILURE() << "the screenshot is no Base64 text";
    return 0;
  }
  std::filesystem::create_directories(png.parent_path());
  // Only the decoded bytes are written; the rest of the buffer is filler.
  std::ofstream(png, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
  return size;
}

// Must be called explicitly, as the class has no destructor that ends the session. The id is kept,
// but later commands would name an ended session.
void WebDriverSession::end() { client_->call("DELETE", "/session/" + id_); }

// XPath 1.0 has no escapes inside literals, so text with both kinds of quote is joined by
// `concat`. For a'b"c the loop writes 'a' and "'", and the rest gives concat('a', "'", 'b"c').
std::string xpath_literal(const std::string& text) {
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  if (text.find('"') == std::string::npos) return "\"" + text + "\"";
  std::string out = "concat(";
  std::size_t start = 0;
  for (std::size_t quote = text.find('\''); quote != std::string::npos;
       quote = text.find('\'', start)) {
    // Each single quote closes the piece before it and follows as a double-quoted literal; a quote
    // at the start gives an empty first piece, which `concat` accepts.
    out += "'" + text.substr(start, quote - start) + "', \"'\", ";
    start = quote + 1;
  }
  return out + "'" + text.substr(start) + "')";
}

}  // namespace kestro::testing
