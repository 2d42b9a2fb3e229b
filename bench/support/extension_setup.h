// What the extension's benchmarks set up before the extension process starts: the file the
// fake service serves for the content downloads, and the user's signed-in state in the app
// group container (the sign-in file, the initial sync marked complete, the user database).
#pragma once

#include <cstddef>
#include <string>

#include "support/fake_kestro/fake_kestro.h"
#include "support/sql_reading/user_database.h"

namespace kestro::bench {

// The storage routes, `token` as the account's access token, and file "big" ("big.bin", in
// workspace w1) of `size` patterned bytes. Answers the file's sha256 in hex.
std::string serve_big_file(testing::FakeKestro& fake, std::size_t size, const std::string& token);

// User u1 signed in (with `token` in the sign-in file when there is one), its initial sync
// complete, and `db` opened on its database.
void open_signed_in_user(testing::UserDatabase& db, const std::string& token = "");

// The sign-in file of user u1, with `token` when there is one.
void write_sign_in(const std::string& token);

}  // namespace kestro::bench
