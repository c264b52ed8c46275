/*
 * Keeps the table of connector entries and resolves stored connector IDs and capability fetch
 * names against it. The table is built once, on first use, and both lookups return pointers into
 * it instead of copies. Find yields the entry that FindFetch then searches, while RegisterAll
 * walks the same table to check the texts.
 */
#include "connectors/registry/registry.h"

#include "connectors/integrations/axonius/resolvers/resolvers.h"
#include "connectors/integrations/crowdstrike/resolvers/resolvers.h"
#include "connectors/integrations/generic-http/resolvers/resolvers.h"
#include "connectors/integrations/github/resolvers/resolvers.h"
#include "connectors/integrations/gitlab/resolvers/resolvers.h"
#include "connectors/integrations/ms-defender/resolvers/resolvers.h"
#include "connectors/integrations/sentinelone/resolvers/resolvers.h"
#include "connectors/integrations/stix-taxii/resolvers/resolvers.h"
#include "connectors/integrations/tenable/resolvers/resolvers.h"
#include "connectors/integrations/torexitnoderelay/resolvers/resolvers.h"
#include "connectors/integrations/unifi/resolvers/resolvers.h"
#include "connectors/integrations/vantrel/resolvers/resolvers.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"

namespace tavrin::connectors::registry {

const std::vector<runs::ConnectorEntry>& Entries() {
  // A function-local static is built once even when threads race on the first call, and it is
  // const, so pointers taken from it stay valid while the program runs.
  static const std::vector<runs::ConnectorEntry> entries = {
      integrations::crowdstrike::resolvers::Entry(),
      integrations::tenable::resolvers::Entry(),
      integrations::axonius::resolvers::Entry(),
      integrations::unifi::resolvers::Entry(),
      integrations::generic_http::resolvers::Entry(),
      integrations::github::resolvers::Entry(),
      integrations::gitlab::resolvers::Entry(),
      integrations::sentinelone::resolvers::Entry(),
      integrations::msdefender::resolvers::Entry(),
      integrations::torexitnoderelay::resolvers::Entry(),
      integrations::stix_taxii::resolvers::Entry(),
      integrations::vantrel::resolvers::Entry(),
  };
  return entries;
}

const runs::ConnectorEntry* Find(std::string_view connector_id) {
  // Case is ignored but the whole ID must match: "CrowdStrike-V1" finds the entry, "crowdstrike"
  // without its version does not.
  const std::string id = util::ToLower(connector_id);
  for (const auto& e : Entries())
    if (util::ToLower(e.ID) == id) return &e;
  return nullptr;
}

const runs::ConnectorEntry::Fetch* FindFetch(const runs::ConnectorEntry& entry, std::string_view name) {
  if (auto it = entry.FetchMethods.find(std::string(name)); it != entry.FetchMethods.end()) return &it->second;
  if (name.empty()) return nullptr;
  std::string upper(name);
  // Only an ASCII first letter is raised ('c' is 99, 99 - 97 + 65 = 67, 'C'); the other letters
  // must already match in case.
  if (upper[0] >= 'a' && upper[0] <= 'z') upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
  if (auto it = entry.FetchMethods.find(upper); it != entry.FetchMethods.end()) return &it->second;
  return nullptr;
}

util::Status RegisterAll() {
  for (const auto& e : Entries()) {
    // Checks is optional. The first failure ends the walk, so later entries stay unchecked.
    if (e.Checks)
      if (auto st = e.Checks(); !st) return st;
    if (auto st = e.Text.IsValid(); !st) return util::Fail(util::Errorf("connector text is required: %v", st.error()));
  }
  return util::Ok();
}

}  // namespace tavrin::connectors::registry
