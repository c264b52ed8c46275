// Test support: SAML responses as an identity provider writes them, with
// parts the tests change before and after signing.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "security/providers/samlprovider/keystore.h"
#include "security/providers/samlprovider/xmlsec.h"

namespace tavrin::security::providers::samlprovider::testresponses {

// A response as an identity provider writes it; the test changes its parts
// before and after signing.
struct ResponseParts {
  // The destination goes on the Response and the recipient on the SubjectConfirmationData; they
  // start equal but are separate fields, so a test can make just one of them wrong.
  std::string destination = "https://sp.example/saml/acs";
  std::string response_issuer = "urn:test:idp";
  // Held apart from response_issuer so that the two Issuer elements can disagree.
  std::string assertion_issuer = "urn:test:idp";
  std::string audience = "https://sp.example";
  std::string recipient = "https://sp.example/saml/acs";
  // Written on both the Response and the SubjectConfirmationData, so a change here moves both
  // together.
  std::string in_response_to = "_req1";
  // With the fixed IssueInstant of 12:00:00 the window runs five minutes to each side, 11:55 to
  // 12:05. The end time is used twice, in the SubjectConfirmationData and in the Conditions.
  std::string not_before = "2026-12-17T11:55:00Z";
  std::string not_on_or_after = "2026-12-17T12:05:00Z";
  std::string session_not_on_or_after = "2026-12-17T14:00:00Z";
  std::string name_id = "alice@example.com";
  std::string status = "urn:oasis:names:tc:SAML:2.0:status:Success";
  // Raw markup, inserted as it stands inside the "member-of" attribute; an empty string leaves
  // that attribute without values.
  std::string groups =
      "<saml:AttributeValue>admins</saml:AttributeValue><saml:AttributeValue>ops</saml:AttributeValue>";
};

// Fields are joined in without escaping, so a value holding "&" or "<" changes the markup. The
// element declares the saml prefix itself and can therefore be parsed and signed alone before it
// is put into a response. The "email" attribute is fixed and does not follow name_id.
inline std::string AssertionXML(const ResponseParts& p, std::string_view id) {
  return std::string(R"(<saml:Assertion xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID=")") + std::string(id) +
         R"(" Version="2.0" IssueInstant="2026-12-17T12:00:00Z"><saml:Issuer>)" + p.assertion_issuer +
         R"(</saml:Issuer><saml:Subject><saml:NameID Format="urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress">)" +
         p.name_id +
         R"(</saml:NameID><saml:SubjectConfirmation Method="urn:oasis:names:tc:SAML:2.0:cm:bearer"><saml:SubjectConfirmationData InResponseTo=")" +
         p.in_response_to + R"(" NotOnOrAfter=")" + p.not_on_or_after + R"(" Recipient=")" + p.recipient +
         R"("/></saml:SubjectConfirmation></saml:Subject><saml:Conditions NotBefore=")" + p.not_before +
         R"(" NotOnOrAfter=")" + p.not_on_or_after + R"("><saml:AudienceRestriction><saml:Audience>)" + p.audience +
         R"(</saml:Audience></saml:AudienceRestriction></saml:Conditions><saml:AuthnStatement AuthnInstant="2026-12-17T12:00:00Z" SessionNotOnOrAfter=")" +
         p.session_not_on_or_after +
         R"("><saml:AuthnContext><saml:AuthnContextClassRef>urn:oasis:names:tc:SAML:2.0:ac:classes:PasswordProtectedTransport</saml:AuthnContextClassRef></saml:AuthnContext></saml:AuthnStatement><saml:AttributeStatement><saml:Attribute Name="member-of">)" +
         p.groups +
         R"(</saml:Attribute><saml:Attribute Name="email"><saml:AttributeValue>alice@example.com</saml:AttributeValue></saml:Attribute></saml:AttributeStatement></saml:Assertion>)";
}

// Places `inner` unchanged after the Status, so it may hold a signed assertion, several of them or
// nothing. The response ID is fixed, so "_resp1" is the ID to pass to Sign for the whole response.
inline std::string ResponseXML(const ResponseParts& p, std::string_view inner) {
  return R"(<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="_resp1" Version="2.0" IssueInstant="2026-12-17T12:00:00Z" Destination=")" +
         p.destination + R"(" InResponseTo=")" + p.in_response_to + R"("><saml:Issuer>)" + p.response_issuer +
         R"(</saml:Issuer><samlp:Status><samlp:StatusCode Value=")" + p.status + R"("/></samlp:Status>)" +
         std::string(inner) + "</samlp:Response>";
}

// Searches depth first and returns the first match in document order, or null when no element
// carries the ID.
inline xml::Node FindID(xml::Node n, const std::string& id) {
  if (xml::Attr(n, "ID") == id) return n;
  for (xml::Node c : xml::ElementChildren(n))
    if (xml::Node f = FindID(c, id)) return f;
  return nullptr;
}

// Signs the element of the ID in the document text with the key store.
inline std::string Sign(const std::string& text, const std::string& id, const MemoryX509KeyStore& keys) {
  // When both elements are to be signed, the assertion comes first: the digest of the response
  // covers the assertion with its signature, so a later change inside would break the outer one.
  auto doc = xml::Parse(text);
  EXPECT_TRUE(doc) << text;
  if (!doc) return {};
  EXPECT_TRUE(xml::RegisterIDs(*doc));
  // An unknown ID gives null, which the calls below accept: SignEnveloped then fails with "element
  // to sign has no ID", and the test reports failures instead of crashing.
  xml::Node target = FindID(doc->Root(), id);
  EXPECT_NE(target, nullptr) << id;
  // The SAML schema wants the Signature directly after the Issuer.
  xml::Node issuer = xml::FirstChild(target, xml::kNsAssertion, "Issuer");
  auto st = xml::SignEnveloped(*doc, target, issuer, keys.PrivateKeyPEM(), keys.CertificateDER(), false);
  EXPECT_TRUE(st) << st.error().Message();
  return doc->Serialize(false);
}

}  // namespace tavrin::security::providers::samlprovider::testresponses
