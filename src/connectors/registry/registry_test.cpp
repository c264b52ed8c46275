// The lookups the runtime makes: connector by stored ID, fetch method by the
// capability's name, and the start-up text check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/registry/registry.h"

namespace tavrin::connectors::registry {
namespace {

// Walks a table with one stored ID per connector, in mixed letter case, through Find and
// FindFetch, then tries names that must not match. A connector added to the registry needs its own
// row here, since the loop covers only the rows listed.
TEST(Registry, LooksUpConnectorsAndTheirFetchMethods) {
  ASSERT_TRUE(RegisterAll());
  struct Case {
    std::string stored_id, folder, describe, method;
  };
  for (const Case& c : std::vector<Case>{
           {"CrowdStrike-V1", "CrowdStrike", "ConnectorCrowdStrike", "CrowdstrikeFetchInput"},
           {"Tenable-v1", "Tenable", "ConnectorTenable", "TenableFetchInput"},
           {"Axonius-V1", "Axonius", "ConnectorAxonius", "AxoniusFetchInput"},
           {"unifi-v1", "Unifi", "ConnectorUnifi", "UnifiFetchInput"},
           {"generichttp-v1", "GenericHTTP", "ConnectorGenericHTTP", "GenericHTTPFetch"},
           {"GITHUB-v1", "Github", "ConnectorGithub", "GithubFetch"},
           {"gitlab-v1", "Gitlab", "ConnectorGitlab", "GitlabFetch"},
           {"sentinelone-V1", "SentinelOne", "ConnectorSentinelOne", "SentinelOneFetchInput"},
           {"msdefender-v1", "Msdefender", "ConnectorMSDefender", "MsdefenderFetchInput"},
           {"TorExitNodeRelay-v1", "TorExitNodeRelay", "ConnectorTorExitNodeRelay", "TorexitnoderelayFetchInput"},
           {"stix/taxii-V1", "StixTaxii", "ConnectorStixTaxii", "StixTaxiiFetchIntel"},
           {"Vantrel-V1", "Vantrel", "ConnectorVantrel", "vantrelFetchIntel"},
       }) {
    SCOPED_TRACE(c.stored_id);
    const runs::ConnectorEntry* e = Find(c.stored_id);
    // An assertion rather than an expectation, because the pointer is dereferenced right below; a
    // failure ends the whole test, not just this row.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Folder, c.folder);
    EXPECT_EQ(e->DescribeName, c.describe);
    auto description = e->Description({});
    ASSERT_TRUE(description) << description.error().Message();
    // Every capability's fetch name finds a method (by its name or with the
    // first letter raised).
    for (const auto& cap : description->Capabilities) EXPECT_NE(FindFetch(*e, cap.Fetch), nullptr) << cap.Fetch;
    EXPECT_NE(FindFetch(*e, c.method), nullptr);
    // An empty name has no first letter to raise, so it must come back as null.
    EXPECT_EQ(FindFetch(*e, ""), nullptr);
  }
  // The version suffix is part of the ID, so the bare name finds nothing.
  EXPECT_EQ(Find("crowdstrike"), nullptr);
  EXPECT_NE(FindFetch(*Find("crowdstrike-v1"), "crowdstrikeFetchIntel"), nullptr);
  // Raising the first letter gives "CrowdstrikeFetchAssets", which names no method, so the
  // fallback must not settle for a similar name.
  EXPECT_EQ(FindFetch(*Find("crowdstrike-v1"), "crowdstrikeFetchAssets"), nullptr);
}

}  // namespace
}  // namespace tavrin::connectors::registry
