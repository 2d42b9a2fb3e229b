/*
 * Drives the updater end to end against local HTTP servers: a manifest is offered, check() turns
 * it into an update, and download_and_install() fetches the archive, verifies its signature and
 * passes the file to an install callback that records its bytes. Signatures are made on the spot
 * with libsodium in the minisign text form, so good, foreign and mismatched ones can all be
 * produced. The bounded download tests add size limits and the fate of the staged file. Signature
 * checking, version comparison and the bundle swap are also tested directly, without a server.
 */
#include "platform/shell/updater/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/shell/updater/bundle_swap.h"
#include "platform/shell/updater/minisign.h"
#include "support/files/temp_dir.h"
#include "support/update_server/update_server.h"

namespace kestro::shell {
namespace {

// The encoded length libsodium gives includes a terminating NUL, which the final resize drops: 3
// bytes need a buffer of 5 and leave 4 characters.
std::string b64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A minisign key pair made for the test, and signatures in the file form.
struct KeyPair {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  // The id is the same in every KeyPair, so a signature by another pair carries a matching id and
  // can be refused only by the cryptographic check.
  std::array<unsigned char, 8> id{1, 2, 3, 4, 5, 6, 7, 8};

  KeyPair() {
    // sodium_init() answers 0 the first time and 1 when the library is already set up, so only a
    // negative result is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk.data());
  }
  // The encoded line holds the algorithm mark, the key id and the key: 2 + 8 + 32 = 42 bytes,
  // which become 56 base64 characters.
  std::string public_key() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return "untrusted comment: minisign public key\n" +
           b64(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()) + "\n";
  }
  // Builds the four-line signature text: a comment, the signature line, the trusted comment and a
  // global signature. With `prehashed` the key signs the 64-byte BLAKE2b hash of the data,
  // otherwise the data itself.
  std::string sign(std::string_view data, bool prehashed = true) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    if (prehashed) {
      crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), sk.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), sk.data());
    }
    // The mark tells the verifier which form to check: "ED" for a signed hash, "Ed" for signed
    // data. With the 8-byte id and 64-byte signature the line has 74 bytes before encoding.
    std::string line = prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(id.data()), id.size());
    line.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    const std::string trusted = "timestamp:1700000000\tfile:kestro.tar.gz";
    // The global signature covers the first signature followed by the trusted comment, which binds
    // that comment to this signature. The mark and the key id are not part of its input.
    std::string global_input(reinterpret_cast<const char*>(sig.data()), sig.size());
    global_input += trusted;
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk.data());
    const std::string text = "untrusted comment: signature\n" +
                             b64(reinterpret_cast<const unsigned char*>(line.data()), line.size()) +
                             "\ntrusted comment: " + trusted + "\n" +
                             b64(global.data(), global.size()) + "\n";
    // The whole text is encoded once more, so it fits into a JSON string without escaping its line
    // breaks.
    return b64(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
};

// Handlers run on the server's threads and read these fields without a lock. A test therefore
// changes them only between requests, and reads `requested` after check() has returned.
struct ManifestServer {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::string manifest;
  std::string archive = "archive bytes of 0.4.0";
  int archive_status = 200;
  std::string requested;

  ManifestServer() {
    // Each \w+ takes one path segment of letters, digits and underscores, so an architecture such
    // as x86_64 matches.
    server.Get(R"(/update/(\w+)/(\w+))",
               [this](const httplib::Request& req, httplib::Response& res) {
                 requested = req.path;
                 res.set_content(manifest, "application/json");
               });
    server.Get("/kestro.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      // The body is sent whatever the status is, so with a 404 the client still receives the
      // correctly signed bytes and has to refuse by the status.
      res.status = archive_status;
      res.set_content(archive, "application/octet-stream");
    });
    // Binding before the thread starts makes the port known at once, so base() is usable as soon
    // as the constructor ends.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // A stop before the loop runs would be lost (and the join would wait for ever).
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind() return so that the join can finish; destroying a thread that
  // is still joinable would end the program.
  ~ManifestServer() {
    server.stop();
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  void offer(const std::string& version, const std::string& signature) {
    manifest = R"({"version":")" + version +
               R"(","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z","url":")" + base() +
               R"(/kestro.tar.gz","signature":")" + signature + R"("})";
  }
};

