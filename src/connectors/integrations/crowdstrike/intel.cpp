/*
 * Turns the intel settings into FQL filters, a settings hash, store paths and a run time limit,
 * and vendor records into indicators for the store. The table kIntelTypes ties these together: its
 * member pointers let validation, filters, hash and notice set loop over the indicator types
 * instead of naming each field. Check validates without changing the settings, so the filter code
 * trims the values again for itself. IntelTimeLimit compares the hash kept in the markers store
 * with a fresh HashIntelConfig, so the text being hashed must stay stable between runs.
 */
#include "connectors/integrations/crowdstrike/intel.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "connectors/integrations/sql.h"
#include "lib/fileapi/hash.h"
#include "lib/fileapi/io.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"

namespace tavrin::connectors::integrations::crowdstrike {

using I = IntelData;
// Name is used as the type value in the filter, the prefix of the confidence error, a label in the
// hashed text and the entry in the notice set, so renaming one changes all four. The three
// pointers of a row must belong to the same type; the compiler cannot catch a mix-up, as the flags
// share one type.
const std::array<IntelType, 10> kIntelTypes = {{
    {"ip_address", &I::IndicatorTypeIpAddress, &I::IndicatorTypeIpAddressConfidence,
     &I::IndicatorTypeIpAddressDoNotice},
    {"ip_address_block", &I::IndicatorTypeIpAddressBlock, &I::IndicatorTypeIpAddressBlockConfidence,
     &I::IndicatorTypeIpAddressBlockDoNotice},
    {"domain", &I::IndicatorTypeDomain, &I::IndicatorTypeDomainConfidence, &I::IndicatorTypeDomainDoNotice},
    {"email_address", &I::IndicatorTypeEmailAddress, &I::IndicatorTypeEmailAddressConfidence,
     &I::IndicatorTypeEmailAddressDoNotice},
    {"filename", &I::IndicatorTypeFilename, &I::IndicatorTypeFilenameConfidence, &I::IndicatorTypeFilenameDoNotice},
    {"hash_md5", &I::IndicatorTypeHashMD5, &I::IndicatorTypeHashMD5Confidence, &I::IndicatorTypeHashMD5DoNotice},
    {"hash_sha256", &I::IndicatorTypeHashSHA256, &I::IndicatorTypeHashSHA256Confidence,
     &I::IndicatorTypeHashSHA256DoNotice},
    {"url", &I::IndicatorTypeURL, &I::IndicatorTypeURLConfidence, &I::IndicatorTypeURLDoNotice},
    {"username", &I::IndicatorTypeUsername, &I::IndicatorTypeUsernameConfidence, &I::IndicatorTypeUsernameDoNotice},
    {"x509_subject", &I::IndicatorTypeX509Subject, &I::IndicatorTypeX509SubjectConfidence,
     &I::IndicatorTypeX509SubjectDoNotice},
}};

namespace {

std::string Trimmed(std::string_view s) { return std::string(util::TrimSpace(s)); }

// Trimmed, blanks and repeats dropped, first occurrence first.
std::vector<std::string> Distinct(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& item : items) {
    std::string v = Trimmed(item);
    // The insert copies v, so moving it into the output afterwards leaves the set intact. For
    // example {" a", "a", "", "b"} gives {"a", "b"}.
    if (v.empty() || !seen.insert(v).second) continue;
    out.push_back(std::move(v));
  }
  return out;
}

// Splits the free text at commas, so a family name cannot itself contain one. "x, ,y,x" gives
// {"x", "y"}.
std::vector<std::string> MalwareFamilyList(const std::string& text) {
  std::vector<std::string> pieces;
  std::string_view rest = text;
  for (;;) {
    size_t comma = rest.find(',');
    // Taken before the end test so that the last piece is kept; with no comma left, substr runs to
    // the end of the text.
    pieces.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return Distinct(pieces);
}

// Nothing for no value, "key:'v'" for one, "key:['a','b']" for more.
std::string ListCondition(std::string_view key, const std::vector<std::string>& values) {
  // The empty string tells the caller to leave the condition out.
  if (values.empty()) return "";
  if (values.size() == 1) return std::string(key) + ":" + QuoteFQL(values[0]);
  std::string out = std::string(key) + ":[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + QuoteFQL(values[i]);
  return out + "]";
}

// Matching is case-sensitive. Blank entries pass because Distinct drops them before a filter is
// built, and the error quotes the value as it was entered, untrimmed.
util::Status InVocabulary(std::string_view field, const std::vector<std::string>& values,
                          const std::vector<std::string>& vocabulary) {
  for (const auto& v : values) {
    std::string t = Trimmed(v);
    if (t.empty()) continue;
    if (std::find(vocabulary.begin(), vocabulary.end(), t) == vocabulary.end())
      return util::Fail(util::Errorf("%s: %q is not one of its options", field, v));
  }
  return util::Ok();
}

// The calendar day in UTC, whatever the machine's time zone; floor drops the time of day.
std::string Date(std::chrono::system_clock::time_point t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return util::Sprintf("%04d-%02d-%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

using util::Join;

// Takes a copy, so the settings keep their own order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Strips every leading and trailing quote of either kind, without requiring that they match.
std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

util::Status IntelData::Check() const {
  if (auto st = InVocabulary("threat_types", ThreatTypes, kThreatTypes); !st) return st;
  if (auto st = InVocabulary("targets", Targets, kTargets); !st) return st;
  if (auto st = InVocabulary("actors", Adversaries, kAdversaries); !st) return st;
  // Column names are compared exactly as given, so surrounding spaces or a blank entry are refused
  // here.
  for (const auto& f : IntelFields)
    if (std::find(kIntelOptionalFields.begin(), kIntelOptionalFields.end(), f) == kIntelOptionalFields.end())
      return util::Fail(util::Errorf("intelFields: %q is not one of its options", f));
  for (const IntelType& t : kIntelTypes) {
    const std::string level = Trimmed(this->*t.Confidence);
    // Checked for each type, even one that is not included; a blank level means no confidence
    // condition.
    if (!level.empty() && std::find(kConfidenceLevels.begin(), kConfidenceLevels.end(), level) == kConfidenceLevels.end())
      return util::Fail(util::Errorf("%s_confidence: %q is not one of its options", t.Name, this->*t.Confidence));
  }
  return util::Ok();
}

std::vector<std::string> buildCrowdStrikeFilter(std::string_view kind, const IntelData& intel,
                                                std::chrono::system_clock::time_point now) {
  if (kind != "intel") return {};
  std::vector<std::string> out;
  // The filters are a temporary that lives until the loop ends, so their strings can be moved out.
  for (auto& f : IntelFilters(intel, now)) out.push_back(std::move(f.Filter));
  return out;
}

// The conditions shared by all types are built once, then each included type gets its own filter.
// With no type included the result is empty, whatever the other settings say.
std::vector<IntelFilter> IntelFilters(const IntelData& intel, std::chrono::system_clock::time_point now) {
  std::vector<std::string> common;
  // Zero or a negative number means no age limit. With 7 days and a clock on 10 March, the
  // condition is later than 3 March.
  if (intel.PublishedDays >= 1)
    common.push_back("published_date:>'" + Date(now - std::chrono::hours(24 * intel.PublishedDays)) + "'");
  // Pairs each filter key with a pointer, so the lists are not copied; the order here is the order
  // of the conditions in the filter.
  for (auto [key, values] : {std::pair<std::string_view, const std::vector<std::string>*>{"threat_types", &intel.ThreatTypes},
                             {"targets", &intel.Targets},
                             {"actors", &intel.Adversaries}}) {
    if (auto c = ListCondition(key, Distinct(*values)); !c.empty()) common.push_back(std::move(c));
  }
  if (!Trimmed(intel.MalwareFamilies).empty())
    if (auto c = ListCondition("malware_families", MalwareFamilyList(intel.MalwareFamilies)); !c.empty())
      common.push_back(std::move(c));

  std::vector<IntelFilter> filters;
  for (const IntelType& t : kIntelTypes) {
    if (!(intel.*t.Include)) continue;
    // A fresh copy for each type, so that one type's conditions do not leak into the next filter.
    std::vector<std::string> parts = common;
    parts.push_back("type:" + QuoteFQL(t.Name));
    if (std::string level = Trimmed(intel.*t.Confidence); !level.empty())
      parts.push_back("malicious_confidence:" + QuoteFQL(level));
    // For one threat type "x" and domains at level high this gives
    // threat_types:'x'+type:'domain'+malicious_confidence:'high'.
    filters.push_back({std::string(t.Name), Join(parts, "+")});
  }
  return filters;
}

std::string findIndicatorType(std::string_view filter) {
  // The value may be a bracketed list, a quoted string or a bare word ending at a space or "+".
  // The word boundary keeps keys such as "indicator_type" from matching, and the first match in
  // the text wins.
  static const re2::RE2 kType(R"re((?i)\btype\s*:\s*(\[[^\]]+\]|'[^']+'|"[^"]+"|[^\s+]+))re");
  std::string text = Trimmed(filter);
  if (text.empty()) return "";
  // Only text containing a percent sign is decoded; if decoding fails, it is searched as it
  // stands.
  if (text.find('%') != std::string::npos)
    if (auto decoded = util::QueryUnescape(text)) text = std::move(*decoded);
  std::string value;
  if (!re2::RE2::PartialMatch(text, kType, &value)) return "";
  value = Trimmed(value);
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
    std::string_view inside = util::TrimSpace(std::string_view(value).substr(1, value.size() - 2));
    // Returns the first element that is not blank: type:['','domain','url'] gives "domain".
    while (!inside.empty()) {
      size_t comma = inside.find(',');
      std::string piece = TrimQuotes(util::TrimSpace(inside.substr(0, comma)));
      if (!piece.empty()) return piece;
      if (comma == std::string_view::npos) break;
      inside.remove_prefix(comma + 1);
    }
    return "";
  }
  return TrimQuotes(value);
}

// Lists are sorted, so the same answers in another order hash alike. Include flags, notice flags,
// chosen columns and timeouts are not part of the text, so changing only those keeps the hash.
std::string HashIntelConfig(const IntelData& intel) {
  std::vector<std::string> confidences;
  for (const IntelType& t : kIntelTypes) confidences.push_back(std::string(t.Name) + ":" + intel.*t.Confidence);
  // Labels and separators are hashed too: altering any of them makes previously stored hashes
  // differ, and IntelTimeLimit then grants the initial limit.
  const std::string text = Join(
      {util::Sprintf("publishedDays:%d", intel.PublishedDays), "threatTypes:" + Join(Sorted(intel.ThreatTypes), ","),
       "targets:" + Join(Sorted(intel.Targets), ","), "adversaries:" + Join(Sorted(intel.Adversaries), ","),
       "malwareFamilies:" + Trimmed(intel.MalwareFamilies), Join(Sorted(confidences), ",")},
      "|");
  fileapi::StringReader reader(text);
  auto hex = fileapi::HexSHA256(&reader);
  // A hashing failure yields an empty string, which differs from any stored hash that is not
  // empty.
  return hex ? *hex : std::string();
}

// The flag alone decides; whether the type is included is not looked at.
std::set<std::string> buildDoNoticeMap(const IntelData& intel) {
  std::set<std::string> out;
  for (const IntelType& t : kIntelTypes)
    if (intel.*t.DoNotice) out.insert(std::string(t.Name));
  return out;
}

// Joining an absolute path would discard the persist folder, so the entity should have passed
// CheckIntelEntity first.
std::string IntelStorePath(const std::string& persist, const std::string& entity) {
  return (std::filesystem::path(persist) / (entity + "-crowdstrike-intel.db")).string();
}

std::string MarkersStorePath(const std::string& persist, const std::string& entity) {
  return (std::filesystem::path(persist) / (entity + "-crowdstrike-markers.db")).string();
}

util::Status CheckIntelEntity(std::string_view entity) {
  // A slash would lead into another folder, and a NUL byte would cut the file name short once it
  // reaches the operating system.
  if (entity.empty() || entity == "." || entity == ".." || entity.find('/') != std::string_view::npos ||
      entity.find('\0') != std::string_view::npos)
    return util::Fail(util::Errorf("the file source id %q cannot name the intel stores", entity));
  return util::Ok();
}

std::chrono::minutes IntelTimeLimit(const IntelData& intel) {
  const int64_t initial = intel.ContextTimeoutForInitialSync, incremental = intel.ContextTimeoutForIncrementalSync;
  // Values out of range fall back to the default instead of being clamped: 120 is kept, but 121
  // gives 90.
  const std::chrono::minutes full(initial >= 1 && initial <= 120 ? initial : 90);
  const std::chrono::minutes step(incremental >= 1 && incremental <= 50 ? incremental : 10);
  std::error_code ec;
  const auto intel_path = IntelStorePath(intel.Run.PersistPath, intel.Run.EntityID);
  // A store that cannot be inspected counts as present.
  if (!std::filesystem::exists(intel_path, ec) && !ec) return full;
  const auto markers_path = MarkersStorePath(intel.Run.PersistPath, intel.Run.EntityID);
  // Unlike the check above, an inspection error here counts as absent and gives the incremental
  // limit.
  if (!std::filesystem::exists(markers_path, ec)) return step;  // opening would create it
  auto markers = OpenMarkersDB(markers_path);
  if (!markers) return step;
  auto stored = (*markers)->GetConfigHash();
  (void)(*markers)->Close();
  // Only a hash that was read, is not empty and differs earns the initial limit; a failed read or
  // an empty hash does not.
  if (stored && !stored->empty() && *stored != HashIntelConfig(intel)) return full;
  return step;
}

IntelIndicator convertIOCResourceToIntelIndicator(const IOCResource& ioc, std::chrono::system_clock::time_point now) {
  auto joined = [](const std::vector<std::string>& v) { return Join(v, ","); };
  auto time_of = [](int64_t secs) {
    // Zero or negative seconds mean no date and become the clock's default time point.
    return secs > 0 ? std::chrono::system_clock::time_point(std::chrono::seconds(secs))
                    : std::chrono::system_clock::time_point{};
  };
  IntelIndicator in;
  in.Indicator = ioc.Indicator;
  // The shared mapping has "file_name" only; without this every filename
  // indicator would be left out of the file.
  if (ioc.Type == "filename") in.IndicatorType = "Intel::FILE_NAME";
  // The vendor's own type name is kept for every record, including filenames whose Zeek type was
  // set above.
  in.OtherType = ioc.Type;
  in.MetaSource = "CrowdStrike";
  in.MetaConfidence = ioc.MaliciousConfidence;
  in.MetaKillChain = joined(ioc.KillChains);
  in.MetaReports = joined(ioc.Reports);
  // The vendor has no campaigns; the column carries the malware families.
  in.MetaCampaigns = joined(ioc.MalwareFamilies);
  // The publication time is stored twice, as the vendor's raw seconds and as the time point of the
  // creation date.
  in.PublishedDate = ioc.PublishedDate;
  in.CreatedDate = time_of(ioc.PublishedDate);
  in.ModifiedDate = time_of(ioc.LastUpdated);
  in.OtherID = ioc.ID;
  // The caller's clock reading, so records converted with the same value share one date.
  in.DateAdded = now;
  return in;
}

}  // namespace tavrin::connectors::integrations::crowdstrike
