/*
 * Turns a "fetch" call into a checked request, sends it on a thread and gives the page the result
 * as JSON. `call_async` checks all arguments on the calling thread, so a refused URL or a
 * malformed header is rejected before a thread starts. Each thread is kept in `requests_` with a
 * flag it sets when finished; the next fetch removes the finished ones, and the destructor cancels
 * and joins the rest. `mutex_` guards that list.
 */
#include "platform/shell/plugins/http_plugin.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>

#include "config/capability_scopes.h"

namespace kestro::shell {
namespace {

constexpr std::chrono::seconds kTimeout{60};
// An answer the page receives is held whole, in this process and in the page.
constexpr std::uint64_t kMaxAnswerBytes = 32ULL * 1024 * 1024;

// Names are compared with letter case, so a spelling that differs only in case is refused as
// unsupported.
Result<api::http::Method> method_of(std::string_view name) {
  using api::http::Method;
  for (Method m :
       {Method::Get, Method::Head, Method::Post, Method::Put, Method::Patch, Method::Delete}) {
    if (api::http::method_name(m) == name) return m;
  }
  return fail(fmt::format("plugin:http|fetch: unsupported method {}", name));
}

// Missing or null headers add nothing. On a bad entry the earlier ones are already in `out`, so
// the caller has to drop the request on failure, as `request_of` does.
Status add_headers(api::http::Headers& out, const json::Value* headers) {
  if (headers == nullptr || headers->is_null()) return {};
  if (headers->is_object()) {
    for (const auto& member : headers->as_object()) {
      if (!member.value.is_string()) return fail("plugin:http|fetch: header values must be text");
      out.add(member.key, member.value.as_string());
    }
    return {};
  }
  if (headers->is_array()) {
    for (const json::Value& pair : headers->as_array()) {
      if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string() ||
          !pair.as_array()[1].is_string()) {
        return fail("plugin:http|fetch: headers must be [name, value] pairs");
      }
      out.add(pair.as_array()[0].as_string(), pair.as_array()[1].as_string());
    }
    return {};
  }
  return fail("plugin:http|fetch: headers must be an object or a list of pairs");
}

// The request of a "fetch" call, its URL checked against the call's scope.
Result<api::http::Request> request_of(const json::Value& args, const CommandScopes& scopes) {
  const json::Value* url = args.find("url");
  if (url == nullptr || !url->is_string()) return fail("plugin:http|fetch: missing \"url\"");
  // The text checked here is the same text that becomes `request.url`; keep the two together so
  // that no other URL is sent than the one the scope allowed.
  KESTRO_TRY(config::check_http_url(
      config::CommandAccess{"plugin:http|fetch", scopes.allow, scopes.deny}, url->as_string()));
  const json::Value* method = args.find("method");
  api::http::Request request;
  request.url = url->as_string();
  if (method != nullptr && method->is_string()) {
    // Without a text "method" this is skipped and the request keeps its default method.
    KESTRO_ASSIGN_OR_RETURN(request.method, method_of(method->as_string()));
  }
  KESTRO_TRY(add_headers(request.headers, args.find("headers")));
  if (const json::Value* body = args.find("body"); body != nullptr && !body->is_null()) {
    if (!body->is_string()) return fail("plugin:http|fetch: the body must be text");
    const json::Value* type = args.find("content_type");
    // Empty text still counts as a body; only a missing or null "body" sends none.
    request.body = api::http::RawBody{
        type != nullptr && type->is_string() ? type->as_string() : "text/plain;charset=UTF-8",
        body->as_string()};
  }
  request.follow_redirects = false;
  request.timeout = kTimeout;
  // The limit is 32 * 1024 * 1024 = 33554432 bytes.
  request.max_body_bytes = kMaxAnswerBytes;
  return request;
}

// Headers become a list of pairs because a name may occur more than once, as Set-Cookie does, and
// an object keyed by name could not hold each value plainly.
json::Value answer_of(const api::http::Response& response) {
  json::Value headers = json::Value::array();
  for (const auto& field : response.headers.fields()) {
    json::Value pair = json::Value::array();
    pair.push(field.name);
    pair.push(field.value);
    headers.push(std::move(pair));
  }
  json::Value out = json::Value::object();
  out.add("status", response.status);
  out.add("status_text", response.status_text());
  out.add("url", response.url);
  out.add("headers", std::move(headers));
  out.add("body", response.body);
  return out;
}

}  // namespace

HttpPlugin::~HttpPlugin() {
  // Cancelling has to come before the joins: the threads do not watch the stop request of
  // `jthread`, so otherwise the destructor could wait for a request to reach its 60 second
  // timeout.
  cancel_.cancel();
  std::lock_guard lock(mutex_);
  requests_.clear();  // joins each request's thread
}

Result<json::Value> HttpPlugin::call(App&, std::string_view command, const json::Value&,
                                     const CommandScopes&) {
  return fail(fmt::format("Command plugin:http|{} not found", command));
}

// True means the command was taken and `responder` is or will be answered; false leaves
// `responder` untouched.
bool HttpPlugin::call_async(App&, std::string_view command, const json::Value& args,
                            const CommandScopes& scopes, const Responder& responder) {
  if (command != "fetch") return false;
  auto request = request_of(args, scopes);
  if (!request) {
    responder.reject(json::Value(request.error().message()));
    return true;
  }
  // Threads are joined while this lock is held, here and in the destructor, so nothing a request
  // thread runs may take `mutex_`.
  std::lock_guard lock(mutex_);
  // Finished requests are joined (at once) before the next one starts.
  std::erase_if(requests_, [](const Running& r) { return r.done->load(); });
  // The flag is shared, not a plain member, because the list moves its entries when it grows or is
  // pruned while the thread still needs a stable address.
  auto done = std::make_shared<std::atomic<bool>>(false);
  requests_.push_back(Running{done, std::jthread([client = client_, cancel = cancel_,
                                                  request = std::move(*request), responder, done] {
                                auto response = client.send(request, cancel);
                                if (response) {
                                  responder.resolve(answer_of(*response));
                                } else {
                                  responder.reject(json::Value(response.error().message()));
                                }
                                // Set last, after the answer: the next fetch joins threads marked
                                // done and would otherwise wait for an answer still being
                                // delivered.
                                done->store(true);
                              })});
  return true;
}

}  // namespace kestro::shell
