// The Tor exit-node connector's work: the exit list streamed line by line
// into an intel file of one "Intel::ADDR" row per line, handed to the
// output processor, or the error with the file left in the scratch folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "connectors/integrations/torexitnoderelay/models.h"
#include "connectors/ui/models/http.h"

namespace tavrin::connectors::integrations::torexitnoderelay {

// The time a run may take from its start.
inline constexpr std::chrono::minutes kTimeLimit{5};
// The most of the list a run reads: what lies beyond is not read, and the
// list ends there as at the end of the data (its last row may hold part of
// a line). The published list is a few hundred kilobytes.
inline constexpr size_t kListLimit = 5 << 20;
// The longest line, with its "\n".
inline constexpr size_t kLineLimit = 64 << 10;
inline constexpr std::string_view kFilePattern = "torexitnoderelay-*.tsv";

// The run: a new file in the order's folder, the header, one row per line
// of the list at `url` (an empty line's indicator is "-"), then Process with
// the file's digest. Any failure logs "error in torexitnoderelay connector:
// %v" and goes to ProcessError, exactly once; the file stays in the folder
// holding the header and the rows written before the failure.
void FetchInput(const ui::models::Context& ctx, const ui::models::HttpClient& client, const std::string& url,
                const InputData& order);

}  // namespace tavrin::connectors::integrations::torexitnoderelay
