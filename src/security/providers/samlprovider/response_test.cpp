#include "security/providers/samlprovider/response.h"

#include <gtest/gtest.h>

#include <functional>

#include "lib/util/base64.h"
#include "lib/util/timefmt.h"
#include "security/providers/samlprovider/xmlsec.h"
#include "testing/testing.h"

namespace tavrin::security::providers::samlprovider {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const TimePoint kNow = *util::ParseRFC3339("2026-12-17T12:00:00Z");

// A response as an identity provider writes it; the test changes its parts
// before and after signing.
struct ResponseParts {
  std::string destination = "https://sp.example/saml/acs";
  std::string response_issuer = "urn:test:idp";
  std::string assertion_issuer = "urn:test:idp";
  std::string audience = "https://sp.example";
  std::string recipient = "https://sp.example/saml/acs";
  std::string in_response_to = "_req1";
  std::string not_before = "2026-12-17T11:55:00Z";
  std::string not_on_or_after = "2026-12-17T12:05:00Z";
  std::string session_not_on_or_after = "2026-12-17T14:00:00Z";
  std::string name_id = "alice@example.com";
  std::string status = "urn:oasis:names:tc:SAML:2.0:status:Success";
  std::string groups =
      "<saml:AttributeValue>admins</saml:AttributeValue><saml:AttributeValue>ops</saml:AttributeValue>";
};

std::string AssertionXML(const ResponseParts& p, std::string_view id) {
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

std::string ResponseXML(const ResponseParts& p, std::string_view inner) {
  return R"(<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="_resp1" Version="2.0" IssueInstant="2026-12-17T12:00:00Z" Destination=")" +
         p.destination + R"(" InResponseTo=")" + p.in_response_to + R"("><saml:Issuer>)" + p.response_issuer +
         R"(</saml:Issuer><samlp:Status><samlp:StatusCode Value=")" + p.status + R"("/></samlp:Status>)" +
         std::string(inner) + "</samlp:Response>";
}

class Responses : public ::testing::Test {
 protected:
  void SetUp() override {
    auto idp = NewX509KeyStore((tmp_ / "idp").string());
    auto other = NewX509KeyStore((tmp_ / "other").string());
    auto stranger = NewX509KeyStore((tmp_ / "stranger").string());
    ASSERT_TRUE(idp.store && other.store && stranger.store);
    idp_ = *idp.store;
    other_ = *other.store;
    stranger_ = *stranger.store;
    sp_.acs_url = "https://sp.example/saml/acs";
    sp_.sp_issuer = sp_.audience = "https://sp.example";
    sp_.idp_issuer = "urn:test:idp";
    sp_.idp_certificates = {other_->CertificateDER(), idp_->CertificateDER()};
  }

  // Signs the element of the ID in the document text with the key store.
  std::string Sign(const std::string& text, const std::string& id, const MemoryX509KeyStore& keys) {
    auto doc = xml::Parse(text);
    EXPECT_TRUE(doc) << text;
    if (!doc) return {};
    EXPECT_TRUE(xml::RegisterIDs(*doc));
    xml::Node target = Find(doc->Root(), id);
    EXPECT_NE(target, nullptr) << id;
    xml::Node issuer = xml::FirstChild(target, xml::kNsAssertion, "Issuer");
    auto st = xml::SignEnveloped(*doc, target, issuer, keys.PrivateKeyPEM(), keys.CertificateDER(), false);
    EXPECT_TRUE(st) << st.error().Message();
    return doc->Serialize(false);
  }
  static xml::Node Find(xml::Node n, const std::string& id) {
    if (xml::Attr(n, "ID") == id) return n;
    for (xml::Node c : xml::ElementChildren(n))
      if (xml::Node f = Find(c, id)) return f;
    return nullptr;
  }

  util::Result<AssertionInfo> Check(const std::string& xml_text, TimePoint now = kNow) {
    return RetrieveAssertionInfo(sp_, util::Base64Encode(xml_text), now);
  }

