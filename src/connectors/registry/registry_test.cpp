// The lookups the runtime makes: connector by stored ID, fetch method by the
// capability's name, and the start-up text check.
#include <gtest/gtest.h>

#include "connectors/registry/registry.h"

namespace tavrin::connectors::registry {
namespace {

TEST(Registry, LooksUpConnectorsAndTheirFetchMethods) {
  ASSERT_TRUE(RegisterAll());
  const runs::ConnectorEntry* cs = Find("CrowdStrike-V1");
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(cs->Folder, "CrowdStrike");
  EXPECT_EQ(cs->DescribeName, "ConnectorCrowdStrike");
  EXPECT_EQ(Find("crowdstrike"), nullptr);
  auto description = cs->Description({});
  ASSERT_TRUE(description) << description.error().Message();
  // Every capability's fetch name finds a method (by its name or with the
  // first letter raised).
  for (const auto& cap : description->Capabilities) EXPECT_NE(FindFetch(*cs, cap.Fetch), nullptr) << cap.Fetch;
  EXPECT_NE(FindFetch(*cs, "CrowdstrikeFetchInput"), nullptr);
  EXPECT_EQ(FindFetch(*cs, "crowdstrikeFetchIntel"), nullptr);
  EXPECT_EQ(FindFetch(*cs, ""), nullptr);
}

}  // namespace
}  // namespace tavrin::connectors::registry
