// A throwaway TLS identity for test servers: a self-signed certificate for the IP address
// 127.0.0.1 (and nothing else) with its private key, written as PEM files into a temporary
// folder that is removed with the object.
//
// Trusting `cert_file()` (as the client's CA bundle) makes https://127.0.0.1:<port>/ verify;
// any other name, or the system's roots, must fail verification. Construction throws
// std::runtime_error when OpenSSL cannot make the key or certificate. Read-only afterwards;
// usable from any thread.
#pragma once

#include <filesystem>

#include "support/files/temp_dir.h"

namespace kestro::testing {

class TestCertificate {
 public:
  TestCertificate();

  const std::filesystem::path& cert_file() const { return cert_file_; }
  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  TempDir dir_;
  std::filesystem::path cert_file_;
  std::filesystem::path key_file_;
};

}  // namespace kestro::testing
