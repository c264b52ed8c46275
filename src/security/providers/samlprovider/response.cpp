/*
 * Turns the text of a posted SAML response into an AssertionInfo or refuses it with an error.
 * Control runs straight down RetrieveAssertionInfo: decode and parse, check the envelope, verify
 * the response's signature, settle on one assertion node, verify that node, then read the result's
 * fields from it. Faults of form, signature, issuer or recipient end the call, while a time or
 * audience mismatch only sets a flag in WarningInfo, so a successful result still needs its flags
 * read.
 */
#include "security/providers/samlprovider/response.h"

#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/util/timefmt.h"
#include "security/providers/samlprovider/xmlsec.h"

namespace tavrin::security::providers::samlprovider {

namespace {

constexpr std::string_view kStatusSuccess = "urn:oasis:names:tc:SAML:2.0:status:Success";
constexpr std::string_view kBearer = "urn:oasis:names:tc:SAML:2.0:cm:bearer";

// Keeps three outcomes apart: an absent attribute succeeds with an empty optional, a readable time
// succeeds with a value, and an unreadable one fails. Callers test the Result first and the
// optional second.
util::Result<std::optional<TimePoint>> TimeAttr(xml::Node n, std::string_view name) {
  auto v = xml::Attr(n, name);
  if (!v) return std::optional<TimePoint>();
  auto t = util::ParseRFC3339(util::TrimSpace(*v));
  if (!t) return util::Fail(util::Sprintf("malformed %s %q", name, *v));
  return std::optional<TimePoint>(*t);
}

// Comparisons with the settings are exact, so whitespace that an XML writer puts around an Issuer
// or Audience has to go first.
std::string Trimmed(xml::Node n) { return std::string(util::TrimSpace(xml::Text(n))); }

}  // namespace

std::optional<std::string> AssertionInfo::First(const std::string& name) const {
  auto it = Values.find(name);
  // A present attribute can have an empty list, because its map entry is made before its values
  // are read; front() on that list would be undefined.
  if (it == Values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::string AssertionInfo::String() const {
  std::string values;
  for (const auto& [k, v] : Values) {
    if (!values.empty()) values += " ";
    values += k + ":[";
    for (size_t i = 0; i < v.size(); ++i) values += (i ? " " : "") + v[i];
    values += "]";
  }
  return util::Sprintf("{NameID:%s Values:map[%s] InvalidTime:%v NotInAudience:%v SessionNotOnOrAfter:%s}", NameID,
                       values, WarningInfo.InvalidTime, WarningInfo.NotInAudience,
                       SessionNotOnOrAfter ? util::FormatRFC3339(*SessionNotOnOrAfter) : std::string("<nil>"));
}

util::Result<AssertionInfo> RetrieveAssertionInfo(const SPSettings& sp, std::string_view encoded, TimePoint now) {
  // The response is only ever checked against settings filled at set-up.
  if (sp.acs_url.empty() || sp.audience.empty() || sp.idp_issuer.empty())
    return util::Fail("service provider settings are incomplete");
  std::string compact;
  for (char c : encoded)
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') compact += c;
  auto raw = util::Base64Decode(compact);
  if (!raw) return util::Fail(util::Errorf("cannot decode the response: %v", raw.error()));
  auto doc = xml::Parse(*raw);
  if (!doc) return util::Fail(doc.error());
  // Signature references name their element by ID, so the IDs are registered before either
  // signature is verified.
  if (auto st = xml::RegisterIDs(*doc); !st) return util::Fail(st.error());
  xml::Node resp = doc->Root();
  if (!xml::Is(resp, xml::kNsProtocol, "Response")) return util::Fail("not a SAML response");
  if (xml::Attr(resp, "Version").value_or("") != "2.0") return util::Fail("unsupported SAML version");
  if (auto d = xml::Attr(resp, "Destination"); d && *d != sp.acs_url)
    return util::Fail(util::Sprintf("unrecognized Destination value, Expected: %s, Actual: %s", sp.acs_url, *d));
  if (xml::Node iss = xml::FirstChild(resp, xml::kNsAssertion, "Issuer"); iss && Trimmed(iss) != sp.idp_issuer)
    return util::Fail(util::Sprintf("response issuer %q is not the identity provider", Trimmed(iss)));
  xml::Node status = xml::FirstChild(xml::FirstChild(resp, xml::kNsProtocol, "Status"), xml::kNsProtocol, "StatusCode");
  if (xml::Attr(status, "Value").value_or("") != kStatusSuccess)
    return util::Fail(util::Sprintf("response status %q is not success", xml::Attr(status, "Value").value_or("")));

  bool response_signed = false;
  // This has to come before any decryption: the signature covers the encrypted form, and
  // DecryptInPlace changes the tree under it.
  if (xml::FirstChild(resp, xml::kNsDSig, "Signature")) {
    if (auto st = xml::VerifyEnveloped(*doc, resp, sp.idp_certificates); !st)
      return util::Fail(util::Errorf("response signature: %v", st.error()));
    response_signed = true;
  }

  const auto plain = xml::Children(resp, xml::kNsAssertion, "Assertion");
  const auto encrypted = xml::Children(resp, xml::kNsAssertion, "EncryptedAssertion");
  // Both kinds are counted together, so one of each is refused just like two or none. Past this
  // line, an empty plain means encrypted has exactly one entry.
  if (plain.size() + encrypted.size() != 1) return util::Fail("response must carry exactly one assertion");
  xml::Node assertion = plain.empty() ? nullptr : plain.front();
  if (!assertion) {
    if (!sp.keys) return util::Fail("encrypted assertion but no service provider key pair");
    auto opened = xml::DecryptInPlace(*doc, encrypted.front(), sp.keys->PrivateKeyPEM());
    if (!opened) return util::Fail(util::Errorf("cannot decrypt the assertion: %v", opened.error()));
    assertion = *opened;
    if (!xml::Is(assertion, xml::kNsAssertion, "Assertion")) return util::Fail("encrypted content is not an assertion");
  }
  // The assertion's own signature is checked even when the response's already passed; only an
  // assertion without one may rely on response_signed.
  if (xml::FirstChild(assertion, xml::kNsDSig, "Signature")) {
    if (auto st = xml::VerifyEnveloped(*doc, assertion, sp.idp_certificates); !st)
      return util::Fail(util::Errorf("assertion signature: %v", st.error()));
  } else if (!response_signed) {
    return util::Fail("neither the response nor the assertion is signed");
  }

  AssertionInfo info;
  info.AssertionID = xml::Attr(assertion, "ID").value_or("");
  if (info.AssertionID.empty()) return util::Fail("assertion has no ID");
  // Unlike the response's Issuer, this one is mandatory: an empty text cannot equal idp_issuer,
  // which was found non-empty at the start.
  if (Trimmed(xml::FirstChild(assertion, xml::kNsAssertion, "Issuer")) != sp.idp_issuer)
    return util::Fail("assertion issuer is not the identity provider");

  xml::Node subject = xml::FirstChild(assertion, xml::kNsAssertion, "Subject");
  if (!subject) return util::Fail("assertion has no subject");
  info.NameID = Trimmed(xml::FirstChild(subject, xml::kNsAssertion, "NameID"));
  bool confirmed = false;
  for (xml::Node sc : xml::Children(subject, xml::kNsAssertion, "SubjectConfirmation")) {
    if (xml::Attr(sc, "Method").value_or("") != kBearer) continue;
    xml::Node data = xml::FirstChild(sc, xml::kNsAssertion, "SubjectConfirmationData");
    // Confirmations for another recipient are passed over, not refused. The first bearer one
    // addressed to acs_url decides, and later ones are not looked at.
    if (auto r = xml::Attr(data, "Recipient"); !r || *r != sp.acs_url) continue;
    auto until = TimeAttr(data, "NotOnOrAfter");
    if (!until) return util::Fail(until.error());
    // The end is exclusive: with NotOnOrAfter 12:05:00, a check at exactly 12:05:00 is too late. A
    // missing end raises the flag too, as nothing would bound the confirmation.
    if (!*until || now >= **until) info.WarningInfo.InvalidTime = true;
    info.InResponseTo = xml::Attr(data, "InResponseTo").value_or("");
    if (*until) info.NotOnOrAfter = **until;
    confirmed = true;
    break;
  }
  if (!confirmed) return util::Fail("no bearer subject confirmation for this assertion consumer");
  // The response's copy may be absent or empty, but if it names a request, the confirmation must
  // name the same one.
  if (auto r = xml::Attr(resp, "InResponseTo"); r && !r->empty() && *r != info.InResponseTo)
    return util::Fail("InResponseTo of the response and of the assertion differ");

  xml::Node cond = xml::FirstChild(assertion, xml::kNsAssertion, "Conditions");
  // Starts as true so that an assertion without Conditions is reported as not meant for us.
  info.WarningInfo.NotInAudience = true;
  if (cond) {
    info.Conditions = util::Sprintf("{NotBefore:%s NotOnOrAfter:%s}", xml::Attr(cond, "NotBefore").value_or(""),
                                    xml::Attr(cond, "NotOnOrAfter").value_or(""));
    auto from = TimeAttr(cond, "NotBefore");
    auto until = TimeAttr(cond, "NotOnOrAfter");
    if (!from) return util::Fail(from.error());
    if (!until) return util::Fail(until.error());
    // NotBefore is inclusive, and an absent bound sets no limit. The flag is only raised here, so
    // a warning from the confirmation above stays.
    if ((*from && now < **from) || (*until && now >= **until)) info.WarningInfo.InvalidTime = true;
    // Keeps the later end: a confirmation until 12:05 and conditions until 12:10 give 12:10, so a
    // replay entry held that long outlasts both.
    if (*until && (!info.NotOnOrAfter || **until > *info.NotOnOrAfter)) info.NotOnOrAfter = **until;
    // The browser profile requires a restriction naming us; none counts as
    // not ours.
    const auto restrictions = xml::Children(cond, xml::kNsAssertion, "AudienceRestriction");
    // Restrictions combine by AND, the audiences inside one by OR: {A, us} with {us} passes, {A,
    // us} with {B} does not.
    bool in_audience = !restrictions.empty();
    for (xml::Node ar : restrictions) {
      bool found = false;
      for (xml::Node a : xml::Children(ar, xml::kNsAssertion, "Audience"))
        if (Trimmed(a) == sp.audience) found = true;
      if (!found) in_audience = false;
    }
    info.WarningInfo.NotInAudience = !in_audience;
  }
  for (xml::Node as : xml::Children(assertion, xml::kNsAssertion, "AuthnStatement")) {
    auto end = TimeAttr(as, "SessionNotOnOrAfter");
    if (!end) return util::Fail(end.error());
    // With several statements the earliest end wins: 14:00 and 13:00 give 13:00.
    if (*end && (!info.SessionNotOnOrAfter || **end < *info.SessionNotOnOrAfter)) info.SessionNotOnOrAfter = **end;
  }
  for (xml::Node stmt : xml::Children(assertion, xml::kNsAssertion, "AttributeStatement")) {
    for (xml::Node attr : xml::Children(stmt, xml::kNsAssertion, "Attribute")) {
      // A repeated attribute name adds to the same list. Values keep their whitespace, unlike
      // NameID, which is trimmed.
      auto& values = info.Values[xml::Attr(attr, "Name").value_or("")];
      for (xml::Node v : xml::Children(attr, xml::kNsAssertion, "AttributeValue")) values.push_back(xml::Text(v));
    }
  }
  return info;
}

}  // namespace tavrin::security::providers::samlprovider
