// The HTTP bridge of the page ("plugin:http|fetch"): one request through the program's HTTP
// client, to the hosts the call's scope allows (the service's web domains and the update
// host), refused otherwise with "url not allowed on the configured scope: <url>".
//
//   fetch {"url", "method"? ("GET"), "headers"? ({name: value} or [[name, value], …]),
//          "body"? (text), "content_type"? (for a body; "text/plain;charset=UTF-8")}
//     → {"status", "status_text", "url", "headers": [[name, value], …], "body": text}
//
// Redirects are not followed (the page gets the 3xx answer), so a request never ends at a
// host outside the scope. Each request runs on a thread of its own and answers from there;
// requests still running when the plugin goes away are cancelled and waited for. A transport
// failure rejects with the client's error text. "fetch_cancel", "fetch_send" and
// "fetch_read_body" are not offered: "fetch" answers the whole exchange at once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runtime/cancellation_token.h"
#include "kestro/api/http/client.h"
#include "platform/shell/app.h"

namespace kestro::shell {

class HttpPlugin final : public Plugin {
 public:
  explicit HttpPlugin(api::http::Client client) : client_(std::move(client)) {}
  ~HttpPlugin() override;
  std::string name() const override { return "http"; }
  Result<json::Value> call(App& app, std::string_view command, const json::Value& args,
                           const CommandScopes& scopes) override;
  bool call_async(App& app, std::string_view command, const json::Value& args,
                  const CommandScopes& scopes, const Responder& responder) override;

 private:
  api::http::Client client_;
  runtime::CancellationToken cancel_;
  struct Running {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mutex_;
  std::vector<Running> requests_;
};

}  // namespace kestro::shell
