/*
 * Builds a throwaway certificate authority with OpenSSL and issues server certificates signed by
 * it, as PEM text and as files. The TestCa constructor makes the CA's key and certificate and
 * keeps both until destruction, because issue() signs with them. Each certificate is filled in
 * completely before it is signed, since the signature covers the names, dates and extensions.
 * ScopedEnv separately swaps an environment variable and puts it back.
 */
#include "tests/support/test_ca.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/tempdir.h"

namespace vn::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return key;
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string certPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, cert) == 1, "write certificate");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

// Some values are computed from the context: "hash" uses the subject's public key, and "keyid"
// copies the issuer's subject key identifier. The key must therefore be set first, and the CA must
// carry its identifier before it issues anything. X509_add_ext stores a copy, so the extension is
// freed here.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// Returns an unsigned certificate without an issuer, owned by the caller. Both times are offsets
// in seconds from now.
X509* newCertificate(EVP_PKEY* subjectKey, const std::string& commonName, long serial, long notBefore,
                     long notAfter) {
  X509* cert = X509_new();
  // X.509 versions count from zero: 2 means v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert), notAfter);
  X509_set_pubkey(cert, subjectKey);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

bool isAddress(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

TestCa::TestCa(std::string folder, std::string commonName) : folder_(std::move(folder)) {
  EVP_PKEY* key = newKey();
  X509* cert = newCertificate(key, commonName, serial_++, -3600, 10L * 365 * 86400);
  // Issuer and subject are the same name, which makes this a self-signed root.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, key, EVP_sha256()) > 0, "sign CA");
  key_ = key;
  cert_ = cert;
  caPem_ = certPem(cert);
  static std::atomic<int> made{0};
  // The counter is shared by the whole process, so several CAs in one folder write ca-1.pem,
  // ca-2.pem and so on without overwriting each other.
  caFile_ = folder_ + "/ca-" + std::to_string(++made) + ".pem";
  writeFile(caFile_, caPem_);
}

TestCa::~TestCa() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

TestCertificate TestCa::issue(const std::string& fileStem, const CertificateOptions& options) {
  auto* caKey = static_cast<EVP_PKEY*>(key_);
  auto* caCert = static_cast<X509*>(cert_);
  EVP_PKEY* key = newKey();
  const std::string commonName = options.names.empty() ? "test server" : options.names.front();
  // The CA took serial 1, so the first certificate issued gets 2.
  X509* cert = newCertificate(key, commonName, serial_++, options.notBefore, options.notAfter);
  X509_set_issuer_name(cert, X509_get_subject_name(caCert));
  addExtension(cert, caCert, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert, caCert, NID_key_usage, "critical,digitalSignature");
  addExtension(cert, caCert, NID_ext_key_usage, "serverAuth");
  addExtension(cert, caCert, NID_authority_key_identifier, "keyid");
  if (!options.names.empty()) {
    std::string altNames;
    for (const std::string& name : options.names) {
      if (!altNames.empty()) altNames += ",";
      // The type prefix decides how a client matches the name: "localhost" and "::1" together give
      // "DNS:localhost,IP:::1".
      altNames += (isAddress(name) ? "IP:" : "DNS:") + name;
    }
    addExtension(cert, caCert, NID_subject_alt_name, altNames);
  }
  check(X509_sign(cert, caKey, EVP_sha256()) > 0, "sign certificate");

  TestCertificate issued;
  issued.certPem = certPem(cert) + caPem_;
  issued.keyPem = keyPem(key);
  issued.certFile = folder_ + "/" + fileStem + ".crt";
  issued.keyFile = folder_ + "/" + fileStem + ".key";
  writeFile(issued.certFile, issued.certPem);
  writeFile(issued.keyFile, issued.keyPem);
  X509_free(cert);
  EVP_PKEY_free(key);
  return issued;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    // Copied into a string, because the setenv below may invalidate the pointer from getenv.
    old_ = old;
  }
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  // A variable that was unset is removed again rather than left empty; had_ tells the two cases
  // apart.
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace vn::testing
