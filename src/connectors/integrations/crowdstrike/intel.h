// The CrowdStrike intel capability: the settings record a file source's
// answers decode into, its vocabularies, the per-type query filters, the
// settings hash that decides when the local stores are thrown away, and the
// incremental run that pages indicators into the local stores and writes the
// Zeek intel file from them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/integrations/crowdstrike/crowdstrike.h"
#include "connectors/integrations/records.h"
#include "connectors/runs/runs.h"
#include "connectors/ui/models/http.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::connectors::integrations::crowdstrike {

inline constexpr std::string_view kIntelPath = "/intel/combined/indicators/v1";
inline constexpr int64_t kIntelPageLimit = 10000;
// Indicators stored per transaction.
inline constexpr size_t kIntelBatch = 1000;

// The option vocabularies of the filter fields, in form order; values are
// sent as they are written here.
extern const std::vector<std::string> kThreatTypes;     // 57
extern const std::vector<std::string> kTargets;         // 36
extern const std::vector<std::string> kAdversaries;     // 222
extern const std::vector<std::string> kConfidenceLevels;  // high, medium, low, unverified
extern const std::vector<std::string> kIntelOptionalFields;

struct IntelData {
  static constexpr std::string_view kJSONName = "crowdstrike.IntelData";
  std::vector<std::string> IntelFields;
  int64_t PublishedDays = 0;
  std::vector<std::string> ThreatTypes;
  std::vector<std::string> Targets;
  std::vector<std::string> Adversaries;
  std::string MalwareFamilies;

  bool IndicatorTypeIpAddress = false, IndicatorTypeIpAddressBlock = false, IndicatorTypeDomain = false,
       IndicatorTypeEmailAddress = false, IndicatorTypeFilename = false, IndicatorTypeHashMD5 = false,
       IndicatorTypeHashSHA256 = false, IndicatorTypeURL = false, IndicatorTypeUsername = false,
       IndicatorTypeX509Subject = false;
  std::string IndicatorTypeIpAddressConfidence, IndicatorTypeIpAddressBlockConfidence, IndicatorTypeDomainConfidence,
      IndicatorTypeEmailAddressConfidence, IndicatorTypeFilenameConfidence, IndicatorTypeHashMD5Confidence,
      IndicatorTypeHashSHA256Confidence, IndicatorTypeURLConfidence, IndicatorTypeUsernameConfidence,
      IndicatorTypeX509SubjectConfidence;
  bool IndicatorTypeIpAddressDoNotice = false, IndicatorTypeIpAddressBlockDoNotice = false,
       IndicatorTypeDomainDoNotice = false, IndicatorTypeEmailAddressDoNotice = false,
       IndicatorTypeFilenameDoNotice = false, IndicatorTypeHashMD5DoNotice = false,
       IndicatorTypeHashSHA256DoNotice = false, IndicatorTypeURLDoNotice = false,
       IndicatorTypeUsernameDoNotice = false, IndicatorTypeX509SubjectDoNotice = false;
  bool IndicatorTypeHTTPS = false;
  int64_t ContextTimeoutForInitialSync = 0;
  int64_t ContextTimeoutForIncrementalSync = 0;
  // Not decoded: filled from the fetch's input and the resolver.
  runs::RunFields Run;

