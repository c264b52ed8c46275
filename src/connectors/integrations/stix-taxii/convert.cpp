/*
 * Turns a page of STIX objects into rows of a delimited intel file. PageConverter::Convert decides
 * once per page which of two record shapes it holds, a parser for that shape turns each object
 * into at most one indicator, and Write maps that indicator to the writer's columns. The type
 * switches and confidence limits in IntelData decide what gets through. An object that yields no
 * indicator is skipped without an error; an unreadable object or a failed write ends the page.
 */
#include "connectors/integrations/stix-taxii/convert.h"

#include <re2/re2.h>

#include <array>
#include <set>
#include <utility>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"

namespace tavrin::connectors::integrations::stix_taxii {

// Filled looks types up here with at(), which throws on an unknown key, so each type named in
// Expressions() and each target in IndicatorAliasMapping needs an entry.
const std::map<std::string, std::string> ZeekIndicatorMapping = {
    {"domain", "Intel::DOMAIN"},      {"email_address", "Intel::EMAIL"},  {"filename", "Intel::FILE_NAME"},
    {"ipv4_address", "Intel::ADDR"},  {"ipv6_address", "Intel::ADDR"},    {"hash_md5", "Intel::FILE_HASH"},
    {"hash_sha1", "Intel::FILE_HASH"}, {"hash_sha256", "Intel::FILE_HASH"}, {"url", "Intel::URL"},
    {"username", "Intel::USER_NAME"},
};

// Maps the type name of a feed record to the name used in the settings. The lookup is exact and
// case-sensitive: "Domain" and "domain" are both listed, while "URL" has no entry and its record
// is skipped.
const std::map<std::string, std::string> IndicatorAliasMapping = {
    {"domain", "domain"},
    {"email_address", "email_address"},
    {"filename", "filename"},
    {"ipv4_address", "ipv4_address"},
    {"ipv6_address", "ipv6_address"},
    {"hash_md5", "hash_md5"},
    {"hash_sha1", "hash_sha1"},
    {"hash_sha256", "hash_sha256"},
    {"url", "url"},
    {"username", "username"},
    {"Domain", "domain"},
    {"Email Address", "email_address"},
    {"IP Address", "ipv4_address"},
};

namespace {

// Owns nothing: the name points to a string literal and the expression to a static of
// Expressions().
struct TypeExpression {
  std::string_view Type;
  const re2::RE2* Expression;
};

// Compiled once; the order is the order in which types are tried.
const std::array<TypeExpression, 10>& Expressions() {
  // The star lets an empty value match here and in the file name expression, so such a pattern
  // still settles the type and is then dropped by FromPattern. Expressions with a plus do not
  // match an empty value, and the search goes on to the next type.
  static const re2::RE2 domain(R"(\[domain-name:value = '([^']*)'\])");
  static const re2::RE2 md5(R"(\[file:hashes\.MD5 = '([A-Fa-f0-9]+)'\])");
  static const re2::RE2 sha256(R"(\[file:hashes\.'SHA-256' = '([A-Fa-f0-9]+)'\])");
  static const re2::RE2 sha1(R"(\[file:hashes\.'SHA-1' = '([A-Fa-f0-9]+)'\])");
  static const re2::RE2 filename(R"(\[file:name = '([^']*)'\])");
  static const re2::RE2 email(R"(\[email-addr:value = '([^']+)'\])");
  static const re2::RE2 url(R"(\[url:value = '([^']+)'\])");
  static const re2::RE2 ipv4(R"(\[ipv4-addr:value = '([^']+)'\])");
  static const re2::RE2 ipv6(R"(\[ipv6-addr:value = '([^']+)'\])");
  // The capture stops at a closing bracket and not at a quote, so a login with a quote inside,
  // such as o'neil, is taken whole.
  static const re2::RE2 username(R"(\[user-account:account_login = '([^\]]+)'\])");
  static const std::array<TypeExpression, 10> all{{
      {"domain", &domain},
      {"hash_md5", &md5},
      {"hash_sha256", &sha256},
      {"hash_sha1", &sha1},
      {"filename", &filename},
      {"email_address", &email},
      {"url", &url},
      {"ipv4_address", &ipv4},
      {"ipv6_address", &ipv6},
      {"username", &username},
  }};
  return all;
}

struct Match {
  std::string Type;
  std::string Value;
};

// The deciding type of a pattern and its value, or nullopt: alternatives or
// conjunctions, no switched-on type that qualifies, the deciding type's
// confidence gate failed, or no value (a user-account pattern whose login
// does not match, an empty domain or file name).
std::optional<Match> FromPattern(const IntelData& data, std::string_view pattern, int64_t confidence) {
  // An expression captures a single value, so a compound pattern would lose its other parts. The
  // spaces belong to the search text: a word such as ORDER does not trip it.
  if (pattern.find(" OR ") != std::string_view::npos || pattern.find(" AND ") != std::string_view::npos)
    return std::nullopt;
  for (const auto& [type, re] : Expressions()) {
    const TypeSettings* t = data.Type(type);
    // A type that is switched off does not end the search; a later one may still match the
    // pattern.
    if (!t || !t->Enabled) continue;
    std::string value;
    bool matched = false;
    if (type == "username") {
      if (pattern.find("username") == std::string_view::npos) continue;
      matched = re2::RE2::PartialMatch(pattern, *re, &value);
    } else {
      if (!re2::RE2::PartialMatch(pattern, *re, &value)) continue;
      matched = true;
    }
    // The first type that qualifies decides, whatever its gate says.
    if (!checkMinimumConfidence(type, confidence, data)) return std::nullopt;
    if (!matched || value.empty()) return std::nullopt;
    return Match{std::string(type), std::move(value)};
  }
  return std::nullopt;
}

// Sets the fields both record shapes share; source, description and the rest are left to the
// callers. The type must be a key of ZeekIndicatorMapping, which holds for types from FromPattern
// and for those parseTypeOfFeedSTIX has checked.
IntelIndicator Filled(const IntelData& data, const std::string& type, std::string value, int64_t confidence) {
  IntelIndicator in;
  in.Indicator = std::move(value);
  in.IndicatorType = ZeekIndicatorMapping.at(type);
  in.OtherType = type;
  in.MetaDoNotice = checkDoNotice(type, confidence, data);
  in.MetaConfidence = std::to_string(confidence);
  return in;
}

}  // namespace

// Decides in parseSDSTIXTAXIIIntel whether the nested record is used at all. One filled field is
// enough to make it count, even a confidence other than 0 alone.
bool SourceData::Empty() const {
  for (const std::string* s : {&ID, &Name, &Type, &Created, &Pattern, &Modified, &ValidFrom, &Description,
                               &ValidUntil, &PatternType, &SpecVersion, &CreatedByRef, &PatternVersion})
    if (!s->empty()) return false;
  return Labels.empty() && IndicatorTypes.empty() && Confidence == 0;
}

// A confidence of 0 passes whatever the limit: with a limit of 60, 0 and 60 pass and 59 does not.
// A type without settings fails.
bool checkMinimumConfidence(std::string_view type, int64_t confidence, const IntelData& data) {
  const TypeSettings* t = data.Type(type);
  if (!t) return false;
  return confidence == 0 || confidence >= t->Confidence;
}

// Here 0 gets no special treatment: with a limit of 50 it gives "F", although the same indicator
// passes checkMinimumConfidence. It gives "T" only when the switch is on and the limit is 0 or
// lower.
std::string checkDoNotice(std::string_view type, int64_t confidence, const IntelData& data) {
  const TypeSettings* t = data.Type(type);
  return t && t->DoNotice && confidence >= t->DoNoticeConfidence ? "T" : "F";
}

std::optional<IntelIndicator> parseSTIXTAXIIIntel(const IntelData& data, const Indicator& in) {
  auto m = FromPattern(data, in.Pattern, in.Confidence);
  if (!m) return std::nullopt;
  IntelIndicator out = Filled(data, m->Type, std::move(m->Value), in.Confidence);
  // Only the first reference supplies source and URL; without references both keep their defaults.
  if (!in.ExternalReferences.empty()) {
    out.MetaSource = in.ExternalReferences[0].SourceName;
    out.MetaUrl = in.ExternalReferences[0].URL;
  }
  out.MetaDesc = in.Description;
  return out;
}

// Works from the record's own type name and value and parses no pattern. The type has to pass the
// alias lookup before its settings are read, since the pointer from Type() is used below without a
// null check.
std::optional<IntelIndicator> parseTypeOfFeedSTIX(const IntelData& data, const SourceDataIndicator& in) {
  auto alias = IndicatorAliasMapping.find(in.TypeOfFeed);
  const std::string type = alias == IndicatorAliasMapping.end() ? "" : alias->second;
  if (!ZeekIndicatorMapping.contains(type)) {
    logctl::Debugf("Skipping unsupported Indicator Type: %s", in.TypeOfFeed);
    return std::nullopt;
  }
  // "IP Address" stands for both address types: either switch admits it.
  const TypeSettings* t = data.Type(type);
  const bool enabled = in.TypeOfFeed == "IP Address" ? t->Enabled || data.Type("ipv6_address")->Enabled : t->Enabled;
  if (!enabled || !checkMinimumConfidence(type, in.Confidence, data) || in.Value.empty()) return std::nullopt;
  // For "IP Address" the type is ipv4_address even when only the IPv6 switch admitted the record,
  // so the confidence limit and the do-notice setting applied are those of IPv4.
  IntelIndicator out = Filled(data, type, in.Value, in.Confidence);
  out.MetaSource = in.SourceName;
  out.MetaDesc = in.Description;
  out.MetaVerdict = in.Reputation;
  out.MetaCategory = util::Join(in.IndicatorTypes, ";");
  out.MetaKillChain = util::Join(in.KillChainPhases, "; ");
  return out;
}

// Falls back to the record's own type and value only when the nested source is absent or empty.
// Once it has content its pattern decides alone: if that gives no indicator, the record is
// dropped. Confidence, description and indicator types then come from the nested source, while
// source name, reputation and kill chain still come from the outer record.
std::optional<IntelIndicator> parseSDSTIXTAXIIIntel(const IntelData& data, const SourceDataIndicator& in) {
  if (!in.Source || in.Source->Empty()) return parseTypeOfFeedSTIX(data, in);
  const SourceData& sd = *in.Source;
  auto m = FromPattern(data, sd.Pattern, sd.Confidence);
  if (!m) return std::nullopt;
  IntelIndicator out = Filled(data, m->Type, std::move(m->Value), sd.Confidence);
  out.MetaSource = in.SourceName;
  out.MetaDesc = sd.Description;
  out.MetaVerdict = in.Reputation;
  out.MetaCategory = util::Join(sd.IndicatorTypes, ";");
  out.MetaKillChain = util::Join(in.KillChainPhases, "; ");
  return out;
}

// The three fixed columns come first and a configured field is added once, so fields of
// meta.source and meta.desc give indicator, indicator_type, meta.source, meta.desc.
std::vector<std::string> IntelFileColumns(const IntelData& data) {
  std::vector<std::string> cols = {"indicator", "indicator_type", "meta.source"};
  for (const auto& f : data.IntelFields)
    if (std::find(cols.begin(), cols.end(), f) == cols.end()) cols.push_back(f);
  return cols;
}

// Works out the type set and the selected fields once, so later changes to the settings do not
// reach these two. Only types that are switched on get an entry.
PageConverter::PageConverter(const IntelData& data, shared_libs::tsv_utils::DelimitedWriter& writer)
    : data_(data), writer_(writer) {
  std::map<std::string, bool> on;
  // Switches and names are paired by index, so data.Types must keep the order of kIndicatorTypes.
  for (size_t i = 0; i < kIndicatorTypes.size(); ++i)
    if (data.Types[i].Enabled) on[std::string(kIndicatorTypes[i].Name)] = true;
  // A feed record of "IP Address" is an IPv4 record whichever address switch admitted it.
  if (data.Type("ipv6_address")->Enabled) on["ipv4_address"] = true;
  types_ = std::move(on);
  selected_ = std::set<std::string>(data.IntelFields.begin(), data.IntelFields.end());
}

util::Status PageConverter::Write(const IntelIndicator& in) {
  // No row means the indicator is filtered out: that counts as success and leaves rows_ as it is.
  auto row = ConvertIntelRecordToMap(ZeekIndicatorMapping, types_, selected_, in);
  if (!row) return util::Ok();
  cells_.clear();
  // Cells follow the order of the headers and are looked up by name, so each value lands under its
  // own column. An absent or empty value becomes "-", the mark Zeek reads by default as an unset
  // field.
  for (const std::string& h : writer_.Headers) {
    auto it = row->find(h);
    cells_.push_back(it == row->end() || it->second.empty() ? std::string("-") : it->second);
  }
  if (auto st = writer_.WriteCells(cells_); !st) return util::Fail(util::Errorf("unable to write intel row: %w", st.error()));
  // Reached only after a successful write, so the count holds rows the writer has accepted.
  ++rows_;
  return util::Ok();
}

util::Status PageConverter::Convert(const vxjson::JSONArray& objects) {
  if (objects.empty()) return util::Ok();
  const vxjson::JSONObject* first = objects[0].object_if();
  // The first object settles the shape for the whole page, so a page must not mix the two. A first
  // element that is not an object counts as the plain shape.
  const bool wrapped = first && first->Contains("sourceData");
  for (size_t i = 0; i < objects.size(); ++i) {
    std::optional<IntelIndicator> in;
    if (wrapped) {
      SourceDataIndicator record;
      if (auto st = vxjson::FromJSON(objects[i], record); !st)
        return util::Fail(util::Errorf("unable to read STIX object %d of the page: %w", i, st.error()));
      in = parseSDSTIXTAXIIIntel(data_, record);
    } else {
      Indicator record;
      // The index in the message counts from 0. Objects before the failing one have already been
      // through Write, so an error does not mean that nothing was written.
      if (auto st = vxjson::FromJSON(objects[i], record); !st)
        return util::Fail(util::Errorf("unable to read STIX object %d of the page: %w", i, st.error()));
      in = parseSTIXTAXIIIntel(data_, record);
    }
    if (in)
      if (auto st = Write(*in); !st) return st;
  }
  return util::Ok();
}

}  // namespace tavrin::connectors::integrations::stix_taxii
