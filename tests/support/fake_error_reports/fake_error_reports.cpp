/*
 * Registers a standing answer for POSTs to the root, lets a lasting scripted answer override it,
 * and parses the recorded bodies anew on each call.
 */
#include "support/fake_error_reports/fake_error_reports.h"

#include "core/json/parse.h"

namespace kestro::testing {

FakeErrorReports::FakeErrorReports() {
  on("POST", "/", [](const RecordedRequest&) { return FakeResponse::text("OK"); });
}

void FakeErrorReports::fail_with(int status, std::string body) {
  script("POST", "/",
         ScriptedAnswer::answer(FakeResponse::text(std::move(body), status)).forever());
}

std::vector<json::Value> FakeErrorReports::report_bodies() const {
  std::vector<json::Value> out;
  for (const RecordedRequest& request : requests()) {
    auto value = json::parse(request.body);
    // Unparsable bodies keep their place, so indexes match those of `requests()`.
    out.push_back(value ? std::move(*value) : json::Value());
  }
  return out;
}

}  // namespace kestro::testing
