// The fake error-reporting service: a `FakeServer` (real HTTP on 127.0.0.1, recorder, scripted
// answers and faults) whose notify endpoint, the root path, accepts every POSTed report with
// 200 "OK" and keeps it. `fail_with` makes every later report fail with a status and body.
//
// Thread safety and failures as for `FakeServer`.
#pragma once

#include <string>
#include <vector>

#include "core/json/value.h"
#include "support/fake_kestro/fake_server.h"

namespace kestro::testing {

class FakeErrorReports : public FakeServer {
 public:
  FakeErrorReports();
  ~FakeErrorReports() override { stop(); }

  // The address reports are sent to (the server's root).
  std::string notify_url() const { return base_url(); }

  void fail_with(int status, std::string body);

  // The reports received, in order: the recorded requests and their bodies parsed (null for a
  // body that is not JSON).
  std::vector<RecordedRequest> reports() const { return requests(); }
  std::vector<json::Value> report_bodies() const;
};

}  // namespace kestro::testing
