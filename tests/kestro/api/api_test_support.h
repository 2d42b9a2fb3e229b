// A fake service, an API client pointed at it and a log capture, for the API call tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kestro/api/api_client.h"
#include "support/fake_kestro/fake_kestro.h"
#include "support/log_capture/log_capture.h"

namespace kestro::api {

class ApiTest : public ::testing::Test {
 protected:
  static ApiClient make_client(const testing::FakeServer& server) {
    auto created = ApiClient::create(server.base_url());
    EXPECT_TRUE(created) << created.error().message();
    return *created;
  }

  // Scripts one answer for `method` and `path`.
  void answer(std::string method, std::string path, std::string body, int status = 200) {
    fake_.script(
        std::move(method), std::move(path),
        testing::ScriptedAnswer::answer(testing::FakeResponse::json(std::move(body), status)));
  }

  testing::LogCapture log_;
  testing::FakeKestro fake_;
  ApiClient client_ = make_client(fake_);
};

}  // namespace kestro::api
