// The Tor exit-node connector's work: the exit list streamed line by line
// into an intel file of one "Intel::ADDR" row per address, handed to the
// output processor, or the error with the file removed.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "connectors/integrations/torexitnoderelay/models.h"
#include "connectors/ui/models/http.h"

namespace tavrin::connectors::integrations::torexitnoderelay {

// The time a run may take from its start.
inline constexpr std::chrono::minutes kTimeLimit{5};
// The most of the list a run reads: a longer list fails the run, so that a
// cut list never replaces the sensors' complete one.
inline constexpr size_t kListLimit = 5 << 20;
// The longest line, with its "\n".
inline constexpr size_t kLineLimit = 64 << 10;
inline constexpr std::string_view kFilePattern = "torexitnoderelay-*.tsv";

// The run: a new file in the order's folder, the header, one row per
// non-empty line of the list at `url`, then Process with the file's digest.
// Any failure removes the file, logs "error in torexitnoderelay connector:
// %v" and goes to ProcessError, exactly once.
void FetchInput(const ui::models::Context& ctx, const ui::models::HttpClient& client, const std::string& url,
                const InputData& order);

}  // namespace tavrin::connectors::integrations::torexitnoderelay
