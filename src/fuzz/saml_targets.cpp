// What an identity provider sends: SAML responses posted back through the
// browser (unsigned, forged and encrypted ones alike) and the metadata
// documents read from its address.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "lib/util/base64.h"
#include "security/providers/samlprovider/documents.h"
#include "security/providers/samlprovider/keystore.h"
#include "security/providers/samlprovider/response.h"

namespace tavrin::fuzz {

namespace saml = security::providers::samlprovider;

namespace {

// The service provider's settings, with a key pair made once per process:
// it opens encrypted assertions and is the one IdP certificate trusted, so
// a response the input did not sign with it must be refused.
const saml::SPSettings& Settings() {
  static const saml::SPSettings sp = [] {
    saml::SPSettings s;
    s.acs_url = "https://sp.example/saml/acs";
    s.sp_issuer = s.audience = "https://sp.example";
    s.idp_issuer = "urn:test:idp";
    char dir[] = "/tmp/tavrin-fuzz-saml-XXXXXX";
    const char* d = ::mkdtemp(dir);
    Check(d != nullptr, "no directory for the SAML key pair");
    const std::filesystem::path p(d);
    auto keys = saml::GenerateKeyPair((p / "cert.pem").string(), (p / "key.pem").string(),
                                      std::chrono::system_clock::now());
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
    Check(keys.has_value(), "no SAML key pair");
    s.idp_certificates = {keys->CertificateDER()};
    s.keys = std::move(*keys);
    return s;
  }();
  return sp;
}

}  // namespace

int FuzzSAMLResponse(const uint8_t* data, size_t size) {
  QuietLogs();
  const std::string_view xml = AsText(data, size);
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + std::chrono::hours(12);
  // Nothing the input holds carries this process's signature.
  auto info = saml::RetrieveAssertionInfo(Settings(), util::Base64Encode(xml), now);
  Check(!info.has_value(), "a response no trusted key signed was accepted");
  // The form field as sent, whatever it holds.
  (void)saml::RetrieveAssertionInfo(Settings(), xml, now);
  return 0;
}

int FuzzSAMLMetadata(const uint8_t* data, size_t size) {
  QuietLogs();
  auto md = saml::ParseMetadata(AsText(data, size));
  if (!md) return 0;
  if (md->idp)
    for (const auto& k : md->idp->key_descriptors)
      for (const auto& c : k.certificates) (void)saml::DecodeBase64X509Certificate(c);
  (void)saml::NewIdentityProvider(*md);
  return 0;
}

}  // namespace tavrin::fuzz
