/*
 * Reads an identity provider's SAML 2.0 metadata and writes the service provider's own documents:
 * its metadata, its authentication request and the Redirect-binding address that carries the
 * request. On the reading side ParseMetadata copies the XML into plain structs without judging
 * completeness, and NewIdentityProvider then rejects metadata that offers no usable Redirect
 * address. On the writing side BuildAuthnRequest produces the XML that is handed to BuildAuthURL,
 * which compresses, encodes and, if asked, signs it. The functions keep no state between calls;
 * settings come in through SPSettings, and failures come back as error results.
 */
#include "security/providers/samlprovider/documents.h"

#include <openssl/x509.h>
#include <zlib.h>

#include <cctype>

#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/util/timefmt.h"
#include "security/providers/samlprovider/xmlsec.h"

namespace tavrin::security::providers::samlprovider {

namespace {

constexpr std::string_view kSigAlgRSASHA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";

// Raw DEFLATE (no zlib header), as the Redirect binding carries it.
util::Result<std::string> Deflate(std::string_view in) {
  z_stream z{};
  // The negative window size asks zlib for raw DEFLATE with a 32 KB window (2 to the power 15) and
  // no header or checksum. A positive 15 would add the zlib wrapper, which the binding does not
  // carry.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return util::Fail("deflate initialisation failed");
  // deflateBound gives the worst-case size for these settings, so a single deflate call with
  // Z_FINISH can complete. It must come after deflateInit2, whose parameters it uses.
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // Trims the worst-case buffer to the bytes really written. The stream is released before the
  // result code is examined, so the error path frees it too.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return util::Fail("deflate failed");
  return out;
}

std::string Base64Of(const std::string& der) { return util::Base64Encode(der); }

// Appends one KeyDescriptor holding the certificate as base64 DER. Children appear in the order
// they are added, and the metadata schema wants key descriptors ahead of NameIDFormat, so callers
// add them first.
void AddKeyDescriptor(xml::Node sso, std::string_view use, const std::string& cert_der) {
  xml::Node kd = xml::AddChild(sso, xml::kNsMetadata, "md", "KeyDescriptor");
  xml::SetAttr(kd, "use", use);
  xml::Node ki = xml::AddChild(kd, xml::kNsDSig, "ds", "KeyInfo");
  xml::Node xd = xml::AddChild(ki, xml::kNsDSig, "ds", "X509Data");
  xml::AddChild(xd, xml::kNsDSig, "ds", "X509Certificate", Base64Of(cert_der));
}

}  // namespace

// Missing attributes become empty strings and a missing IDPSSODescriptor leaves `idp` unset;
// neither is an error here. Only malformed XML or a root of another name or namespace fails.
// Certificate texts are kept undecoded, in document order.
util::Result<EntityDescriptor> ParseMetadata(std::string_view body) {
  auto doc = xml::Parse(body);
  if (!doc) return util::Fail(doc.error());
  xml::Node root = doc->Root();
  if (!xml::Is(root, xml::kNsMetadata, "EntityDescriptor"))
    return util::Fail("expected element type <EntityDescriptor>");
  EntityDescriptor out;
  out.entity_id = xml::Attr(root, "entityID").value_or("");
  // Only the first IDPSSODescriptor is read; further ones are ignored.
  if (xml::Node idp = xml::FirstChild(root, xml::kNsMetadata, "IDPSSODescriptor")) {
    EntityDescriptor::IDPSSODescriptor d;
    for (xml::Node kd : xml::Children(idp, xml::kNsMetadata, "KeyDescriptor")) {
      EntityDescriptor::KeyDescriptor k;
      k.use = xml::Attr(kd, "use").value_or("");
      for (xml::Node x : xml::Children(xml::FirstChild(kd, xml::kNsDSig, "KeyInfo"), xml::kNsDSig, "X509Data"))
        for (xml::Node c : xml::Children(x, xml::kNsDSig, "X509Certificate")) k.certificates.push_back(xml::Text(c));
      d.key_descriptors.push_back(std::move(k));
    }
    for (xml::Node s : xml::Children(idp, xml::kNsMetadata, "SingleSignOnService"))
      d.single_sign_on_services.push_back(
          {xml::Attr(s, "Binding").value_or(""), xml::Attr(s, "Location").value_or("")});
    for (xml::Node f : xml::Children(idp, xml::kNsMetadata, "NameIDFormat"))
      d.name_id_formats.push_back(std::string(util::TrimSpace(xml::Text(f))));
    out.idp = std::move(d);
  }
  return out;
}

// The first service with the Redirect binding decides. If its location is empty, the loop still
// stops there and the call fails with the missing-binding error. NameIDFormat stays empty when the
// metadata lists none, and Name is left for the caller to set.
util::Result<IdentityProvider> NewIdentityProvider(const EntityDescriptor& metadata) {
  if (!metadata.idp || metadata.idp->single_sign_on_services.empty()) return util::Fail("missing SingleSignOnService");
  IdentityProvider idp;
  for (const auto& s : metadata.idp->single_sign_on_services) {
    if (s.binding == kBindingRedirect) {
      idp.SSOURL = s.location;
      break;
    }
  }
  if (idp.SSOURL.empty()) return util::Fail("missing HTTP-Redirect Binding in SingleSignOnService");
  if (!metadata.idp->name_id_formats.empty()) idp.NameIDFormat = metadata.idp->name_id_formats.front();
  idp.EntityID = metadata.entity_id;
  return idp;
}

util::Result<std::string> DecodeBase64X509Certificate(std::string_view text) {
  std::string compact;
  // Metadata often wraps certificates over several indented lines, so whitespace is dropped before
  // decoding. The cast matters because isspace is undefined for negative char values.
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
  auto der = util::Base64Decode(compact);
  if (!der) return util::Fail(util::Errorf("base64 decode failed: %w", der.error()));
  // d2i_X509 advances the pointer it is given, so it gets this local copy. The parsed object
  // serves only as a check and is freed at once; callers receive the decoded bytes.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
  if (!cert) return util::Fail(util::Errorf("x509 parse failed: %w", util::Error("malformed certificate")));
  X509_free(cert);
  return *der;
}

// The entity ID and the consumer service URL are mandatory. Without a key pair the key descriptors
// are left out; with one, the same certificate is published for both signing and encryption.
util::Result<std::string> BuildSPMetadata(const SPSettings& sp) {
  if (sp.sp_issuer.empty()) return util::Fail("missing service provider entity ID");
  if (sp.acs_url.empty()) return util::Fail("missing assertion consumer service URL");
  auto doc = xml::NewDocument(xml::kNsMetadata, "md", "EntityDescriptor");
  xml::Node root = doc.Root();
  xml::SetAttr(root, "entityID", sp.sp_issuer);
  xml::Node sso = xml::AddChild(root, xml::kNsMetadata, "md", "SPSSODescriptor");
  xml::SetAttr(sso, "AuthnRequestsSigned", sp.sign_requests ? "true" : "false");
  xml::SetAttr(sso, "WantAssertionsSigned", "true");
  xml::SetAttr(sso, "protocolSupportEnumeration", xml::kNsProtocol);
  if (sp.keys) {
    AddKeyDescriptor(sso, "signing", sp.keys->CertificateDER());
    AddKeyDescriptor(sso, "encryption", sp.keys->CertificateDER());
  }
  xml::AddChild(sso, xml::kNsMetadata, "md", "NameIDFormat", sp.name_id_format);
  xml::Node acs = xml::AddChild(sso, xml::kNsMetadata, "md", "AssertionConsumerService");
  xml::SetAttr(acs, "Binding", kBindingPOST);
  xml::SetAttr(acs, "Location", sp.acs_url);
  xml::SetAttr(acs, "index", "1");
  return doc.Serialize(true);
}

util::Result<std::string> BuildAuthnRequest(const SPSettings& sp, std::string_view request_id,
                                            std::chrono::system_clock::time_point now) {
  if (sp.idp_sso_url.empty()) return util::Fail("missing identity provider single sign-on URL");
  // Checked up front because the signing step below dereferences `keys`.
  if (sp.sign_requests && !sp.keys) return util::Fail("request signing needs the service provider key pair");
  auto doc = xml::NewDocument(xml::kNsProtocol, "samlp", "AuthnRequest");
  xml::Node root = doc.Root();
  xml::SetAttr(root, "ID", request_id);
  xml::SetAttr(root, "Version", "2.0");
  xml::SetAttr(root, "IssueInstant", util::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(now)));
  xml::SetAttr(root, "Destination", sp.idp_sso_url);
  xml::SetAttr(root, "ProtocolBinding", kBindingPOST);
  xml::SetAttr(root, "AssertionConsumerServiceURL", sp.acs_url);
  // The Issuer node is kept because the signing call takes it as the place after which the
  // Signature goes; the schema wants the signature directly behind the issuer.
  xml::Node issuer = xml::AddChild(root, xml::kNsAssertion, "saml", "Issuer", sp.sp_issuer);
  xml::Node policy = xml::AddChild(root, xml::kNsProtocol, "samlp", "NameIDPolicy");
  xml::SetAttr(policy, "AllowCreate", "true");
  xml::SetAttr(policy, "Format", sp.name_id_format);
  if (sp.request_password_protected_transport) {
    xml::Node ctx = xml::AddChild(root, xml::kNsProtocol, "samlp", "RequestedAuthnContext");
    xml::SetAttr(ctx, "Comparison", "exact");
    xml::AddChild(ctx, xml::kNsAssertion, "saml", "AuthnContextClassRef", kPasswordProtectedTransport);
  }
  // Signing comes last, once every attribute and child is in place, since the enveloped signature
  // covers the whole root element and a later change would invalidate it.
  if (sp.sign_requests) {
    const auto& [key, cert] = sp.keys->GetKeyPair();
    if (auto st = xml::SignEnveloped(doc, root, issuer, key, cert, sp.exc_c14n_ds_prefix); !st)
      return util::Fail(util::Errorf("failed to sign the authentication request: %v", st.error()));
  }
  return doc.Serialize(false);
}

