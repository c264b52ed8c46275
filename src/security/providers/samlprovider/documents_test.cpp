/*
 * Checks the SAML documents in both directions. Hand-written identity provider metadata goes
 * through ParseMetadata and NewIdentityProvider, while generated documents are parsed back,
 * inflated and compared with the settings they were made from. Signatures are verified with the
 * xmlsec1 and openssl programs rather than with the project's own code, so an error shared by
 * signing and verifying code cannot hide. The tests of generated documents share a fixture that
 * supplies a key pair in a temporary directory and a complete set of settings, which single tests
 * then alter.
 */
#include "security/providers/samlprovider/documents.h"

#include <gtest/gtest.h>

#include "lib/util/base64.h"
#include "lib/util/text.h"
#include "security/providers/samlprovider/xmlsec.h"
#include "testing/archives.h"
#include "testing/testing.h"

namespace tavrin::security::providers::samlprovider {
namespace {

using testing::RunShell;
using testing::TempDir;

// Wraps fragments in a minimal entity descriptor. `extra` is placed before the services because
// the schema puts key descriptors and name-identifier formats ahead of SingleSignOnService.
std::string Metadata(std::string_view sso_services, std::string_view extra = "") {
  return std::string(R"(<?xml version="1.0"?>
<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" entityID="urn:test:idp">
  <md:IDPSSODescriptor protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">)") +
         std::string(extra) + std::string(sso_services) + R"(
  </md:IDPSSODescriptor>
</md:EntityDescriptor>)";
}

// The POST service comes first, so picking the first entry regardless of binding would give the
// wrong address. The second Redirect service shows that the earlier of two matches wins.
const char* kRedirect =
    R"(<md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST" Location="https://idp/post"/>
    <md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" Location="https://idp/sso"/>
    <md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" Location="https://idp/second"/>)";

// The first format is padded with spaces on purpose: the expected value has none, which pins down
// the trimming in ParseMetadata as well as the choice of the first of two formats.
TEST(IdentityProviderMetadata, TheRedirectServiceFormatAndEntityIDAreTaken) {
  auto md = ParseMetadata(
      Metadata(kRedirect,
               "<md:NameIDFormat> urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress </md:NameIDFormat>"
               "<md:NameIDFormat>urn:oasis:names:tc:SAML:2.0:nameid-format:persistent</md:NameIDFormat>"));
  ASSERT_TRUE(md) << md.error().Message();
  auto idp = NewIdentityProvider(*md);
  ASSERT_TRUE(idp) << idp.error().Message();
  EXPECT_EQ(idp->SSOURL, "https://idp/sso");
  EXPECT_EQ(idp->EntityID, "urn:test:idp");
  EXPECT_EQ(idp->NameIDFormat, "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress");
  EXPECT_EQ(idp->Name, "");
}

// Each row fails at one of two stages. A non-empty `parse_error` means ParseMetadata must refuse
// the body; otherwise parsing must succeed and NewIdentityProvider must refuse the result with
// exactly `idp_error`. The document type row cuts the XML declaration off the generated metadata,
// since a declaration is only allowed at the very start and would otherwise be a second reason to
// fail.
TEST(IdentityProviderMetadata, UnusableDocumentsAreRefused) {
  struct Case {
    std::string name, body, parse_error, idp_error;
  } cases[] = {
      {"post only",
       Metadata(R"(<md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST" Location="x"/>)"),
       "", "missing HTTP-Redirect Binding in SingleSignOnService"},
      {"redirect without location",
       Metadata(R"(<md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect"/>)"), "",
       "missing HTTP-Redirect Binding in SingleSignOnService"},
      {"no services", Metadata(""), "", "missing SingleSignOnService"},
      {"no idp descriptor", R"(<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" entityID="x"/>)",
       "", "missing SingleSignOnService"},
      {"other root", R"(<md:EntitiesDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata"/>)",
       "expected element type <EntityDescriptor>", ""},
      {"wrong namespace", R"(<EntityDescriptor entityID="x"/>)", "expected element type <EntityDescriptor>", ""},
      {"not xml", "<md:EntityDescriptor", "XML syntax error: ", ""},
      {"empty", "", "XML syntax error: ", ""},
      {"document type",
       "<!DOCTYPE x [<!ENTITY e \"boom\">]>" +
           Metadata(kRedirect).substr(std::string_view("<?xml version=\"1.0\"?>\n").size()),
       "XML document type declarations are not accepted", ""},
  };
  for (const auto& c : cases) {
    auto md = ParseMetadata(c.body);
    if (!c.parse_error.empty()) {
      ASSERT_FALSE(md) << c.name;
      // Compared as a prefix because the syntax errors go on with detail from the parser after
      // "XML syntax error: ".
      EXPECT_TRUE(md.error().Message().starts_with(c.parse_error)) << c.name << ": " << md.error().Message();
      continue;
    }
    ASSERT_TRUE(md) << c.name << ": " << md.error().Message();
    auto idp = NewIdentityProvider(*md);
    ASSERT_FALSE(idp) << c.name;
    EXPECT_EQ(idp.error().Message(), c.idp_error) << c.name;
  }
}

