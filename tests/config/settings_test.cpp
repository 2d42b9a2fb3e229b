// The settings of the build with their environment overrides, the checks that refuse a
// malformed value by naming the setting, and the updater key form.
#include "config/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "config/build_settings.h"
#include "config/scoped_env.h"
#include "config/updater_key.h"

namespace kestro::config {
namespace {

using ::testing::HasSubstr;
using testing::ScopedEnv;

constexpr const char* kVariables[] = {
    "KESTRO_API_BASE_URL",    "KESTRO_WEB_APP_URL",          "KESTRO_WEB_DOMAIN",
    "KESTRO_WEB_DEV_DOMAIN",  "KESTRO_UPDATE_MANIFEST_HOST", "KESTRO_UPDATER_PUBKEY",
    "KESTRO_BUGSNAG_API_KEY", "KESTRO_BUGSNAG_NOTIFY_URL",   "KESTRO_PRODUCT_URL"};

// No override from the test runner's environment leaks into a test.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    for (const char* name : kVariables) env_.set(name, nullptr);
  }
  ScopedEnv env_;
};

// A fresh key pair's public half, in the "pubkey" form.
std::string fresh_pubkey() {
  UpdaterPublicKey key;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  crypto_sign_keypair(key.public_key.data(), secret.data());
  randombytes_buf(key.key_id.data(), key.key_id.size());
  return format_updater_pubkey(key);
}

TEST_F(SettingsTest, WithoutOverridesTheBuildSettingsAreUsed) {
  auto settings = load_settings();
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->api_base_url, kApiBaseUrl);
  EXPECT_EQ(settings->web_app_url, kWebAppUrl);
  EXPECT_EQ(settings->web_domain, kWebDomain);
  EXPECT_EQ(settings->web_dev_domain, kWebDevDomain);
  EXPECT_EQ(settings->update_manifest_host, kUpdateManifestHost);
  EXPECT_EQ(settings->updater_pubkey, kUpdaterPubkey);
  EXPECT_EQ(settings->bugsnag_api_key, kBugsnagApiKey);
  EXPECT_EQ(settings->bugsnag_notify_url, kBugsnagNotifyUrl);
  EXPECT_EQ(settings->product_url, kProductUrl);
}

TEST_F(SettingsTest, TheBuiltUpdaterKeyIsAnEd25519MinisignKey) {
  const std::string built = kUpdaterPubkey;
  EXPECT_EQ(built.size(), 152u);
  auto key = parse_updater_pubkey(built);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(format_updater_pubkey(*key), built);
}

TEST_F(SettingsTest, EachOverrideReplacesItsSetting) {
  const std::string pubkey = fresh_pubkey();
  env_.set("KESTRO_API_BASE_URL", "http://127.0.0.1:4100/");
  env_.set("KESTRO_WEB_APP_URL", "https://app.staging.example/");
  env_.set("KESTRO_WEB_DOMAIN", "Staging.Example");
  env_.set("KESTRO_WEB_DEV_DOMAIN", "dev.example");
  env_.set("KESTRO_UPDATE_MANIFEST_HOST", "127.0.0.1:4200");
  env_.set("KESTRO_UPDATER_PUBKEY", pubkey.c_str());
  env_.set("KESTRO_BUGSNAG_API_KEY", "0123456789abcdefABCDEF0123456789");
  env_.set("KESTRO_BUGSNAG_NOTIFY_URL", "http://127.0.0.1:4300/");
  env_.set("KESTRO_PRODUCT_URL", "https://www.staging.example");
  auto settings = load_settings();
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->api_base_url, "http://127.0.0.1:4100/");
  EXPECT_EQ(settings->web_app_url, "https://app.staging.example/");
  EXPECT_EQ(settings->web_domain, "staging.example");  // host names compare in lower case
  EXPECT_EQ(settings->web_dev_domain, "dev.example");
  EXPECT_EQ(settings->update_manifest_host, "127.0.0.1:4200");
  EXPECT_EQ(settings->updater_pubkey, pubkey);
  EXPECT_EQ(settings->bugsnag_api_key, "0123456789abcdefABCDEF0123456789");
  EXPECT_EQ(settings->bugsnag_notify_url, "http://127.0.0.1:4300/");
  EXPECT_EQ(settings->product_url, "https://www.staging.example");
}

