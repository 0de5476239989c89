#pragma once
// A certificate authority made at test time, so that TLS tests run with full verification:
// point SSL_CERT_FILE at caFile() and connect to a server using a certificate issued here.

#include <string>
#include <vector>

namespace vn::testing {

struct TestCertificate {
  std::string certFile;  // PEM: the certificate followed by the CA's
  std::string keyFile;   // PEM: its private key (P-256)
  std::string certPem;
  std::string keyPem;
};

struct CertificateOptions {
  // DNS names or IP addresses (v4 or v6) the certificate is valid for.
  std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
  // Validity relative to now, in seconds; a negative `notAfter` makes an expired certificate.
  long notBefore = -3600;
  long notAfter = 86400;
};

class TestCa {
 public:
  // Creates the CA's key and self-signed certificate in `folder` (which must exist).
  explicit TestCa(std::string folder, std::string commonName = "Tembrix Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& caFile() const { return caFile_; }
  const std::string& caPem() const { return caPem_; }

  // Issues a server certificate; `fileStem` names its files in the folder.
  TestCertificate issue(const std::string& fileStem, const CertificateOptions& options = {});

 private:
  std::string folder_;
  std::string caFile_;
  std::string caPem_;
  void* key_ = nullptr;   // EVP_PKEY*
  void* cert_ = nullptr;  // X509*
  long serial_ = 1;
};

// Sets an environment variable for the scope and restores the earlier value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace vn::testing
