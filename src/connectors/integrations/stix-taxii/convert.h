// STIX indicators to intel rows: a page of TAXII objects, read once into
// typed records (plain STIX 2.1 indicators, or wrapped records that carry the
// indicator under "sourceData" beside feed fields), each record's type and
// value found by the fixed expressions over its pattern, filtered by the
// per-type switches and minimum confidences, and written as one row.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/integrations/records.h"
#include "connectors/integrations/stix-taxii/models.h"
#include "connectors/shared-libs/tsv-utils/delimited.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"

namespace tavrin::connectors::integrations::stix_taxii {

struct ExternalReference {
  std::string SourceName;
  std::string URL;
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("source_name", &ExternalReference::SourceName),
                          vxjson::Field("url", &ExternalReference::URL));
  }
};

// A plain STIX 2.1 indicator: the members the conversion reads.
struct Indicator {
  static constexpr std::string_view kJSONName = "models.Indicator";
  std::string ID;
  std::string Type;
  std::string Pattern;
  std::string Description;
  int64_t Confidence = 0;
  std::vector<ExternalReference> ExternalReferences;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &Indicator::ID), Field("type", &Indicator::Type),
                          Field("pattern", &Indicator::Pattern), Field("description", &Indicator::Description),
                          Field("confidence", &Indicator::Confidence),
                          Field("external_references", &Indicator::ExternalReferences));
  }
};

// The indicator nested under "sourceData"; every member counts for whether
// it is empty.
struct SourceData {
  std::string ID, Name, Type, Created, Pattern, Modified, ValidFrom, Description, ValidUntil, PatternType, SpecVersion,
      CreatedByRef, PatternVersion;
  std::vector<std::string> Labels, IndicatorTypes;
  int64_t Confidence = 0;
  bool Empty() const;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using S = SourceData;
    return vxjson::Fields(Field("id", &S::ID), Field("name", &S::Name), Field("type", &S::Type),
                          Field("labels", &S::Labels), Field("created", &S::Created), Field("pattern", &S::Pattern),
                          Field("modified", &S::Modified), Field("confidence", &S::Confidence),
                          Field("valid_from", &S::ValidFrom), Field("description", &S::Description),
                          Field("valid_until", &S::ValidUntil), Field("pattern_type", &S::PatternType),
                          Field("spec_version", &S::SpecVersion), Field("created_by_ref", &S::CreatedByRef),
                          Field("indicator_types", &S::IndicatorTypes), Field("pattern_version", &S::PatternVersion));
  }
};

// A wrapped indicator record: the members the conversion reads.
struct SourceDataIndicator {
  static constexpr std::string_view kJSONName = "models.SourceDataIndicator";
  std::optional<SourceData> Source;  // "sourceData"; null or absent: none
  std::string Value, TypeOfFeed, SourceName, Description, Reputation;
  int64_t Confidence = 0;
  std::vector<std::string> KillChainPhases, IndicatorTypes;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using S = SourceDataIndicator;
    return vxjson::Fields(Field("sourceData", &S::Source), Field("value", &S::Value),
                          Field("typeOfFeed", &S::TypeOfFeed), Field("source", &S::SourceName),
                          Field("description", &S::Description), Field("reputation", &S::Reputation),
                          Field("confidence", &S::Confidence), Field("killChainPhases", &S::KillChainPhases),
                          Field("indicator_types", &S::IndicatorTypes));
  }
};

// Type name to Zeek intel type (the ten types).
extern const std::map<std::string, std::string> ZeekIndicatorMapping;
// Feed type to type name: the ten names and "Domain", "Email Address",
// "IP Address".
extern const std::map<std::string, std::string> IndicatorAliasMapping;

// Whether an indicator of the type passes its minimum: 0 (absent) always
// does; a type name outside the ten never.
bool checkMinimumConfidence(std::string_view type, int64_t confidence, const IntelData& data);
// "T" when the type's notice switch is on and the confidence reaches its
// notice minimum, else "F".
std::string checkDoNotice(std::string_view type, int64_t confidence, const IntelData& data);

// The record of one indicator, or nullopt when it gives no row: a pattern
// with " OR " or " AND ", no switched-on type that qualifies, a failed
// confidence gate, or an empty value.
std::optional<IntelIndicator> parseSTIXTAXIIIntel(const IntelData& data, const Indicator& in);
std::optional<IntelIndicator> parseSDSTIXTAXIIIntel(const IntelData& data, const SourceDataIndicator& in);
// A wrapped record without "sourceData", by its feed type; a switched-off
// type gives no row.
std::optional<IntelIndicator> parseTypeOfFeedSTIX(const IntelData& data, const SourceDataIndicator& in);

// The columns of a run's intel file: the three required ones, then the
// selected ones.
std::vector<std::string> IntelFileColumns(const IntelData& data);

// Converts pages into rows of one writer (whose header is written).
class PageConverter {
 public:
  PageConverter(const IntelData& data, shared_libs::tsv_utils::DelimitedWriter& writer);
  // Each object of the page, in order, gives at most one row. The page is
  // read as wrapped records when its first object has "sourceData", else as
  // plain indicators. An object that does not read as its page's form
  // ("unable to read STIX object %d of the page: %w") or a row the writer
  // refuses ("unable to write intel row: %w") fails the page.
  util::Status Convert(const vxjson::JSONArray& objects);
  int64_t Rows() const { return rows_; }

 private:
  util::Status Write(const IntelIndicator& in);

  const IntelData& data_;
  shared_libs::tsv_utils::DelimitedWriter& writer_;
  TypesSet types_;
  Selection selected_;
  std::vector<std::string> cells_;
  int64_t rows_ = 0;
};

}  // namespace tavrin::connectors::integrations::stix_taxii