// Covers two certificates in one X509Data, an empty certificate element and a descriptor without
// `use`. The empty element must be kept as an empty string, not skipped, so the second descriptor
// still has one entry.
TEST(IdentityProviderMetadata, CertificatesOfEveryKeyDescriptorInOrder) {
  auto md = ParseMetadata(Metadata(kRedirect, R"(
    <md:KeyDescriptor use="signing"><ds:KeyInfo xmlns:ds="http://www.w3.org/2000/09/xmldsig#">
      <ds:X509Data><ds:X509Certificate>AAA</ds:X509Certificate><ds:X509Certificate>BBB</ds:X509Certificate></ds:X509Data>
    </ds:KeyInfo></md:KeyDescriptor>
    <md:KeyDescriptor use="encryption"><ds:KeyInfo xmlns:ds="http://www.w3.org/2000/09/xmldsig#">
      <ds:X509Data><ds:X509Certificate></ds:X509Certificate></ds:X509Data>
    </ds:KeyInfo></md:KeyDescriptor>
    <md:KeyDescriptor><ds:KeyInfo xmlns:ds="http://www.w3.org/2000/09/xmldsig#">
      <ds:X509Data><ds:X509Certificate>CCC</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>)"));
  ASSERT_TRUE(md) << md.error().Message();
  ASSERT_EQ(md->idp->key_descriptors.size(), 3u);
  EXPECT_EQ(md->idp->key_descriptors[0].use, "signing");
  EXPECT_EQ(md->idp->key_descriptors[0].certificates, (std::vector<std::string>{"AAA", "BBB"}));
  EXPECT_EQ(md->idp->key_descriptors[1].use, "encryption");
  EXPECT_EQ(md->idp->key_descriptors[1].certificates, (std::vector<std::string>{""}));
  EXPECT_EQ(md->idp->key_descriptors[2].certificates, (std::vector<std::string>{"CCC"}));
}

// The round trip starts from a freshly generated certificate, so the expected DER bytes are known.
// The two failures separate the stages: text that is not base64, and valid base64 whose bytes are
// not a certificate.
TEST(Certificates, Base64TextIsDecodedAndParsed) {
  TempDir tmp;
  auto keys = NewX509KeyStore(tmp.path().string());
  ASSERT_TRUE(keys.store);
  const std::string b64 = util::Base64Encode(keys.store->CertificateDER());
  std::string wrapped;
  // Breaks the text into 64-character lines surrounded by newlines, spaces, carriage returns and
  // tabs, so several kinds of whitespace must be removed before decoding.
  for (size_t i = 0; i < b64.size(); i += 64) wrapped += "\n   " + b64.substr(i, 64) + "\r\n\t";
  auto der = DecodeBase64X509Certificate(wrapped);
  ASSERT_TRUE(der) << der.error().Message();
  EXPECT_EQ(*der, keys.store->CertificateDER());

  auto bad = DecodeBase64X509Certificate("!!!!");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("base64 decode failed: ")) << bad.error().Message();
  auto not_cert = DecodeBase64X509Certificate(util::Base64Encode(std::string_view("hello world")));
  ASSERT_FALSE(not_cert);
  EXPECT_TRUE(not_cert.error().Message().starts_with("x509 parse failed: ")) << not_cert.error().Message();
}

