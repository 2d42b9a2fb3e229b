// What the user made and can no longer send is kept: in the user's world, a file saved into a
// share whose access the service has just taken away is refused, and its contents end up in
// "Recovered from Kestro" beside the folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/fake_kestro/routes/envelope.h"
#include "support/files/pattern_bytes.h"
#include "support/user_world/user_world.h"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecoveredFiles : public UserWorld {};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(RecoveredFiles, ANewFileOfAShareTheUserLostIsKeptWhereTheUserCanOpenIt) {
  ASSERT_NO_FATAL_FAILURE(launch_mounted());
  const fs::path share = at("Shared with me/Client deliveries");
  ASSERT_TRUE(fs::is_directory(share)) << extension_log();

  // The service takes the user out of the share: it is no longer listed, and what is sent
  // into it is refused.
  fake_.account().update([](AccountData& data) {
    std::erase_if(data.shares, [](const FakeShare& s) { return s.id == "share-clients"; });
  });
  fake_.script(
      "POST", "/v1.0/upload",
      ScriptedAnswer::answer(envelope_error(1604, "not a member of this share", 403)).forever());

  const std::string contents = pattern_bytes(200'000);
  const fs::path source = local("offer.bin");
  fs::create_directories(source.parent_path());
  {
    std::ofstream out(source, std::ios::binary);
    out << contents;
  }
  ok_output({"cp", source.string(), (share / "offer.bin").string()});

  const fs::path kept = home_ / "Library/CloudStorage/Recovered from Kestro/offer.bin";
  EXPECT_TRUE(eventually([&] { return fs::exists(kept) && read_all(kept) == contents; }, 5min))
      << app_output();
  // The line is written once the copy is whole: a moment after the file reads complete.
  EXPECT_TRUE(app_->wait_for_line("Kept the contents of an upload that failed", 30s))
      << app_output();
  EXPECT_FALSE(service_node("share-clients", "offer.bin").has_value());
}

}  // namespace
}  // namespace kestro::testing