  // A response with its assertion signed by the IdP.
  std::string SignedAssertionResponse(const ResponseParts& p = {}) {
    return ResponseXML(p, Sign(AssertionXML(p, "_a1"), "_a1", *idp_));
  }

  TempDir tmp_;
  // The IdP's metadata lists two certificates; the stranger's is not one.
  std::optional<MemoryX509KeyStore> idp_, other_, stranger_;
  SPSettings sp_;
};

TEST_F(Responses, ASignedAssertionGivesItsSubjectAttributesAndTimes) {
  for (bool sign_response : {false, true}) {
    SCOPED_TRACE(sign_response);
    std::string text = SignedAssertionResponse();
    if (sign_response) text = Sign(text, "_resp1", *idp_);
    auto info = Check(text);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->NameID, "alice@example.com");
    EXPECT_EQ(info->Values["member-of"], (std::vector<std::string>{"admins", "ops"}));
    EXPECT_EQ(info->First("email"), "alice@example.com");
    EXPECT_EQ(info->First("absent"), std::nullopt);
    EXPECT_FALSE(info->WarningInfo.InvalidTime);
    EXPECT_FALSE(info->WarningInfo.NotInAudience);
    EXPECT_EQ(info->SessionNotOnOrAfter, *util::ParseRFC3339("2026-12-17T14:00:00Z"));
    EXPECT_EQ(info->AssertionID, "_a1");
    EXPECT_EQ(info->InResponseTo, "_req1");
    EXPECT_EQ(info->NotOnOrAfter, *util::ParseRFC3339("2026-12-17T12:05:00Z"));
  }
  // Any certificate of the metadata vouches.
  auto by_other = Check(ResponseXML({}, Sign(AssertionXML({}, "_a1"), "_a1", *other_)));
  EXPECT_TRUE(by_other) << by_other.error().Message();
  // Only the response signed covers the assertion inside it.
  ResponseParts p;
  auto info = Check(Sign(ResponseXML(p, AssertionXML(p, "_a1")), "_resp1", *idp_));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->NameID, "alice@example.com");
}

TEST_F(Responses, TimeAndAudienceProblemsAreWarnings) {
  auto expired = Check(SignedAssertionResponse(), kNow + 10min);
  ASSERT_TRUE(expired) << expired.error().Message();
  EXPECT_TRUE(expired->WarningInfo.InvalidTime);
  auto early = Check(SignedAssertionResponse(), kNow - 10min);
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->WarningInfo.InvalidTime);
  ResponseParts foreign;
  foreign.audience = "https://other.example";
  auto aud = Check(SignedAssertionResponse(foreign));
  ASSERT_TRUE(aud) << aud.error().Message();
  EXPECT_TRUE(aud->WarningInfo.NotInAudience);
  EXPECT_FALSE(aud->WarningInfo.InvalidTime);
}