// The signature covers the text exactly as sent, already escaped and in the order SAMLRequest,
// RelayState, SigAlg. An empty relay state is absent from both the address and the signed text.
util::Result<std::string> BuildAuthURL(const SPSettings& sp, std::string_view request_xml,
                                       std::string_view relay_state) {
  auto deflated = Deflate(request_xml);
  if (!deflated) return util::Fail(deflated.error());
  std::string query = "SAMLRequest=" + util::QueryEscape(util::Base64Encode(*deflated));
  if (!relay_state.empty()) query += "&RelayState=" + util::QueryEscape(relay_state);
  if (sp.sign_requests) {
    if (!sp.keys) return util::Fail("request signing needs the service provider key pair");
    query += "&SigAlg=" + util::QueryEscape(kSigAlgRSASHA256);
    // Signs the query built so far, so this has to run after SigAlg is appended and before
    // Signature is.
    auto sig = xml::SignRSASHA256(query, sp.keys->PrivateKeyPEM());
    if (!sig) return util::Fail(sig.error());
    query += "&Signature=" + util::QueryEscape(util::Base64Encode(*sig));
  }
  return sp.idp_sso_url + (sp.idp_sso_url.find('?') == std::string::npos ? "?" : "&") + query;
}

}  // namespace tavrin::security::providers::samlprovider