std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The updater from make() keeps a callback that points to this fixture, so the fixture must
// outlive it. The tests declare the fixture first, which destroys it last.
struct Fixture {
  KeyPair keys;
  ManifestServer server;
  kestro::testing::TempDir staging;
  std::vector<std::string> installed;
  Result<Updater> make(std::string key) {
    auto client = api::http::Client::create();
    EXPECT_TRUE(client);
    UpdaterConfig config;
    // The updater fills in the placeholders in double braces; the first test compares the path
    // that reaches the server.
    config.endpoint = server.base() + "/update/{{target}}/{{arch}}";
    config.public_key = std::move(key);
    config.current_version = "0.3.3";
    config.staging_dir = staging.path();
    return Updater::create(config, *client, [this](const std::filesystem::path& archive) -> Status {
      // The contents are recorded rather than the path, because the staged file is gone once the
      // install is over.
      installed.push_back(file_text(archive));
      return {};
    });
  }
};

TEST(Updater, AGoodSignatureInstalls) {
  Fixture f;
  f.server.offer("0.4.0", f.keys.sign(f.server.archive));
  auto updater = f.make(f.keys.public_key());
  ASSERT_TRUE(updater) << updater.error().chain();
  auto update = updater->check();
  ASSERT_TRUE(update) << update.error().chain();
  ASSERT_TRUE(update->has_value());
  EXPECT_EQ((*update)->version, "0.4.0");
  EXPECT_EQ((*update)->notes, "Fixes");
  EXPECT_EQ(f.server.requested, "/update/linux/" + machine_arch());
  std::size_t bytes = 0;
  bool finished = false;
  // The progress callback gets the size of each piece, not a running total, so the sum must reach
  // the archive's 22 bytes.
  auto installed = updater->download_and_install(
      **update, [&](std::size_t n, auto) { bytes += n; }, [&] { finished = true; });
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_EQ(f.installed, std::vector<std::string>{f.server.archive});
  EXPECT_EQ(bytes, f.server.archive.size());
  EXPECT_TRUE(finished);
}

TEST(Updater, BadOrMissingSignaturesAndFailedDownloadsInstallNothing) {
  Fixture f;
  KeyPair other;
  auto updater = f.make(f.keys.public_key());
  ASSERT_TRUE(updater);
  // The first signature is genuine and from the right key but covers other bytes; the second
  // covers the right bytes but comes from a foreign key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tampered", f.keys.sign("other bytes")},
      {"other key", other.sign(f.server.archive)},
      {"missing", ""},
      {"garbage", "bm90IGEgc2lnbmF0dXJl"},
  };
  for (const auto& [name, signature] : cases) {
    f.server.offer("0.4.0", signature);
    auto update = updater->check();
    // check() still reports the update when its signature is bad; the refusal comes from
    // download_and_install().
    ASSERT_TRUE(update && update->has_value()) << name;
    EXPECT_FALSE(updater->download_and_install(**update)) << name;
  }
  // The signature is good this time, which leaves the 404 as the only reason to fail.
  f.server.offer("0.4.0", f.keys.sign(f.server.archive));
  f.server.archive_status = 404;
  auto update = updater->check();
  ASSERT_TRUE(update && update->has_value());
  auto failed = updater->download_and_install(**update);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Download request failed with status: 404");
  EXPECT_TRUE(f.installed.empty());
}

TEST(Updater, NoNewerVersionAndNoKey) {
  Fixture f;
  f.server.offer("0.3.3", f.keys.sign(f.server.archive));
  auto updater = f.make(f.keys.public_key());
  ASSERT_TRUE(updater);
  auto update = updater->check();
  ASSERT_TRUE(update);
  // An offer equal to the current 0.3.3 is a successful check with no update in it, not an error.
  EXPECT_FALSE(update->has_value());
  auto none = f.make("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Updater not available");
}

TEST(Updater, PlainSignaturesVerifyToo) {
  KeyPair keys;
  EXPECT_TRUE(verify_minisign("data", keys.sign("data", false), keys.public_key()));
  EXPECT_FALSE(verify_minisign("date", keys.sign("data", false), keys.public_key()));
}

