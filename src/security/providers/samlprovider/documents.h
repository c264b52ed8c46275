// The SAML 2.0 documents of the service provider: the identity provider's
// metadata read, our own metadata and authentication request written, and
// the settings they are made from. Internal to the package.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "security/providers/samlprovider/keystore.h"

namespace tavrin::security::providers::samlprovider {

inline constexpr std::string_view kBindingRedirect = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect";
inline constexpr std::string_view kBindingPOST = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";
inline constexpr std::string_view kPasswordProtectedTransport =
    "urn:oasis:names:tc:SAML:2.0:ac:classes:PasswordProtectedTransport";
inline constexpr std::string_view kDefaultNameIDFormat = "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress";

// The parts of an entity descriptor the provider uses.
struct EntityDescriptor {
  struct KeyDescriptor {
    std::string use;                        // "signing", "encryption" or ""
    std::vector<std::string> certificates;  // X509Certificate texts, in order
  };
  struct Endpoint {
    std::string binding;
    std::string location;
  };
  struct IDPSSODescriptor {
    std::vector<KeyDescriptor> key_descriptors;
    std::vector<Endpoint> single_sign_on_services;
    std::vector<std::string> name_id_formats;
  };
  std::string entity_id;
  std::optional<IDPSSODescriptor> idp;
};

// Reads a SAML 2.0 metadata EntityDescriptor.
util::Result<EntityDescriptor> ParseMetadata(std::string_view body);

struct IdentityProvider {
  std::string Name;
  std::string NameIDFormat;
  std::string SSOURL;
  std::string EntityID;
  void SetName(std::string name) { Name = std::move(name); }
};

// The IdP as its metadata describes it: the Redirect-binding single
// sign-on address, the first name-identifier format, the entity ID.
util::Result<IdentityProvider> NewIdentityProvider(const EntityDescriptor& metadata);

// Whitespace removed, standard base64, a DER certificate that parses:
// the DER bytes.
util::Result<std::string> DecodeBase64X509Certificate(std::string_view text);

// What the documents are made from and responses checked against.
struct SPSettings {
  std::string idp_sso_url;
  std::string idp_issuer;
  std::string acs_url;
  std::string sp_issuer;
  std::string audience;
  bool sign_requests = false;
  // Exclusive canonicalisation with the inclusive-namespace prefix "ds".
  bool exc_c14n_ds_prefix = false;
  // RequestedAuthnContext "exact" PasswordProtectedTransport.
  bool request_password_protected_transport = false;
  std::vector<std::string> idp_certificates;  // DER, trusted for IdP signatures
  std::optional<MemoryX509KeyStore> keys;
  std::string name_id_format = std::string(kDefaultNameIDFormat);
};

// Our metadata document: entity ID, the assertion consumer service (POST),
// the certificate for signing and encryption when there is a key pair,
// whether requests are signed, the name-identifier format.
util::Result<std::string> BuildSPMetadata(const SPSettings& sp);

// The AuthnRequest (ID `request_id`, issued at `now`) as XML, signed
// (enveloped) when request signing is on.
util::Result<std::string> BuildAuthnRequest(const SPSettings& sp, std::string_view request_id,
                                            std::chrono::system_clock::time_point now);

// The IdP's single sign-on address with the request deflated and in base64
// for the Redirect binding ("SAMLRequest"; "RelayState" when not empty) and,
// when signing is on, "SigAlg" (RSA-SHA256) and "Signature" over the query.
util::Result<std::string> BuildAuthURL(const SPSettings& sp, std::string_view request_xml,
                                       std::string_view relay_state);

}  // namespace tavrin::security::providers::samlprovider
