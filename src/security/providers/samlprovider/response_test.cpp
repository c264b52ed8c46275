/*
 * Runs RetrieveAssertionInfo over SAML responses that are built and signed on the spot. The
 * fixture makes the keys and settings, Check encodes a text and submits it at a chosen time, and
 * the tests start from a response that passes and alter it. Accepted responses are examined for
 * their fields and warning flags. Refused ones are matched against a part of the error text, which
 * shows that the intended check stopped them and not an earlier one.
 */
#include "security/providers/samlprovider/response.h"

#include <gtest/gtest.h>

#include <functional>

#include "lib/util/base64.h"
#include "lib/util/timefmt.h"
#include "security/providers/samlprovider/testresponses.h"
#include "security/providers/samlprovider/xmlsec.h"
#include "testing/testing.h"

namespace tavrin::security::providers::samlprovider {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using namespace testresponses;

const TimePoint kNow = *util::ParseRFC3339("2026-12-17T12:00:00Z");

class Responses : public ::testing::Test {
 protected:
  void SetUp() override {
    auto idp = NewX509KeyStore((tmp_ / "idp").string());
    auto other = NewX509KeyStore((tmp_ / "other").string());
    auto stranger = NewX509KeyStore((tmp_ / "stranger").string());
    // A fatal failure in SetUp also skips the test body, so the stores are not dereferenced when
    // one could not be made.
    ASSERT_TRUE(idp.store && other.store && stranger.store);
    idp_ = *idp.store;
    other_ = *other.store;
    stranger_ = *stranger.store;
    sp_.acs_url = "https://sp.example/saml/acs";
    sp_.sp_issuer = sp_.audience = "https://sp.example";
    sp_.idp_issuer = "urn:test:idp";
    // With the other certificate first, a response signed by idp_ passes only if verification goes
    // on past the first entry.
    sp_.idp_certificates = {other_->CertificateDER(), idp_->CertificateDER()};
  }

  util::Result<AssertionInfo> Check(const std::string& xml_text, TimePoint now = kNow) {
    return RetrieveAssertionInfo(sp_, util::Base64Encode(xml_text), now);
  }

  // A response with its assertion signed by the IdP.
  std::string SignedAssertionResponse(const ResponseParts& p = {}) {
    // The assertion is signed before it is wrapped, so its signature does not cover the envelope,
    // and envelope fields can differ without breaking it.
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
    // The response is signed last, over the assertion and its signature; signing the assertion
    // afterwards would change content the outer signature covers.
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
  // The assertion goes in unsigned here, so acceptance rests on the response's signature alone.
  auto info = Check(Sign(ResponseXML(p, AssertionXML(p, "_a1")), "_resp1", *idp_));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->NameID, "alice@example.com");
}

TEST_F(Responses, TimeAndAudienceProblemsAreWarnings) {
  // 12:10 is past the 12:05 end of validity, yet the call succeeds and only the flag reports it.
  auto expired = Check(SignedAssertionResponse(), kNow + 10min);
  ASSERT_TRUE(expired) << expired.error().Message();
  EXPECT_TRUE(expired->WarningInfo.InvalidTime);
  auto early = Check(SignedAssertionResponse(), kNow - 10min);
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->WarningInfo.InvalidTime);
  ResponseParts foreign;
  // The foreign audience is set before signing, so the signature holds and the audience is the
  // only thing wrong.
  foreign.audience = "https://other.example";
  auto aud = Check(SignedAssertionResponse(foreign));
  ASSERT_TRUE(aud) << aud.error().Message();
  EXPECT_TRUE(aud->WarningInfo.NotInAudience);
  EXPECT_FALSE(aud->WarningInfo.InvalidTime);
}

TEST_F(Responses, TamperedOrForeignResponsesAreRefused) {
  const std::string good = SignedAssertionResponse();
  // Changes the first match only. A pattern that is not found fails the test, as the unaltered
  // response would otherwise be submitted as if it had been tampered with.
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
    // The lambdas capture this test's locals by reference and run in the loop below, while those
    // locals are still alive.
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
         // The forged assertion is the response's direct child and so the one that would be
         // consumed, while the signed one sits inside Extensions. Sharing _a1 makes the reference
         // ambiguous, hence the refusal.
         return ResponseXML(
             {}, AssertionXML(evil, "_a1") + "<samlp:Extensions>" + signed_assertion + "</samlp:Extensions>");
       },
       "duplicate ID"},
      // The forged assertion carries the signature of another element.
      {"wrapped: signature of another element",
       [&] {
         std::string moved = signed_assertion;
         // A separate ID keeps the duplicate check from firing, so the case reaches signature
         // verification.
         std::string forged = AssertionXML(evil, "_evil");
         const auto sig_at = moved.find("<ds:Signature");
         const auto sig_end = moved.find("</ds:Signature>") + std::string_view("</ds:Signature>").size();
         const std::string sig = moved.substr(sig_at, sig_end - sig_at);
         // Placed before Subject, the copied signature is a direct child of the forged assertion
         // and gets verified there, but its reference still names _a1 and not _evil.
         forged.insert(forged.find("<saml:Subject>"), sig);
         return ResponseXML({}, forged + "<samlp:Extensions>" + signed_assertion + "</samlp:Extensions>");
       },
       "signature reference does not name the signed element"},
      {"moved: signed assertion outside the response",
       [&] {
         // The document's root is the wrapper and not a Response, so the root check refuses it
         // before any signature is looked at.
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
         // The wrong issuer is signed in, while the envelope keeps its defaults. The response
         // issuer and the signature both pass, which leaves the assertion's Issuer check to refuse
         // it.
         return ResponseXML({}, Sign(AssertionXML(p, "_a1"), "_a1", *idp_));
       },
       "assertion issuer"},
      {"other recipient",
       [&] {
         ResponseParts p;
         p.recipient = "https://evil.example/saml/acs";
         // The default envelope keeps Destination right, so the case gets as far as the
         // confirmation, which is skipped for its recipient and leaves none.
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
    // Has to be fatal, since the next line reads an error that an accepted response does not have.
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << c.name << ": " << r.error().Message();
  }
  // The percent sign is outside the base64 alphabet, so this fails at decoding, before there is
  // any XML.
  EXPECT_FALSE(RetrieveAssertionInfo(sp_, "%%%", kNow));
  // The control for the table above: the refusals come from the alterations and not from a broken
  // fixture.
  EXPECT_TRUE(Check(good)) << "the untampered response passes";
}

TEST_F(Responses, IncompleteSettingsRefuseEverything) {
  const std::string good = SignedAssertionResponse();
  for (std::string SPSettings::*field : {&SPSettings::acs_url, &SPSettings::audience, &SPSettings::idp_issuer}) {
    // A fresh copy for each round leaves just one setting blank, so each of the three is shown to
    // be enough for a refusal, even with a good response.
    SPSettings sp = sp_;
    sp.*field = "";
    auto r = RetrieveAssertionInfo(sp, util::Base64Encode(good), kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "service provider settings are incomplete");
  }
}

}  // namespace
}  // namespace tavrin::security::providers::samlprovider
