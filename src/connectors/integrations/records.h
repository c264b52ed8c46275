// The rows connectors deliver to the sensors (host enrichment, vulnerability
// enrichment and Zeek intel) and their conversion to the cells of the TSV
// writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "connectors/shared-libs/tsv-utils/delimited.h"
#include "lib/util/error.h"

namespace tavrin::connectors::integrations {

// The optional columns a user picked; no set admits every column.
using Selection = std::optional<std::set<std::string>>;
// Vendor indicator types the user enabled (the value matters only for
// "https_url"); no set admits every type.
using TypesSet = std::optional<std::map<std::string, bool>>;
// Column name to cell text.
using Row = std::map<std::string, std::string>;

struct HostData {
  std::string IP, MAC, Hostname, HostUID, HostID, MachineDomain, MachineType, OS_Version, OS_Type, HostCriticality,
      Status, CustomerID, Desc, Source;
};

struct CVEdata {
  std::string IP, Hostname, HostUID, HostID, CustomerID, HostCriticality, MachineDomain, OSVersion, Source, CVE_List;
};

struct IntelIndicator {
  std::string Indicator, IndicatorType, OtherType, MetaSource, MetaDesc, MetaUrl, MetaDoNotice, MetaConfidence,
      MetaThreatScore, MetaRiskScore, MetaVerdict, MetaVerdictSource, MetaFirstSeen, MetaLastSeen, MetaAssociated,
      MetaCategory, MetaReports, MetaCampaigns, MetaKillChain;
  int64_t PublishedDate = 0;  // Unix seconds
  std::chrono::system_clock::time_point CreatedDate{}, ModifiedDate{}, DateAdded{};
  std::string OtherID;

  static std::string TableName() { return "indicators"; }
};

// An option of a column picker: the label is empty, so the form shows the value.
struct FieldOption {
  std::string Label, Value;
};

extern const std::vector<std::string> RequiredHostHeadersForTSV;
extern const std::vector<std::string> OptionalHostHeadersForTSV;
extern const std::vector<std::string> RequiredVulnHeadersForTSV;
extern const std::vector<std::string> RequiredIntelHeadersForTSV;
extern const std::vector<FieldOption> AllCVEFields;
extern const std::vector<std::string> DefaultCVEFields;
extern const FieldOption InputHostFieldMAC, InputHostFieldHostname, InputHostFieldUID, InputHostFieldMachineDomain,
    InputHostFieldMachineType, InputHostFieldOSVersion, InputHostFieldOSType, InputHostFieldStatus,
    InputHostFieldCriticality, InputHostFieldCID, InputHostFieldDesc, InputHostFieldSource;
extern const FieldOption InputCVEFieldHostname, InputCVEFieldHostUID, InputCVEFieldCID, InputCVEFieldCriticality,
    InputCVEFieldMachineDomain, InputCVEFieldOSVersion, InputCVEFieldSource;
extern const FieldOption InputEnrichmentHost, InputEnrichmentCVE;
// Vendor indicator type to Zeek intel type (exact case).
extern const std::map<std::string, std::string> IntelMapping;

// ---- hosts

Row ConvertHostRecordToMap(const Selection& selected, const HostData& host);
std::pair<std::vector<std::string>, std::vector<Row>> ConvertHostData(const std::vector<HostData>& hosts,
                                                                      const Selection& selected);
util::Status ProcessHostData(shared_libs::tsv_utils::DelimitedWriter& w, const std::vector<HostData>& hosts,
                             const Selection& selected);
util::Status FillHostDataFromMap(HostData& host, const shared_libs::tsv_utils::Record& record);

// Collects the hosts written to it; safe for several tasks at once.
class Hosts : public shared_libs::tsv_utils::RowWriter {
 public:
  util::Status WriteRecord(const shared_libs::tsv_utils::Record& record) override;
  std::vector<HostData> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<HostData> hosts_;
};

// ---- vulnerabilities

// The 16-byte form of an address (IPv4 as IPv4-mapped IPv6); empty when the
// text is no address. The order of CVE rows.
std::string AddressKey(const std::string& text);

// Orders CVE rows by address (16-byte form; unreadable addresses first).
struct CVESorter {
  std::vector<CVEdata>& rows;
  size_t Len() const { return rows.size(); }
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j) { std::swap(rows[i], rows[j]); }
};

// Merges CVE rows as they arrive: one row per host (every field but the
// host id and the CVE list alike), its CVE list the sorted, distinct ids of
// all its rows. A run that pages through many records adds each page and
// drops it, so it holds the merged rows rather than every record.
class CVEMerger {
 public:
  void Add(const CVEdata& row);
  bool Empty() const { return groups_.empty(); }
  // The merged rows in address order (CVESorter's), first seen first among
  // equals; the merger is empty afterwards.
  std::vector<CVEdata> Finish();

 private:
  using Key = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string, std::string,
                         std::string>;
  std::map<Key, size_t> index_;
  std::vector<CVEdata> groups_;
  std::vector<std::set<std::string>> ids_;
};

// The CVE row of a collected host row for one CVE id: the host's address,
// names, ids, criticality, domain, OS version and source.
CVEdata HostCVE(const HostData& host, std::string cve_id);

// All rows through one CVEMerger.
std::vector<CVEdata> DedupCVEs(const std::vector<CVEdata>& rows);
std::pair<std::vector<std::string>, std::vector<Row>> ConvertCVEData(const std::vector<CVEdata>& rows,
                                                                     const Selection& selected);
util::Status ProcessCVEData(shared_libs::tsv_utils::DelimitedWriter& w, const std::vector<CVEdata>& rows,
                            const Selection& selected);
// As ProcessCVEData, for rows merged as they arrived.
util::Status ProcessCVEData(shared_libs::tsv_utils::DelimitedWriter& w, CVEMerger& merged, const Selection& selected);

// ---- writing

// One line per row with a cell per column of the writer's ordered list; a
// column the row lacks gives an empty cell.
util::Status WriteTSVFile(shared_libs::tsv_utils::DelimitedWriter& w, const std::vector<std::string>& columns,
                          const std::vector<Row>& rows);

// ---- intel

// The intel file's columns: the required ones and the selected ones (the
// writer orders them).
std::vector<std::string> IntelColumns(const Selection& selected);
// One stored indicator as a row of the intel file, or nullopt when it is
// left out (no Zeek type, a type outside the set, an unreadable or https URL).
std::optional<Row> ZeekIntelRow(IntelIndicator indicator, const TypesSet& types, const Selection& selected);
std::pair<std::vector<std::string>, std::vector<Row>> ConvertIndicatorToZeek(std::vector<IntelIndicator> indicators,
                                                                             const TypesSet& types,
                                                                             const Selection& selected);
std::optional<Row> ConvertIntelRecordToMap(const std::map<std::string, std::string>& table, const TypesSet& types,
                                           const Selection& selected, IntelIndicator indicator);

// The host (without port) and request target of a URL indicator whose scheme
// is already removed; nullopt when it cannot be read.
std::optional<std::string> URLIndicatorTarget(std::string_view text);

}  // namespace tavrin::connectors::integrations