TEST_F(Responses, TamperedOrForeignResponsesAreRefused) {
  const std::string good = SignedAssertionResponse();
  auto replace = [](std::string s, std::string_view from, std::string_view to) {
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  ResponseParts evil;
  evil.name_id = "mallory@example.com";
  evil.groups = "<saml:AttributeValue>admins</saml:AttributeValue>";
  const std::string signed_assertion = Sign(AssertionXML({}, "_a1"), "_a1", *idp_);

  struct Case {
    std::string name;
    std::function<std::string()> make;
    std::string error;  // a part of the error text
  } cases[] = {
      {"changed attribute value", [&] { return replace(good, ">ops<", ">root<"); }, "assertion signature"},
      {"changed name identifier",
       [&] { return replace(good, "alice@example.com</saml:NameID>", "mallory@example.com</saml:NameID>"); },
       "assertion signature"},
      {"signed by an untrusted key", [&] { return ResponseXML({}, Sign(AssertionXML({}, "_a1"), "_a1", *stranger_)); },
       "assertion signature"},
      {"unsigned", [&] { return ResponseXML({}, AssertionXML({}, "_a1")); },
       "neither the response nor the assertion is signed"},
      // The signed assertion is kept in the document, an unsigned one of the
      // same ID is the one consumed.
      {"wrapped: same ID twice",
       [&] {
         return ResponseXML(
             {}, AssertionXML(evil, "_a1") + "<samlp:Extensions>" + signed_assertion + "</samlp:Extensions>");
       },
       "duplicate ID"},
      // The forged assertion carries the signature of another element.
      {"wrapped: signature of another element",
       [&] {
         std::string moved = signed_assertion;
         std::string forged = AssertionXML(evil, "_evil");
         const auto sig_at = moved.find("<ds:Signature");
         const auto sig_end = moved.find("</ds:Signature>") + std::string_view("</ds:Signature>").size();
         const std::string sig = moved.substr(sig_at, sig_end - sig_at);
         forged.insert(forged.find("<saml:Subject>"), sig);
         return ResponseXML({}, forged + "<samlp:Extensions>" + signed_assertion + "</samlp:Extensions>");
       },
       "signature reference does not name the signed element"},
      {"moved: signed assertion outside the response",
       [&] {
         return "<w:Wrapper xmlns:w=\"urn:w\">" + ResponseXML({}, AssertionXML(evil, "_evil")) + signed_assertion +
                "</w:Wrapper>";
       },
       "not a SAML response"},
      {"two assertions", [&] { return ResponseXML({}, signed_assertion + AssertionXML(evil, "_evil")); },
       "exactly one assertion"},
      {"no assertion", [&] { return ResponseXML({}, ""); }, "exactly one assertion"},
      {"other destination",
       [&] {
         ResponseParts p;
         p.destination = "https://evil.example/saml/acs";
         return ResponseXML(p, signed_assertion);
       },
       "unrecognized Destination"},
      {"other response issuer",
       [&] {
         ResponseParts p;
         p.response_issuer = "urn:evil";
         return ResponseXML(p, signed_assertion);
       },
       "response issuer"},
      {"other assertion issuer",
       [&] {
         ResponseParts p;
         p.assertion_issuer = "urn:evil";
         return ResponseXML({}, Sign(AssertionXML(p, "_a1"), "_a1", *idp_));
       },
       "assertion issuer"},
      {"other recipient",
       [&] {
         ResponseParts p;
         p.recipient = "https://evil.example/saml/acs";
         return ResponseXML({}, Sign(AssertionXML(p, "_a1"), "_a1", *idp_));
       },
       "no bearer subject confirmation"},
      {"failed status",
       [&] {
         ResponseParts p;
         p.status = "urn:oasis:names:tc:SAML:2.0:status:Requester";
         return ResponseXML(p, signed_assertion);
       },
       "is not success"},
      {"document type", [&] { return "<!DOCTYPE r [<!ENTITY x \"y\">]>" + good; }, "document type"},
  };
  for (const auto& c : cases) {
    auto r = Check(c.make());
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << c.name << ": " << r.error().Message();
  }
  EXPECT_FALSE(RetrieveAssertionInfo(sp_, "%%%", kNow));
  EXPECT_TRUE(Check(good)) << "the untampered response passes";
}

TEST_F(Responses, IncompleteSettingsRefuseEverything) {
  const std::string good = SignedAssertionResponse();
  for (std::string SPSettings::*field : {&SPSettings::acs_url, &SPSettings::audience, &SPSettings::idp_issuer}) {
    SPSettings sp = sp_;
    sp.*field = "";
    auto r = RetrieveAssertionInfo(sp, util::Base64Encode(good), kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "service provider settings are incomplete");
  }
}

}  // namespace
}  // namespace tavrin::security::providers::samlprovider
