// One fetch run of the STIX/TAXII connector: the TAXII 2.1 discovery
// resource, the collections of each API root, and the indicator objects of
// the configured collection page by page, each page converted into rows of
// the intel file as it arrives; the file handed over as "intel_data.tsv", or
// the one failure reported with the file removed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/integrations/stix-taxii/models.h"
#include "connectors/ui/models/http.h"
#include "lib/util/error.h"

namespace tavrin::connectors::integrations::stix_taxii {

inline constexpr std::string_view kTaxiiMediaType = "application/taxii+json;version=2.1";
// The most of one reply the run reads: a page of 10,000 objects is far
// below it.
inline constexpr size_t kPageLimit = 256u << 20;
inline constexpr int64_t kPageSize = 10000;
inline constexpr std::string_view kFilePattern = "stix-taxii-intel-*.tsv";
inline constexpr std::string_view kCustomFilename = "intel_data.tsv";

// The API roots of the discovery reply in server order; an empty or missing
// list gives the discovery URL itself.
util::Result<std::vector<std::string>> findAPIRoot(const ui::models::Context& ctx,
                                                   const ui::models::HttpClient& client, const std::string& discovery,
                                                   int64_t max_retries = 0);

// Where the collection lives: the API root's URL (scheme, host and path
// without a trailing "/") and the collection's id.
struct CollectionPlace {
  std::string RootURL;
  std::string ID;
};
util::Result<CollectionPlace> getCollectionId(const ui::models::Context& ctx, const ui::models::HttpClient& client,
                                              const std::string& discovery, const std::vector<std::string>& roots,
                                              const std::string& collection_name, int64_t max_retries = 0);

// "YYYY-MM-DDTHH:MM:SS.ffffffZ", UTC.
std::string AddedAfter(std::chrono::system_clock::time_point t);

// The run. Every request carries the TAXII media type in "Accept" and
// "Content-Type" and is bound to `ctx`; a 429 reply is tried again after its
// Retry-After (at most a minute) up to IntelData::MaxRetries times; credentials go only to the discovery
// URL's origin (an API root elsewhere is read without them, after a warning).
void GetIntel(const ui::models::Context& ctx, const ui::models::HttpClient& client, const Config& config,
              const IntelData& data);

}  // namespace tavrin::connectors::integrations::stix_taxii