TEST_F(SettingsTest, AnEmptyOverrideKeepsTheBuildSetting) {
  env_.set("KESTRO_WEB_DOMAIN", "");
  auto settings = load_settings();
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->web_domain, kWebDomain);
}

TEST_F(SettingsTest, AMalformedOverrideIsRefusedNamingTheSetting) {
  struct Case {
    const char* variable;
    const char* value;
    const char* reason;
  };
  // A minisign key file whose key line names another algorithm ("ED" instead of "Ed").
  const std::string wrong_algorithm = [] {
    unsigned char line[42] = {'E', 'D'};
    std::string line64(sodium_base64_ENCODED_LEN(42, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(line64.data(), line64.size(), line, 42, sodium_base64_VARIANT_ORIGINAL);
    const std::string file = "untrusted comment: key\n" + std::string(line64.c_str()) + "\n";
    std::string out(sodium_base64_ENCODED_LEN(file.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(file.data()),
                      file.size(), sodium_base64_VARIANT_ORIGINAL);
    return std::string(out.c_str());
  }();
  const Case cases[] = {
      {"KESTRO_WEB_APP_URL", "http://app.example/", "Unusable web application URL"},
      {"KESTRO_WEB_APP_URL", "javascript:alert(1)", "Unusable web application URL"},
      {"KESTRO_WEB_DOMAIN", "https://kestro.io", "is not a domain name"},
      {"KESTRO_WEB_DOMAIN", "*.kestro.io", "is not a domain name"},
      {"KESTRO_WEB_DOMAIN", "kestro..io", "is not a domain name"},
      {"KESTRO_WEB_DEV_DOMAIN", "-dev.example", "is not a domain name"},
      {"KESTRO_UPDATE_MANIFEST_HOST", "updates.example/path", "is not a host name"},
      {"KESTRO_UPDATE_MANIFEST_HOST", "updates.example:0", "has no valid port"},
      {"KESTRO_UPDATE_MANIFEST_HOST", "updates.example:99999", "has no valid port"},
      {"KESTRO_UPDATER_PUBKEY", "not base64!", "not valid Base64"},
      {"KESTRO_UPDATER_PUBKEY", "aGVsbG8=", "not a minisign public-key file"},
      {"KESTRO_UPDATER_PUBKEY", wrong_algorithm.c_str(), "not an Ed25519 minisign public key"},
      {"KESTRO_BUGSNAG_API_KEY", "0123456789abcdef", "not 32 hexadecimal characters"},
      {"KESTRO_BUGSNAG_API_KEY", "0123456789abcdef0123456789abcdeg", "not 32 hexadecimal"},
      {"KESTRO_BUGSNAG_NOTIFY_URL", "http://notify.example/", "Unusable error-reporting endpoint"},
      {"KESTRO_PRODUCT_URL", "ftp://kestro.io", "Unusable product web site"},
  };
  for (const Case& c : cases) {
    ScopedEnv bad(c.variable, c.value);
    auto settings = load_settings();
    ASSERT_FALSE(settings) << c.variable << "=" << c.value;
    const std::string& message = settings.error().message();
    EXPECT_THAT(message, HasSubstr(std::string("from the environment variable ") + c.variable))
        << message;
    EXPECT_THAT(message, HasSubstr(c.reason)) << message;
  }
}

TEST_F(SettingsTest, ARefusedUrlIsShownWithoutItsCredentials) {
  env_.set("KESTRO_WEB_APP_URL", "http://user:hunter2@app.example/?token=abc");
  auto settings = load_settings();
  ASSERT_FALSE(settings);
  EXPECT_THAT(settings.error().message(), ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(settings.error().message(), ::testing::Not(HasSubstr("token=abc")));
}

TEST_F(SettingsTest, AMalformedBuildSettingNamesTheBuildSetting) {
  auto value = read_setting("KESTRO_WEB_DOMAIN", "not a domain", "web domain", check_domain);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(),
            "Unusable web domain from the build setting KESTRO_WEB_DOMAIN: \"not a domain\" is "
            "not a domain name");
}

}  // namespace
}  // namespace kestro::config