  // Filter values from the vocabularies only, known confidence levels and
  // optional columns. The values are compared trimmed, as the filters use
  // them; free-text malware families are escaped instead.
  util::Status Check() const;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    using I = IntelData;
    return vxjson::Fields(
        Field("intelFields", &I::IntelFields), Field("publishedDays", &I::PublishedDays),
        Field("threat_types", &I::ThreatTypes), Field("targets", &I::Targets), Field("actors", &I::Adversaries),
        Field("malware_families", &I::MalwareFamilies), Field("ip_address", &I::IndicatorTypeIpAddress),
        Field("ip_address_block", &I::IndicatorTypeIpAddressBlock), Field("domain", &I::IndicatorTypeDomain),
        Field("email_address", &I::IndicatorTypeEmailAddress), Field("filename", &I::IndicatorTypeFilename),
        Field("hash_md5", &I::IndicatorTypeHashMD5), Field("hash_sha256", &I::IndicatorTypeHashSHA256),
        Field("url", &I::IndicatorTypeURL), Field("username", &I::IndicatorTypeUsername),
        Field("x509_subject", &I::IndicatorTypeX509Subject),
        Field("ip_address_confidence", &I::IndicatorTypeIpAddressConfidence),
        Field("ip_address_block_confidence", &I::IndicatorTypeIpAddressBlockConfidence),
        Field("domain_confidence", &I::IndicatorTypeDomainConfidence),
        Field("email_address_confidence", &I::IndicatorTypeEmailAddressConfidence),
        Field("filename_confidence", &I::IndicatorTypeFilenameConfidence),
        Field("hash_md5_confidence", &I::IndicatorTypeHashMD5Confidence),
        Field("hash_sha256_confidence", &I::IndicatorTypeHashSHA256Confidence),
        Field("url_confidence", &I::IndicatorTypeURLConfidence),
        Field("username_confidence", &I::IndicatorTypeUsernameConfidence),
        Field("x509_subject_confidence", &I::IndicatorTypeX509SubjectConfidence),
        Field("ip_address_do_notice", &I::IndicatorTypeIpAddressDoNotice),
        Field("ip_address_block_do_notice", &I::IndicatorTypeIpAddressBlockDoNotice),
        Field("domain_do_notice", &I::IndicatorTypeDomainDoNotice),
        Field("email_address_do_notice", &I::IndicatorTypeEmailAddressDoNotice),
        Field("filename_do_notice", &I::IndicatorTypeFilenameDoNotice),
        Field("hash_md5_do_notice", &I::IndicatorTypeHashMD5DoNotice),
        Field("hash_sha256_do_notice", &I::IndicatorTypeHashSHA256DoNotice),
        Field("url_do_notice", &I::IndicatorTypeURLDoNotice),
        Field("username_do_notice", &I::IndicatorTypeUsernameDoNotice),
        Field("x509_subject_do_notice", &I::IndicatorTypeX509SubjectDoNotice), Field("https", &I::IndicatorTypeHTTPS),
        Field("contextTimeoutInitial", &I::ContextTimeoutForInitialSync),
        Field("contextTimeoutIncremental", &I::ContextTimeoutForIncrementalSync));
  }
};

// One of the ten CrowdStrike indicator types and its three settings.
struct IntelType {
  std::string_view Name;
  bool IntelData::*Include;
  std::string IntelData::*Confidence;
  bool IntelData::*DoNotice;
};
// In the order of the filters, the hash and the notice set.
extern const std::array<IntelType, 10> kIntelTypes;

// One filter per included type: the age, the vocabulary and malware-family
// conditions, the type and its confidence, joined by "+". Values are quoted
// with "'" and "\" escaped. `now` is the run's one clock read.
std::vector<std::string> buildCrowdStrikeFilter(std::string_view kind, const IntelData& intel,
                                                std::chrono::system_clock::time_point now);
// The same filters with the type each one is for. The run takes the type
// from here: a malware-family value may itself read "type:...".
struct IntelFilter {
  std::string Type, Filter;
};
std::vector<IntelFilter> IntelFilters(const IntelData& intel, std::chrono::system_clock::time_point now);
// The indicator type a filter names ("type:..."), or "".
std::string findIndicatorType(std::string_view filter);
// 64 lower-case hex digits over the settings that shape the downloads.
std::string HashIntelConfig(const IntelData& intel);
// The types whose notice flag is set.
std::set<std::string> buildDoNoticeMap(const IntelData& intel);

// The two stores of a file source in the persistent folder.
std::string IntelStorePath(const std::string& persist, const std::string& entity);
std::string MarkersStorePath(const std::string& persist, const std::string& entity);
// The entity names the store files: a plain file name only.
util::Status CheckIntelEntity(std::string_view entity);

// The run's time limit: the initial one (contextTimeoutInitial in 1..120,
// else 90 minutes) without an indicator store or when the stored hash
// differs; otherwise the incremental one (contextTimeoutIncremental in
// 1..50, else 10 minutes).
std::chrono::minutes IntelTimeLimit(const IntelData& intel);

// The stored indicator of one vendor record; "filename" gets its Zeek type
// here, as the shared mapping only knows "file_name".
struct IOCResource {
  std::string ID, Indicator, Type;
  bool Deleted = false;
  int64_t PublishedDate = 0, LastUpdated = 0;
  std::vector<std::string> Reports, MalwareFamilies, KillChains;
  std::string MaliciousConfidence;
  std::string Marker;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using R = IOCResource;
    return vxjson::Fields(Field("id", &R::ID), Field("indicator", &R::Indicator), Field("type", &R::Type),
                          Field("deleted", &R::Deleted), Field("published_date", &R::PublishedDate),
                          Field("last_updated", &R::LastUpdated), Field("reports", &R::Reports),
                          Field("malware_families", &R::MalwareFamilies), Field("kill_chains", &R::KillChains),
                          Field("malicious_confidence", &R::MaliciousConfidence), Field("_marker", &R::Marker));
  }
};
IntelIndicator convertIOCResourceToIntelIndicator(const IOCResource& ioc, std::chrono::system_clock::time_point now);

// The run: ends with exactly one Process or ProcessError of the run fields'
// processor.
void GetIntel(const ui::models::Context& run, const ui::models::HttpClient& client, const Config& config,
              const IntelData& intel);

}  // namespace tavrin::connectors::integrations::crowdstrike
