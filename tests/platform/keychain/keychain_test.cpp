// Both keychain backends through the one interface. The Secret Service backend runs only where
// a session bus with an unlocked keyring is available (for example under dbus-run-session with
// gnome-keyring-daemon unlocked); elsewhere its tests are skipped.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "platform/keychain/memory_keychain.h"
#include "platform/keychain/secret_service_keychain.h"
#include "support/printers/keychain_printers.h"

namespace kestro::keychain {
namespace {

void round_trip(Keychain& keychain, const std::string& service) {
  auto absent = keychain.get_password(service, "auth_data");
  ASSERT_TRUE(absent) << absent.error().chain();
  EXPECT_EQ(*absent, std::nullopt);

  ASSERT_TRUE(keychain.set_password(service, "auth_data", "{\"a\":1}"));
  ASSERT_TRUE(keychain.set_password(service, "other", "x"));
  ASSERT_TRUE(keychain.set_password(service, "auth_data", "{\"a\":2}"));
  auto read = keychain.get_password(service, "auth_data");
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(*read, "{\"a\":2}");

  ASSERT_TRUE(keychain.delete_password(service, "auth_data"));
  ASSERT_TRUE(keychain.delete_password(service, "auth_data"));  // absent: still fine
  auto gone = keychain.get_password(service, "auth_data");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, std::nullopt);
  auto other = keychain.get_password(service, "other");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "x");
  ASSERT_TRUE(keychain.delete_password(service, "other"));
}

TEST(MemoryKeychainTest, RoundTripAndInjectedFailures) {
  MemoryKeychain keychain;
  round_trip(keychain, "kestro.desktop");
  keychain.fail_set(KeychainFailure::Address);
  auto failed = keychain.set_password("kestro.desktop", "auth_data", "x");
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().find<KeychainFailure>(), nullptr);
  EXPECT_EQ(*failed.error().find<KeychainFailure>(), KeychainFailure::Address);
  keychain.fail_set(std::nullopt);
  EXPECT_TRUE(keychain.set_password("kestro.desktop", "auth_data", "x"));
}

TEST(SecretServiceKeychainTest, RoundTripWhereAKeyringIsAvailable) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "no session bus";
  }
  SecretServiceKeychain keychain(std::chrono::seconds(5));
  // A service name of this run only, so parallel runs never share items.
  const std::string service = fmt::format("kestro.desktop.test.{:x}", std::random_device{}());
  auto probe = keychain.get_password(service, "probe");
  if (!probe) GTEST_SKIP() << "no usable keyring: " << probe.error().message();
  auto stored = keychain.set_password(service, "probe", "p");
  if (!stored) GTEST_SKIP() << "keyring refuses items: " << stored.error().message();
  ASSERT_TRUE(keychain.delete_password(service, "probe"));
  round_trip(keychain, service);
}

TEST(SecretServiceKeychainTest, NoBusIsAnAddressFailureNotAHang) {
  // A bus address that leads nowhere: the call fails quickly instead of waiting.
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  if (saved) GTEST_SKIP() << "a session bus is present; the bus is fixed for the process";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestro-test-bus", 1);
  SecretServiceKeychain keychain(std::chrono::seconds(5));
  auto read = keychain.get_password("kestro.desktop.test", "auth_data");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_FALSE(read);
  ASSERT_NE(read.error().find<KeychainFailure>(), nullptr);
  EXPECT_EQ(*read.error().find<KeychainFailure>(), KeychainFailure::Address)
      << read.error().message();
}

}  // namespace
}  // namespace kestro::keychain