// A file is checked as its bytes would be, in both forms, without holding it: a file larger
// than one read block, an empty one, and one changed by a byte.
TEST(Updater, SignaturesVerifyFromAFile) {
  KeyPair keys;
  KeyPair other;
  kestro::testing::TempDir tmp;
  std::string big(600 * 1024, '\0');
  // The pattern repeats every 251 bytes, which does not divide a power-of-two block size, so
  // blocks read twice or out of order would change the result.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  for (const std::string& data : {big, std::string()}) {
    tmp.write_file("archive", data);
    for (const bool prehashed : {true, false}) {
      SCOPED_TRACE(::testing::Message() << data.size() << (prehashed ? " prehashed" : " plain"));
      const std::string signature = keys.sign(data, prehashed);
      EXPECT_TRUE(verify_minisign_file(tmp / "archive", signature, keys.public_key()));
      EXPECT_FALSE(
          verify_minisign_file(tmp / "archive", other.sign(data, prehashed), keys.public_key()));
      // This signature is by the right key but for data one byte longer, which also gives the
      // empty file a mismatch.
      EXPECT_FALSE(verify_minisign_file(tmp / "archive", keys.sign(data + "!", prehashed),
                                        keys.public_key()));
    }
  }
  EXPECT_FALSE(verify_minisign_file(tmp / "missing", keys.sign(""), keys.public_key()));
}

TEST(Updater, VersionsCompareSemantically) {
  struct Case {
    std::string a, b;
    int order;
  };
  // Parts compare as numbers, so 0.10.0 is above 0.9.9 although it sorts lower as text. A leading
  // v and build metadata do not count, and a pre-release is below its release.
  for (const Case& c : std::vector<Case>{{"0.3.3", "0.3.3", 0},
                                         {"0.10.0", "0.9.9", 1},
                                         {"v1.0.0", "1.0.0", 0},
                                         {"1.0.0-beta.1", "1.0.0", -1},
                                         {"1.0.0-alpha", "1.0.0-beta", -1},
                                         {"2.0.0+build5", "2.0.0", 0}}) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " " << c.b;
  }
  // Versions without three numeric parts give no order at all instead of a guessed one.
  EXPECT_FALSE(compare_versions("1.0", "1.0.0"));
  EXPECT_FALSE(compare_versions("x.y.z", "1.0.0"));
}

