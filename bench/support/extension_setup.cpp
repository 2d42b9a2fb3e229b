/*
 * Prepares both ends of an extension benchmark: the file and token on the fake service, and the
 * files of user u1 in the app group container. The same token has to be given to both for
 * downloads to be accepted as that user's.
 */
#include "support/extension_setup.h"

#include <filesystem>
#include <fstream>
#include <utility>

#include "path/app_group.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/files/pattern_bytes.h"

namespace kestro::bench {

std::string serve_big_file(testing::FakeKestro& fake, std::size_t size, const std::string& token) {
  testing::install_storage_routes(fake);
  testing::FakeNode node;
  node.id = "big";
  node.container_id = "w1";
  node.name = "big.bin";
  node.contents = testing::pattern_bytes(size);
  // Taken before the node is moved into the account below.
  std::string hash = testing::fake_sha256_hex(node.contents);
  fake.account().update([&](testing::AccountData& d) { d.access_token = token; });
  testing::add_fake_node(fake.account(), std::move(node));
  return hash;
}

void write_sign_in(const std::string& token) {
  const std::filesystem::path container = *path::app_group_container_path();
  // The token is put into the JSON as it is, without escaping, so it must hold no quotes or
  // backslashes.
  if (token.empty())
    std::ofstream(container / "auth.json") << R"({"user_id":"u1"})";
  else
    std::ofstream(container / "auth.json")
        << R"({"user_id":"u1","auth_token":")" << token << R"("})";
}

void open_signed_in_user(testing::UserDatabase& db, const std::string& token) {
  const std::filesystem::path container = *path::app_group_container_path();
  write_sign_in(token);
  std::ofstream(container / "initial_sync_complete") << "1";
  // The folder's name is the user_id that write_sign_in puts in auth.json; change them together.
  db.open(container / "u1" / "sync_v1.db");
}

}  // namespace kestro::bench
