// The Microsoft Defender connector's vendor logic: the OData filters, the
// "$skip"-paged machine and machine-vulnerability lists, and the host and CVE
// runs that hand a Zeek TSV file (or their error) to the run's processor.
#pragma once

#include <string>
#include <string_view>

#include "connectors/domain/helpers.h"
#include "connectors/integrations/ms-defender/models.h"
#include "connectors/integrations/records.h"
#include "connectors/ui/models/http.h"
#include "lib/util/error.h"

namespace tavrin::connectors::integrations::msdefender {

inline constexpr std::string_view kMachinesPath = "/api/machines";
inline constexpr std::string_view kVulnerabilitiesPath = "/api/vulnerabilities/machinesVulnerabilities";
inline constexpr int64_t kPageSize = 10000;

// The OData filter of kind "hosts" (machine statuses) or "cve" (severities);
// empty for an empty list or another kind. Single quotes inside a value are
// doubled (OData's escape), so a value cannot end its literal early.
std::string buildFilterString(std::string_view kind, const InputData& input);

// The API address of a list read: scheme, host and port of the base URL, the
// path, and the query ("$filter", "$skip", "$top") form-encoded with every
// "%2B" turned back into "+". "parsing base URL: %w" when the base is no
// https URL with a host: every request carries the bearer token.
util::Result<std::string> RequestURL(std::string_view base_url, std::string_view path, const domain::QueryParams& q);

// The host row of one address entry of a machine (only entries with a MAC
// address make rows).
HostData MachineRow(const Machine& m, const IpAddress& address);

// Dispatches on the enrichment type (exact text); reports only through the
// input's processor.
void FetchInput(const ui::models::Context& run, const ui::models::HttpClient& client, const Config& config,
                const InputData& input);

}  // namespace tavrin::connectors::integrations::msdefender
