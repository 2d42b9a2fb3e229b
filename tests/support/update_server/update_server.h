// An update manifest server on 127.0.0.1 and a minisign key pair made for the test, for the
// tests of the update paths: the manifest offers a version whose archive is signed with the
// pair (or not), and the archive route can be made to fail or to send an archive that never
// ends.
//
// Thread safety: the server's handlers read the members under a mutex; set them from the
// test's thread.
#pragma once

#include <httplib.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kestro::testing {

class UpdateKeyPair {
 public:
  UpdateKeyPair() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk_.data(), sk_.data());
  }

  // The minisign public-key file.
  std::string public_key() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id_.data()), id_.size());
    raw.append(reinterpret_cast<const char*>(pk_.data()), pk_.size());
    return "untrusted comment: minisign public key\n" + b64(raw) + "\n";
  }

  // The manifest's signature field: Base64 of a prehashed minisign signature file.
  std::string sign(std::string_view data) const {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), sk_.data());
    std::string line = "ED";
    line.append(reinterpret_cast<const char*>(id_.data()), id_.size());
    line.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    const std::string trusted = "timestamp:1700000000\tfile:kestro.tar.gz";
    std::string global_input(reinterpret_cast<const char*>(sig.data()), sig.size());
    global_input += trusted;
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk_.data());
    const std::string text =
        "untrusted comment: signature\n" + b64(line) + "\ntrusted comment: " + trusted + "\n" +
        b64(std::string(reinterpret_cast<const char*>(global.data()), global.size())) + "\n";
    return b64(text);
  }

 private:
  static std::string b64(std::string_view data) {
    std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                      data.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
  }

  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
  std::array<unsigned char, 8> id_{1, 2, 3, 4, 5, 6, 7, 8};
};

class UpdateServer {
 public:
  UpdateServer() {
    server_.Get(R"(/update/(\w+)/(\w+))", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++manifest_requests_;
      if (manifest_.empty()) {
        res.status = 204;
        return;
      }
      res.set_content(manifest_, "application/json");
    });
    server_.Get("/kestro.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++archive_requests_;
      res.status = archive_status_;
      if (endless_) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [](std::size_t, httplib::DataSink& sink) {
                                           static const std::string piece(64 * 1024, 'x');
                                           return sink.write(piece.data(), piece.size());
                                         });
        return;
      }
      res.set_content(archive_, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the loop runs would be lost (and the join would wait for ever).
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~UpdateServer() {
    server_.stop();
    thread_.join();
  }

  std::string endpoint() const { return base() + "/update/{{target}}/{{arch}}"; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& archive() const { return archive_; }

  // Offers `version` with a signature of the archive by `keys`; notes and date optional.
  void offer(const std::string& version, const std::string& signature, bool with_notes = true) {
    std::lock_guard lock(mutex_);
    manifest_ = R"({"version":")" + version + R"(",)" +
                (with_notes ? R"("notes":"Fixes","pub_date":"2026-12-01T10:00:00Z",)" : "") +
                R"("url":")" + base() + R"(/kestro.tar.gz","signature":")" + signature + R"(")" +
                (size_ ? R"(,"size":)" + std::to_string(*size_) : std::string()) + "}";
  }
  // The size the next offers give for the archive (none: no "size" member).
  void announce_size(std::optional<std::uint64_t> size) {
    std::lock_guard lock(mutex_);
    size_ = size;
  }
  // The archive route sends bytes for as long as the client reads them, chunked.
  void send_endless_archive() {
    std::lock_guard lock(mutex_);
    endless_ = true;
  }
  // A manifest that offers nothing newer than `version`.
  void offer_nothing_newer(const std::string& version) { offer(version, "unused"); }
  void fail_archive(int status) {
    std::lock_guard lock(mutex_);
    archive_status_ = status;
  }
  int manifest_requests() const {
    std::lock_guard lock(mutex_);
    return manifest_requests_;
  }
  int archive_requests() const {
    std::lock_guard lock(mutex_);
    return archive_requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string manifest_;
  std::string archive_ = "archive bytes of the new version";
  int archive_status_ = 200;
  int manifest_requests_ = 0;
  int archive_requests_ = 0;
  std::optional<std::uint64_t> size_;
  bool endless_ = false;
};

}  // namespace kestro::testing
