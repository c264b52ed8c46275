// The service provider's own RSA key pair and self-signed certificate, kept
// in "key.pem" and "cert.pem" of the SAML directory: requests are signed and
// encrypted assertions decrypted with it, and the metadata publishes the
// certificate.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "lib/util/error.h"

namespace tavrin::security::providers::samlprovider {

class MemoryX509KeyStore {
 public:
  // `private_key_pem`: one "PRIVATE KEY" PEM block (PKCS #8, RSA);
  // `cert_der`: the certificate in DER form.
  MemoryX509KeyStore(std::string private_key_pem, std::string cert_der)
      : privateKey_(std::move(private_key_pem)), cert_(std::move(cert_der)) {}

  // The key (PEM) and the certificate (DER).
  std::pair<const std::string&, const std::string&> GetKeyPair() const { return {privateKey_, cert_}; }
  const std::string& PrivateKeyPEM() const { return privateKey_; }
  const std::string& CertificateDER() const { return cert_; }

 private:
  std::string privateKey_;
  std::string cert_;
};

// What NewX509KeyStore gives: a store, an error, or both (a pair made afresh
// together with the reason the old one was replaced).
struct KeyStoreResult {
  std::optional<MemoryX509KeyStore> store;
  std::optional<util::Error> error;
};

// Creates `directory` (and its parents, mode 0777 before the umask), then
// loads "key.pem" and "cert.pem" when both exist and makes a new pair when
// either is missing, the certificate does not parse or has expired at `now`.
KeyStoreResult NewX509KeyStore(const std::string& directory,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The key (first PEM block, PKCS #8, RSA only) and the bytes of the first PEM
// block of the certificate file, whatever its type.
util::Result<MemoryX509KeyStore> LoadKeyPair(const std::string& cert_path, const std::string& key_path);

// A new RSA-2048 key and a self-signed certificate valid from five minutes
// before `now` for 1825 days, written to both files (certificate 0666, key
// 0600, before the umask; existing files are truncated).
util::Result<MemoryX509KeyStore> GenerateKeyPair(const std::string& cert_path, const std::string& key_path,
                                                 std::chrono::system_clock::time_point now);

}  // namespace tavrin::security::providers::samlprovider
