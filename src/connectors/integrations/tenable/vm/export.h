// The bulk export jobs of Tenable Vulnerability Management: an export is
// requested, its status polled until the service has cut it into numbered
// chunks, and the chunks are downloaded a few at a time and stored by one
// store task. Assets and findings are one family of like operations; a
// Member names what differs between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/integrations/tenable/models.h"
#include "connectors/integrations/tenable/vm/store.h"
#include "connectors/ui/models/http.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::connectors::integrations::tenable::vm {

using ui::models::HttpClient;

inline constexpr int64_t kExportChunkSize = 5000;
inline constexpr int64_t kMaxChunkBytes = 209715200;
inline constexpr int kStatusAttempts = 60;
inline constexpr std::chrono::seconds kStatusInterval{5};
inline constexpr int kChunkTries = 4;
inline constexpr size_t kDownloadSlots = 3;
inline constexpr size_t kChunkQueue = 10;
inline constexpr std::chrono::seconds defaultRetryAfterVM{30};

// A 429 answer to a chunk download, carrying the wait it asked for.
struct RateLimitErrorVM {
  std::chrono::nanoseconds RetryAfter{0};
};
// "rate limited (429 Too Many Requests): retry after %d" (whole seconds).
util::Error RateLimited(std::chrono::nanoseconds retry_after);
// The seconds of a "Retry-After" header; 30 s when it is empty, not a whole
// non-negative number (an HTTP date included) or too large.
std::chrono::nanoseconds parseRetryAfterSecondsVM(std::string_view header);

// ---- wire records

struct AssetFiltersVM {
  int64_t Since = 0;
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("since", &AssetFiltersVM::Since, vxjson::OmitEmpty));
  }
};
struct AssetExportRequestVM {
  int64_t ChunkSize = 0;
  AssetFiltersVM Filters;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("chunk_size", &AssetExportRequestVM::ChunkSize, vxjson::OmitEmpty),
                          Field("filters", &AssetExportRequestVM::Filters));
  }
};
struct VulnsFiltersVM {
  std::vector<std::string> Severity;
  std::vector<std::string> State;
  int64_t Since = 0;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("severity", &VulnsFiltersVM::Severity, vxjson::OmitEmpty),
                          Field("state", &VulnsFiltersVM::State, vxjson::OmitEmpty),
                          Field("since", &VulnsFiltersVM::Since, vxjson::OmitEmpty));
  }
};
struct ExportRequestVM {
  int64_t NumAssets = 0;
  VulnsFiltersVM Filters;
  bool IncludeUnlicensed = true;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("num_assets", &ExportRequestVM::NumAssets, vxjson::OmitEmpty),
                          Field("filters", &ExportRequestVM::Filters),
                          Field("include_unlicensed", &ExportRequestVM::IncludeUnlicensed));
  }
};
struct ExportResponseVM {
  std::string ExportUUID;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("export_uuid", &ExportResponseVM::ExportUUID)); }
};
struct ExportStatusResponseVM {
  std::string Status;
  std::vector<int64_t> ChunksAvailable;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("status", &ExportStatusResponseVM::Status),
                          Field("chunks_available", &ExportStatusResponseVM::ChunksAvailable));
  }
};

// The keys of an asset record that the store keeps (others are ignored).
struct NetworkVM {
  std::vector<std::string> IPv4s, IPv6s, FQDNs, MACAddresses, Hostnames;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("ipv4s", &NetworkVM::IPv4s), Field("ipv6s", &NetworkVM::IPv6s),
                          Field("fqdns", &NetworkVM::FQDNs), Field("mac_addresses", &NetworkVM::MACAddresses),
                          Field("hostnames", &NetworkVM::Hostnames));
  }
};
struct TimestampsVM {
  std::string LastSeen;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("last_seen", &TimestampsVM::LastSeen)); }
};
struct AcrVM {
  double Score = 0;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("score", &AcrVM::Score)); }
};
struct RatingsVM {
  AcrVM Acr;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("acr", &RatingsVM::Acr)); }
};
struct AssetDataVM {
  std::string ID;
  bool HasAgent = false;
  std::vector<std::string> OperatingSystems;
  NetworkVM Network;
  TimestampsVM Timestamps;
  RatingsVM Ratings;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using A = AssetDataVM;
    return vxjson::Fields(Field("id", &A::ID), Field("has_agent", &A::HasAgent),
                          Field("operating_systems", &A::OperatingSystems), Field("network", &A::Network),
                          Field("timestamps", &A::Timestamps), Field("ratings", &A::Ratings));
  }
};

DbAssetDataVM convertModelsAssetToIntegrationAssetVM(AssetDataVM a);

// ---- the jobs

// SHA-256 (lower-case hex) of the severity selection joined by ",".
std::string createTenableVMFiltersHash(const InputData& input);

// The base URL with its path replaced (its query kept).
util::Result<std::string> ExportURL(std::string_view base, std::string_view path);

// An export ID, or an empty one with the status when the service declined
// (409, 429).
struct ExportRequest {
  std::string ID;
  int Status = 0;
};

util::Result<ExportRequest> requestAssetExportVM(const Context& ctx, const HttpClient& client, const Config& config,
                                                 bool initial, int64_t since);
// Settles the since time with the filters hash first (a new store reaches
// back InitialSyncDaysVM days; a changed hash empties the store and asks
// for everything) and writes it back into the input.
util::Result<ExportRequest> requestVulnExportVM(const Context& ctx, const HttpClient& client, const Config& config,
                                                InputData& input, SqliteDBVM& store);

// The chunk IDs once the export is FINISHED; waits go through the input's
// sleeper.
util::Result<std::vector<int64_t>> waitForAssetExportCompletionVM(const Context& ctx, const HttpClient& client,
                                                                  const Config& config, const InputData& input,
                                                                  const std::string& id);
util::Result<std::vector<int64_t>> waitForExportCompletionVM(const Context& ctx, const HttpClient& client,
                                                             const Config& config, const InputData& input,
                                                             const std::string& id);

// Downloads the chunks, at most kDownloadSlots at a time, each decoded as it
// arrives, and stores them in the store task (the caller). The first failure
// of a download (after its tries) or of the store ends the others and is
// the result.
util::Status downloadAndStoreAssetChunksVM(const Context& ctx, const HttpClient& client, const Config& config,
                                           const InputData& input, SqliteDBVM& store, const std::string& id,
                                           const std::vector<int64_t>& chunks);
util::Status downloadAndStoreVulnChunksVM(const Context& ctx, const HttpClient& client, const Config& config,
                                          const InputData& input, SqliteDBVM& store, const std::string& id,
                                          const std::vector<int64_t>& chunks);

// One chunk, decoded.
util::Result<std::vector<DbAssetDataVM>> downloadAssetChunkVM(const Context& ctx, const HttpClient& client,
                                                              const Config& config, const std::string& id,
                                                              int64_t chunk);
util::Result<std::vector<VulnerabilityDataVM>> downloadVulnChunkVM(const Context& ctx, const HttpClient& client,
                                                                   const Config& config, const std::string& id,
                                                                   int64_t chunk);

// Each finding takes the stored data of its asset where that has any.
void enrichVulnsWithAssetDataVM(const Context& ctx, std::vector<VulnerabilityDataVM>& vulns, SqliteDBVM& store);

}  // namespace tavrin::connectors::integrations::tenable::vm
