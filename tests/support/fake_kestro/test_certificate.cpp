/*
 * Generates a P-256 key, builds an X.509 certificate signed with that same key, and writes both as
 * PEM files into the object's temporary folder. Every field and extension must be set before the
 * signing step, because the signature covers them. A failing OpenSSL call becomes an exception
 * through `check`, and the smart pointers free what was built by then.
 */
#include "support/fake_kestro/test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace kestro::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The certificate stands as both issuer and subject in the context, as it signs itself.
// `X509_add_ext` stores a copy, so the extension is freed here, before `check` can throw.
void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "cannot build an extension");
  bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  check(added, "cannot add an extension");
}

// The `void*` writer lets certificates and keys share this function. The string copies the bytes
// out because the memory belongs to the BIO and goes with it.
std::string to_pem(int (*write)(BIO*, void*), void* object) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && write(bio.get(), object) == 1, "cannot write PEM");
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

int write_cert(BIO* bio, void* cert) { return PEM_write_bio_X509(bio, static_cast<X509*>(cert)); }
// No cipher and no passphrase: the key is written unencrypted, so a server can load it without a
// prompt.
int write_key(BIO* bio, void* key) {
  return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr,
                                  nullptr);
}

}  // namespace

TestCertificate::TestCertificate() {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "cannot generate a key");
  std::unique_ptr<X509, CertFree> cert(X509_new());
  check(cert != nullptr, "out of memory");
  X509* c = cert.get();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(c, 2) == 1, "cannot set the version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(c), 1) == 1, "cannot set the serial number");
  // Valid from an hour ago until seven days (604800 seconds) from now.
  check(X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr, "cannot set the start");
  check(X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600) != nullptr, "cannot set the end");
  check(X509_set_pubkey(c, key.get()) == 1, "cannot set the key");
  X509_NAME* name = X509_get_subject_name(c);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                                   0) == 1,
        "cannot set the name");
  check(X509_set_issuer_name(c, name) == 1, "cannot set the issuer");
  add_extension(c, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(c, NID_key_usage, "critical,digitalSignature,keyCertSign");
  // An IP address is verified against this entry, which has to be of type IP and not DNS.
  add_extension(c, NID_subject_alt_name, "IP:127.0.0.1");
  // `X509_sign` returns the signature's size on success, hence the test for more than 0 and not
  // for 1.
  check(X509_sign(c, key.get(), EVP_sha256()) > 0, "cannot sign");

  cert_file_ = dir_.write_file("cert.pem", to_pem(&write_cert, c));
  key_file_ = dir_.write_file("key.pem", to_pem(&write_key, key.get()));
}

}  // namespace kestro::testing