// The archive is streamed to one owner-only file in the staging folder and bounded by the
// manifest's size and the updater's maximum, before and while it comes; the file is gone
// afterwards, whatever happened.
class BoundedDownloadTest : public ::testing::Test {
 protected:
  // The default limit is 65536 bytes, the figure the expected errors name. Each call reads the
  // current server_, so a replaced server needs a new updater.
  Result<Updater> make(std::uint64_t most = 64 * 1024) {
    auto client = api::http::Client::create();
    EXPECT_TRUE(client);
    UpdaterConfig config;
    config.endpoint = server_->endpoint();
    config.public_key = keys_.public_key();
    config.current_version = "0.3.3";
    config.staging_dir = tmp_.path();
    config.max_archive_bytes = most;
    return Updater::create(config, *client, [this](const std::filesystem::path& archive) {
      // The file's mode and path are checked inside the install callback because the file exists
      // only for that time.
      struct stat st {};
      EXPECT_EQ(::stat(archive.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600U);
      EXPECT_EQ(archive, tmp_ / kUpdateArchiveFile);
      installed_.push_back(file_text(archive));
      return Status{};
    });
  }
  // The updater used for the check is dropped here; the tests hand the returned update to another
  // one from make(), so an update must not depend on the updater that found it.
  Result<std::optional<Update>> offered() {
    server_->offer("0.4.0", keys_.sign(server_->archive()));
    auto updater = make();
    if (!updater) return fail(updater.error());
    return updater->check();
  }

  kestro::testing::TempDir tmp_;
  kestro::testing::UpdateKeyPair keys_;
  std::unique_ptr<kestro::testing::UpdateServer> server_ =
      std::make_unique<kestro::testing::UpdateServer>();
  std::vector<std::string> installed_;
};

TEST_F(BoundedDownloadTest, AnArchiveOfTheAnnouncedSizeInstallsFromItsFile) {
  server_->announce_size(server_->archive().size());
  auto update = offered();
  ASSERT_TRUE(update && update->has_value()) << (update ? "none" : update.error().chain());
  EXPECT_EQ((*update)->size, server_->archive().size());
  auto updater = make();
  ASSERT_TRUE(updater);
  auto installed = updater->download_and_install(**update);
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_EQ(installed_, std::vector<std::string>{server_->archive()});
  EXPECT_FALSE(std::filesystem::exists(tmp_ / kUpdateArchiveFile));
}

TEST_F(BoundedDownloadTest, AnArchiveBeyondItsBoundsIsRefusedAndLeavesNothing) {
  // Taken from the first server but applied to the later ones, so it relies on every UpdateServer
  // having an archive of the same length.
  const std::uint64_t size = server_->archive().size();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
    int archive_requests;  // 0: refused before anything was sent
  };
  // The smaller bound applies: 65536 without an announced size, otherwise the manifest's figure.
  // Too many bytes stop the download, too few show only at its end, and an announced 1000000 is
  // refused before any request.
  const std::vector<Case> cases = {
      {"endless", [&] { server_->send_endless_archive(); },
       "the answer is larger than the 65536 bytes allowed", 1},
      {"larger than the manifest says", [&] { server_->announce_size(size - 5); },
       "the answer is larger than the " + std::to_string(size - 5) + " bytes allowed", 1},
      {"shorter than the manifest says", [&] { server_->announce_size(size + 5); },
       "The update archive has " + std::to_string(size) + " bytes, not the " +
           std::to_string(size + 5) + " its manifest gives",
       1},
      {"a manifest size beyond the most", [&] { server_->announce_size(1'000'000); },
       "The update archive of 1000000 bytes is larger than the 65536 bytes allowed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server starts without the previous case's settings or request count. The arrange
    // functions look up server_ when called, so they must run after this line.
    server_ = std::make_unique<kestro::testing::UpdateServer>();
    c.arrange();
    // A file an earlier run left behind is replaced, never appended to.
    tmp_.write_file(std::string(kUpdateArchiveFile), "left behind");
    auto update = offered();
    ASSERT_TRUE(update && update->has_value());
    auto updater = make();
    ASSERT_TRUE(updater);
    auto failed = updater->download_and_install(**update);
    ASSERT_FALSE(failed);
    // The whole chain is searched because the size error may be wrapped in a more general one.
    EXPECT_THAT(failed.error().chain(), ::testing::HasSubstr(c.error));
    EXPECT_EQ(server_->archive_requests(), c.archive_requests);
    EXPECT_TRUE(installed_.empty());
    // The old file survives only when the update is refused before any download; once the archive
    // is requested, the file is replaced and then removed.
    EXPECT_EQ(std::filesystem::exists(tmp_ / kUpdateArchiveFile), c.archive_requests == 0);
    std::filesystem::remove(tmp_ / kUpdateArchiveFile);
  }
}

TEST(BundleSwap, ARealArchiveReplacesTheBundleAndABrokenOneChangesNothing) {
  kestro::testing::TempDir tmp;
  tmp.write_file("bundle/version", "old");
  tmp.write_file("src/version", "new");
  platform::process::SystemProcessRunner runner;
  // Packing "." from inside src keeps the folder name out of the archive, so version lands
  // directly in the bundle.
  auto packed =
      runner.run({"tar", "-czf", (tmp / "u.tar.gz").string(), "-C", (tmp / "src").string(), "."});
  ASSERT_TRUE(packed && *packed == 0);
  tmp.write_file("broken.tar.gz", "not an archive");

  // The broken archive goes first on the same bundle, so the later success also shows that the
  // failed attempt left nothing in the way.
  EXPECT_FALSE(install_by_swap(tmp / "bundle", tmp / "broken.tar.gz", runner));
  EXPECT_EQ(tmp.read_file("bundle/version"), "old");
  ASSERT_TRUE(install_by_swap(tmp / "bundle", tmp / "u.tar.gz", runner));
  EXPECT_EQ(tmp.read_file("bundle/version"), "new");
  EXPECT_FALSE(std::filesystem::exists(tmp / "bundle.old"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "bundle.new"));
}

}  // namespace
}  // namespace kestro::shell
