// The rebuild of YARA rule sets that the YARA resolvers ask for whenever a
// rule set's content may have changed: after its sources are linked or
// unlinked, on an explicit reprocess, and after a change of a source it
// holds. The batch of build jobs is collected from the store and handed to
// the YARA build consumer, which builds the archive in the background; a
// rule set with nothing to build loses its archive at once and its policies
// are told so.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "lib/util/error.h"
#include "sensorgraph/guards.h"

namespace tavrin::domain {
class DBRepo;
}

namespace tavrin::sensorgraph {

// The hand-over failures of a non-empty batch.
inline constexpr std::string_view kYaraQueueFull = "YARA build queue is full, try again later";
inline constexpr std::string_view kYaraNoConsumer = "yara build consumer is not available";

// What a rebuild reaches.
struct YaraRebuild {
  // The batch and the policies naming the rule set are read here, and the
  // rule sets of a source (publishYaraSourceMessage).
  domain::DBRepo* db = nullptr;
  // Gives the YARA build consumer (none before the background processors
  // are up).
  domain::APIInterface* api = nullptr;
  PolicyUpdates updates;
  // How long a request waits for room on the consumer's input queue: the
  // build pipeline must not hold a request for as long as it is busy.
  std::chrono::milliseconds send_wait{std::chrono::seconds(30)};
};

// Rebuilds one rule set as `user`: collects its batch
// (BuildYaraRulesetProcessingJobs, failure "unable to process yara ruleset
// %d: %w"), hands a non-empty one to the consumer within `send_wait`
// (kYaraQueueFull, kYaraNoConsumer), and for an empty one publishes one
// policy update for the policies that name the rule set ("unable to process
// yara ruleset %d, fetching policy ids: %w"; a failed publication is the
// error). The store's changes of the collection stay whatever follows.
util::Status publishYaraRulesetMessage(const ctx::CustomContext& user, const YaraRebuild& to, int64_t ruleset_id);

// Rebuilds, in the store's order, every rule set that holds the source,
// whatever its tenant. The first failure stops the loop ("yara source %d
// failed to process yara ruleset %d from associated yara rulesets [3 7 9]:
// %w"); the rule sets before it stay handed over. A source no rule set holds
// needs nothing.
util::Status publishYaraSourceMessage(const ctx::CustomContext& user, const YaraRebuild& to, int64_t source_id);

}  // namespace tavrin::sensorgraph
