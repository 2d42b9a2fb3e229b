// The API base URL: the build setting, the environment override and the URLs refused.
#include "config/api_base_url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kestro::config {
namespace {

using ::testing::HasSubstr;

// Sets the override for one test and restores what was there.
class ScopedOverride {
 public:
  explicit ScopedOverride(const char* value) {
    if (const char* old = std::getenv("KESTRO_API_BASE_URL")) saved_ = old;
    if (value) {
      ::setenv("KESTRO_API_BASE_URL", value, 1);
    } else {
      ::unsetenv("KESTRO_API_BASE_URL");
    }
  }
  ~ScopedOverride() {
    if (saved_) {
      ::setenv("KESTRO_API_BASE_URL", saved_->c_str(), 1);
    } else {
      ::unsetenv("KESTRO_API_BASE_URL");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(ApiBaseUrlTest, WithoutAnOverrideTheBuildSettingIsUsed) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedOverride unset(value);
    auto url = effective_api_base_url();
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(*url, built_api_base_url());
  }
}

TEST(ApiBaseUrlTest, TheOverrideIsUsedWhenAllowed) {
  for (const char* value : {"https://staging.example/api/", "http://127.0.0.1:4321/",
                            "http://localhost:8080/", "http://[::1]:9000/"}) {
    ScopedOverride set(value);
    auto url = effective_api_base_url();
    ASSERT_TRUE(url) << value << ": " << url.error().message();
    EXPECT_EQ(*url, value);
  }
}

TEST(ApiBaseUrlTest, UrlsOutsideThePolicyAreRefusedWithTheirSource) {
  for (const char* value : {"http://api.example/", "ftp://api.example/", "file:///etc/passwd",
                            "not a url", "http://user:secret@10.0.0.1/"}) {
    ScopedOverride set(value);
    auto url = effective_api_base_url();
    ASSERT_FALSE(url) << value;
    EXPECT_THAT(url.error().message(), HasSubstr("the environment variable KESTRO_API_BASE_URL"));
    EXPECT_THAT(url.error().message(), ::testing::Not(HasSubstr("secret")));
  }
}

}  // namespace
}  // namespace kestro::config