// GoogleTest builds a new fixture object for each test, so changes a test makes to `sp_` do not
// reach the next one. The temporary directory lives as long as the fixture because the signature
// test reads cert.pem from it.
class Documents : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = NewX509KeyStore(tmp_.path().string());
    ASSERT_TRUE(k.store);
    sp_.keys = *k.store;
    // This address already carries a query, so BuildAuthURL has to continue it with "&" instead of
    // starting one with "?".
    sp_.idp_sso_url = "https://idp.example/sso?tenant=1";
    sp_.idp_issuer = "urn:test:idp";
    sp_.acs_url = "https://tavrin.example/saml/acs";
    sp_.sp_issuer = "https://tavrin.example";
    sp_.audience = sp_.sp_issuer;
  }
  TempDir tmp_;
  SPSettings sp_;
};

// Splits a query into unescaped values by name; a repeated name keeps its last value. For
// "a=1&b=2" the first part ends at index 3 and the next starts at 4; the last part ends at size 7,
// which moves `start` to 8 and ends the loop. Parameters already in the provider address, such as
// "tenant", are included.
std::map<std::string, std::string> QueryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  const std::string q = url.substr(url.find('?') + 1);
  size_t start = 0;
  while (start <= q.size()) {
    size_t end = q.find('&', start);
    if (end == std::string::npos) end = q.size();
    const std::string part = q.substr(start, end - start);
    const auto eq = part.find('=');
    out[part.substr(0, eq)] = *util::QueryUnescape(part.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

// First with a key pair, where two key descriptors must appear in the order signing, encryption;
// then without one, where none may appear.
TEST_F(Documents, MetadataNamesTheServiceProviderAndItsCertificateOnlyWithAKeyPair) {
  sp_.sign_requests = true;
  auto md = BuildSPMetadata(sp_);
  ASSERT_TRUE(md) << md.error().Message();
  auto doc = xml::Parse(*md);
  ASSERT_TRUE(doc) << *md;
  EXPECT_EQ(xml::Attr(doc->Root(), "entityID"), "https://tavrin.example");
  xml::Node sso = xml::FirstChild(doc->Root(), xml::kNsMetadata, "SPSSODescriptor");
  EXPECT_EQ(xml::Attr(sso, "AuthnRequestsSigned"), "true");
  auto acs = xml::FirstChild(sso, xml::kNsMetadata, "AssertionConsumerService");
  EXPECT_EQ(xml::Attr(acs, "Location"), "https://tavrin.example/saml/acs");
  EXPECT_EQ(xml::Attr(acs, "Binding"), "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST");
  EXPECT_EQ(xml::Text(xml::FirstChild(sso, xml::kNsMetadata, "NameIDFormat")), kDefaultNameIDFormat);
  auto kds = xml::Children(sso, xml::kNsMetadata, "KeyDescriptor");
  ASSERT_EQ(kds.size(), 2u);
  EXPECT_EQ(xml::Attr(kds[0], "use"), "signing");
  EXPECT_EQ(xml::Attr(kds[1], "use"), "encryption");
  auto ours = ParseMetadata(*md);  // the same certificate reads back
  ASSERT_TRUE(ours);

  sp_.keys.reset();
  sp_.sign_requests = false;
  // Contains characters that XML reserves. Reading the same value back after parsing shows that
  // attribute values are escaped when written.
  sp_.sp_issuer = "https://a.example/?x=<&>";
  md = BuildSPMetadata(sp_);
  ASSERT_TRUE(md);
  doc = xml::Parse(*md);
  ASSERT_TRUE(doc) << *md;
  EXPECT_EQ(xml::Attr(doc->Root(), "entityID"), "https://a.example/?x=<&>");
  sso = xml::FirstChild(doc->Root(), xml::kNsMetadata, "SPSSODescriptor");
  EXPECT_EQ(xml::Attr(sso, "AuthnRequestsSigned"), "false");
  EXPECT_TRUE(xml::Children(sso, xml::kNsMetadata, "KeyDescriptor").empty()) << *md;
}

// With signing off, the request is followed through the whole Redirect encoding and back. The
// optional parameters must be absent altogether, not present with empty values.
TEST_F(Documents, UnsignedRequestCarriesTheAddressesAndNoSignature) {
  auto req = BuildAuthnRequest(sp_, "_abc", std::chrono::system_clock::now());
  ASSERT_TRUE(req) << req.error().Message();
  auto url = BuildAuthURL(sp_, *req, "");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->starts_with("https://idp.example/sso?tenant=1&SAMLRequest=")) << *url;
  auto q = QueryOf(*url);
  EXPECT_EQ(q.count("Signature"), 0u);
  EXPECT_EQ(q.count("SigAlg"), 0u);
  EXPECT_EQ(q.count("RelayState"), 0u);
  // Undoes the encoding in reverse: QueryOf has already removed the query escaping, then base64 is
  // decoded and the raw DEFLATE data inflated. The result must equal the XML byte for byte.
  auto xml_text = testing::InflateRaw(*util::Base64Decode(q["SAMLRequest"]));
  EXPECT_EQ(xml_text, *req);
  auto doc = xml::Parse(xml_text);
  ASSERT_TRUE(doc) << xml_text;
  xml::Node root = doc->Root();
  ASSERT_TRUE(xml::Is(root, xml::kNsProtocol, "AuthnRequest"));
  EXPECT_EQ(xml::Attr(root, "ID"), "_abc");
  EXPECT_EQ(xml::Attr(root, "AssertionConsumerServiceURL"), "https://tavrin.example/saml/acs");
  EXPECT_EQ(xml::Attr(root, "ProtocolBinding"), "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST");
  EXPECT_EQ(xml::Attr(root, "Destination"), "https://idp.example/sso?tenant=1");
  EXPECT_EQ(xml::Text(xml::FirstChild(root, xml::kNsAssertion, "Issuer")), "https://tavrin.example");
  EXPECT_EQ(xml::FirstChild(root, xml::kNsDSig, "Signature"), nullptr);
  EXPECT_EQ(xml::FirstChild(root, xml::kNsProtocol, "RequestedAuthnContext"), nullptr);
}

// Tests both signatures a signed login carries: the enveloped one inside the XML and the separate
// one over the query string.
TEST_F(Documents, SignedRequestVerifiesIndependentlyAndCarriesTheRequestedOptions) {
  TAVRIN_REQUIRE_PROGRAM("xmlsec1");
  TAVRIN_REQUIRE_PROGRAM("openssl");
  const auto cert_pem = tmp_ / "cert.pem";
  // Both optional settings are switched together. The pass with false proves that they leave no
  // trace when off, the pass with true that they appear.
  for (bool both : {false, true}) {
    SCOPED_TRACE(both);
    sp_.sign_requests = true;
    sp_.exc_c14n_ds_prefix = both;
    sp_.request_password_protected_transport = both;
    auto req = BuildAuthnRequest(sp_, "_id1", std::chrono::system_clock::now());
    ASSERT_TRUE(req) << req.error().Message();
    const auto file = tmp_.Write("req.xml", *req);
    // The signature refers to the root through its ID attribute. Without a schema or DTD, xmlsec1
    // does not know which attribute is an ID, so the option names it for the AuthnRequest element.
    auto v = RunShell("xmlsec1 --verify --pubkey-cert-pem '" + cert_pem.string() +
                      "' --id-attr:ID urn:oasis:names:tc:SAML:2.0:protocol:AuthnRequest '" + file.string() + "' 2>&1");
    EXPECT_EQ(v.exit_code, 0) << v.output << "\n" << *req;
    auto doc = xml::Parse(*req);
    ASSERT_TRUE(doc);
    xml::Node root = doc->Root();
    // The signature follows the Issuer, as the schema orders them.
    auto kids = xml::ElementChildren(root);
    ASSERT_GE(kids.size(), 2u);
    EXPECT_TRUE(xml::Is(kids[1], xml::kNsDSig, "Signature"));
    EXPECT_EQ(req->find(R"(PrefixList="ds")") != std::string::npos, both) << *req;
    EXPECT_NE(req->find(R"(Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#")"), std::string::npos);
    xml::Node ctx = xml::FirstChild(root, xml::kNsProtocol, "RequestedAuthnContext");
    if (both) {
      ASSERT_NE(ctx, nullptr);
      EXPECT_EQ(xml::Attr(ctx, "Comparison"), "exact");
      EXPECT_EQ(xml::Text(xml::FirstChild(ctx, xml::kNsAssertion, "AuthnContextClassRef")),
                kPasswordProtectedTransport);
    } else {
      EXPECT_EQ(ctx, nullptr);
    }

    // A changed request no longer verifies.
    std::string changed = *req;
    // Overwrites the five characters "https" with "http:", so the length stays the same and the
    // XML remains well formed. Verification can then fail only because the signed content differs.
    changed.replace(changed.find("https://tavrin.example/saml/acs"), 5, "http:");
    const auto bad = tmp_.Write("bad.xml", changed);
    v = RunShell("xmlsec1 --verify --pubkey-cert-pem '" + cert_pem.string() +
                 "' --id-attr:ID urn:oasis:names:tc:SAML:2.0:protocol:AuthnRequest '" + bad.string() + "' 2>&1");
    EXPECT_NE(v.exit_code, 0) << v.output;

    // The query signature covers SAMLRequest, RelayState and SigAlg in that order.
    auto url = BuildAuthURL(sp_, *req, "state 1");
    ASSERT_TRUE(url);
    // Starts at SAMLRequest, leaving out "tenant=1" from the provider address, which is not
    // signed. The text is taken from the URL in its escaped form, because unescaping and escaping
    // it again might give different bytes.
    const std::string query = url->substr(url->find("SAMLRequest="));
    const std::string signed_part = query.substr(0, query.find("&Signature="));
    auto q = QueryOf(*url);
    EXPECT_EQ(q["SigAlg"], "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256");
    EXPECT_EQ(q["RelayState"], "state 1");
    tmp_.Write("signed.txt", signed_part);
    tmp_.Write("sig.bin", *util::Base64Decode(q["Signature"]));
    // openssl dgst needs a bare public key, so it is first extracted from the certificate. The
    // exit code is that of the last command reached in the chain, hence zero only if each step and
    // the verification succeed.
    v = RunShell("cd '" + tmp_.path().string() +
                 "' && openssl x509 -pubkey -noout -in cert.pem > pub.pem && openssl dgst -sha256 -verify pub.pem "
                 "-signature sig.bin signed.txt 2>&1");
    EXPECT_EQ(v.exit_code, 0) << v.output;
  }
}

// Asking for signatures without a key pair must give an error result rather than an unsigned
// request.
TEST_F(Documents, SigningWithoutAKeyPairFails) {
  sp_.keys.reset();
  sp_.sign_requests = true;
  auto req = BuildAuthnRequest(sp_, "_x", std::chrono::system_clock::now());
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().Message(), "request signing needs the service provider key pair");
}

}  // namespace
}  // namespace tavrin::security::providers::samlprovider
