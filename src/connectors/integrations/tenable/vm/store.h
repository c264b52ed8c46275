// The local store of a Vulnerability Management file source: one SQLite
// file holding the assets and findings the bulk exports brought, the time
// of the last successful export of each kind and the hash of the filters
// the stored data was fetched with. Rows are soft-deleted (deleted_at set)
// by the ageing pass and purged after it; every read sees live rows only.
//
// One run owns the store: its store task is the only writer, while the
// download tasks read assets next to it on the pool's read connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/ui/models/http.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::sql {
class SQLiteDB;
}

namespace tavrin::connectors::integrations::tenable::vm {

using TimePoint = std::chrono::system_clock::time_point;
using ui::models::Context;

inline constexpr std::string_view kAssets = "assets";
inline constexpr std::string_view kVulnerabilities = "vulnerabilities";
// Rows per delete-and-insert round of an upsert, and IDs per round of the
// ageing pass.
inline constexpr size_t kUpsertBatch = 1000;
inline constexpr size_t kAgeingBatch = 30000;
inline constexpr std::chrono::seconds kBusyTimeout{5};

// An asset with its lists unjoined.
struct DbAssetDataVM {
  std::string ID;
  bool HasAgent = false;
  std::string LastSeen, DeletedAt;
  double Criticality = 0;
  std::vector<std::string> IPv4, IPv6, FQDN, Hostname, NetBIOSName, OperatingSystem, MACAddress;
  std::string AgentUUID;
  friend bool operator==(const DbAssetDataVM&, const DbAssetDataVM&) = default;
};

// A finding; also the export's record, whose keys these are.
struct VulnAssetVM {
  std::string UUID, Hostname, IPv4, IPv6, FQDN;
  std::vector<std::string> OperatingSystem;
  std::string MACAddress;
  friend bool operator==(const VulnAssetVM&, const VulnAssetVM&) = default;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using A = VulnAssetVM;
    return vxjson::Fields(Field("uuid", &A::UUID), Field("hostname", &A::Hostname), Field("ipv4", &A::IPv4),
                          Field("ipv6", &A::IPv6), Field("fqdn", &A::FQDN),
                          Field("operating_system", &A::OperatingSystem), Field("mac_address", &A::MACAddress));
  }
};
struct PluginVM {
  int64_t ID = 0;
  std::string Name, Family, Type;
  std::vector<std::string> CVE;
  friend bool operator==(const PluginVM&, const PluginVM&) = default;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using P = PluginVM;
    return vxjson::Fields(Field("id", &P::ID), Field("name", &P::Name), Field("family", &P::Family),
                          Field("type", &P::Type), Field("cve", &P::CVE));
  }
};
struct PortInfoVM {
  int64_t Port = 0;
  std::string Protocol, Service;
  friend bool operator==(const PortInfoVM&, const PortInfoVM&) = default;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("port", &PortInfoVM::Port), Field("protocol", &PortInfoVM::Protocol),
                          Field("service", &PortInfoVM::Service));
  }
};
struct VulnerabilityDataVM {
  VulnAssetVM Asset;
  std::string Output;
  PluginVM Plugin;
  PortInfoVM Port;
  std::string Severity, State;
  friend bool operator==(const VulnerabilityDataVM&, const VulnerabilityDataVM&) = default;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using V = VulnerabilityDataVM;
    return vxjson::Fields(Field("asset", &V::Asset), Field("output", &V::Output), Field("plugin", &V::Plugin),
                          Field("port", &V::Port), Field("severity", &V::Severity), Field("state", &V::State));
  }
};

// The order in which ForEachOpenVulnerability hands findings over.
enum class VulnOrder {
  kStored,   // as stored (row id)
  kAddress,  // by the effective IPv4 address's 16-byte key, then as stored
};

class SqliteDBVM {
 public:
  SqliteDBVM(std::unique_ptr<sql::SQLiteDB> db, std::string path);
  ~SqliteDBVM();
  SqliteDBVM(const SqliteDBVM&) = delete;
  SqliteDBVM& operator=(const SqliteDBVM&) = delete;

  util::Status Close();
  const std::string& Path() const { return path_; }

  util::Result<std::string> GetConfigHash();
  util::Status SetConfigHash(const std::string& hash);
  // "assets" or "vulnerabilities": true when the kind has no live row.
  util::Result<bool> IsInitialExportNeeded(std::string_view kind);
  // The zero time when none is recorded.
  util::Result<TimePoint> GetLastUpdateTime(std::string_view kind);
  util::Status SetLastUpdateTime(std::string_view kind, TimePoint t);

  // One transaction for the whole list, in rounds of kUpsertBatch: the
  // stored rows of each key (live or soft-deleted) go, then the new ones
  // are inserted. Of several records with one key the last one is stored.
  util::Status BulkUpsertAssets(const Context& ctx, const std::vector<DbAssetDataVM>& assets);
  util::Status BulkUpsertVulnerabilities(const Context& ctx, const std::vector<VulnerabilityDataVM>& vulns);

  util::Result<std::vector<DbAssetDataVM>> GetAllAssets(const Context& ctx);
  // Every live asset in row order, one at a time.
  util::Status ForEachAsset(const Context& ctx, const std::function<util::Status(DbAssetDataVM)>& each);
  util::Result<std::optional<DbAssetDataVM>> GetAssetByUUID(const Context& ctx, const std::string& uuid);
  // Live findings in state OPEN or REOPENED, each with the current data of
  // its live asset (first address, names, operating systems) in place of
  // its own copy; one query.
  util::Result<std::vector<VulnerabilityDataVM>> GetAllVulnerabilities(const Context& ctx);
  util::Status ForEachOpenVulnerability(const Context& ctx, VulnOrder order,
                                        const std::function<util::Status(VulnerabilityDataVM)>& each);

  // Soft-deletes the live assets whose last_seen is empty, unreadable or
  // older than `days` days, and their findings. 0 or less does nothing.
  util::Status RemoveAssetsNotSeenInDays(const Context& ctx, int64_t days);
  // Purges the kind's soft-deleted rows.
  util::Status DeleteOldData(const Context& ctx, std::string_view kind);
  // Empties assets, findings and the update times; the hash stays.
  util::Status DeleteAllData();

  sql::SQLiteDB& DB() { return *db_; }

 private:
  std::unique_ptr<sql::SQLiteDB> db_;
  std::string path_;
};

// Creates the folder (0755), opens or creates the file, brings the schema up
// to date and rewrites the test_write_vm row.
util::Result<std::unique_ptr<SqliteDBVM>> OpenDatabaseVM(const std::string& path);

// `days` 24-hour days before t (0 to 36,500 of them).
TimePoint DaysBefore(TimePoint t, int64_t days);

// "a,,b" -> {"a", "b"}.
std::vector<std::string> SplitList(std::string_view joined);

}  // namespace tavrin::connectors::integrations::tenable::vm
