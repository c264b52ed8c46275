// The stand-in's own promises, which later tests rely on.
#include "domain/fake/fake.h"

#include <gtest/gtest.h>

#include "domain/errors.h"
#include "lib/fileapi/fileapi.h"
#include "lib/fileapi/io.h"

namespace tavrin::domain::fake {
namespace {

// The four groups differ only in tenant: "acme", "shared", "other" and none. Filtering by "acme"
// must give "a" and "s", so a group without a tenant does not count as shared, while no filter
// gives all four.
TEST(FakeStore, ListsKeepToTheTenantAndShared) {
  FakeStore store;
  for (auto [name, tenant] : {std::pair{"a", std::optional<std::string>("acme")},
                              {"s", std::optional<std::string>("shared")},
                              {"o", std::optional<std::string>("other")},
                              {"n", std::optional<std::string>()}}) {
    SensorGroup g;
    g.Name = name;
    g.TenantID = tenant;
    ASSERT_TRUE(store.AddSensorGroup(g));
  }
  auto names = [&](const TenantFilter& t) {
    std::vector<std::string> out;
    auto groups = store.GetSensorGroups(SensorGroupQuery{.TenantID = t});
    for (const auto& g : *groups) out.push_back(*g.Name);
    return out;
  };
  // Comparing whole vectors checks the order as well as the members.
  EXPECT_EQ(names("acme"), (std::vector<std::string>{"a", "s"}));
  EXPECT_EQ(names(std::nullopt).size(), 4u);
  // The result has two layers: the outer one says the lookup worked, the inner optional that
  // nothing was found.
  auto missing = store.GetSensorGroupByID(99);
  ASSERT_TRUE(missing) << "no such group is none, as the store answers";
  EXPECT_FALSE(missing->has_value());
}

TEST(FakeStore, NotificationsNewestFirstAndByDismissal) {
  FakeStore store;
  const TimePoint t0{std::chrono::seconds(100)};
  ASSERT_TRUE(store.CreateNotification({.UUID = "old", .TimeStamp = t0}));
  // The newer one is added second, so a list in insertion order would fail the check below.
  ASSERT_TRUE(store.CreateNotification({.UUID = "new", .TimeStamp = t0 + std::chrono::seconds(5)}));
  // A repeated UUID is refused, and the later count of two shows that the refused call added
  // nothing.
  EXPECT_TRUE(store.CreateNotification({.UUID = "old"}).error().Is(ErrConflict));
  ASSERT_TRUE(store.DismissNotifications({"old"}));
  auto all = *store.GetNotifications(std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].UUID, "new");
  // False selects what is not yet dismissed, whereas nullopt above applies no filter.
  auto open = *store.GetNotifications(false);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].UUID, "new");
}

TEST(FakeStore, ReplacingASourceFileTellsWhetherTheContentChanged) {
  FakeStore store;
  store.With([](FakeStore::State& s) { s.sources[4] = FileSource{.ID = 4, .Alias = "hosts"}; });
  connectors::ui::models::AppConnectorOutput out{.EntityID = "4", .Sha256 = "aa"};
  // The source starts without any content, so hash "aa" counts as a change; the same hash again
  // does not, and "bb" does.
  EXPECT_TRUE(*store.FileSourceReplaceFile(4, out, "connector-input"));
  EXPECT_FALSE(*store.FileSourceReplaceFile(4, out, "connector-input"));
  out.Sha256 = "bb";
  EXPECT_TRUE(*store.FileSourceReplaceFile(4, out, "connector-input"));
  EXPECT_TRUE(store.FileSourceReplaceFile(5, out, "x").error().Is(ErrNotFound));
  // Three replacements are recorded: the unchanged one counts too, but the call for the unknown
  // source 5 does not.
  EXPECT_EQ(store.With([](FakeStore::State& s) { return s.replacements.size(); }), 3u);
}

TEST(FakeStore, StoreLogicAnswersOnlyFromItsScript) {
  FakeStore store;
  // Without a scripted answer the call must fail and say so, not return a default that a test
  // could mistake for a result.
  auto unscripted = store.UpdateSensorUpdateQueuedItem("s", UpdateActionCancel, std::nullopt);
  ASSERT_FALSE(unscripted);
  EXPECT_NE(unscripted.error().Message().find("no scripted answer"), std::string::npos);

  store.With([](FakeStore::State& s) {
    s.queued_item = [](const std::string& uid, SensorUpdateQueuedAction, const std::optional<std::string>&) {
      return util::Result<SensorUpdating>(SensorUpdating{.UID = uid, .UpdateStatus = UpdateStatus::Available});
    };
    s.tenancy_error = util::Error("locked");
  });
  EXPECT_EQ(store.UpdateSensorUpdateQueuedItem("s", UpdateActionCancel, std::nullopt)->UpdateStatus,
            UpdateStatus::Available);
  EXPECT_EQ(store.DeleteOrgResources("acme", {}).error().Message(), "locked");
  // The call is recorded although the scripted error made it fail.
  EXPECT_EQ(store.With([](FakeStore::State& s) { return s.tenancy_calls; }),
            std::vector<std::string>{"DeleteOrgResources:acme"});
}

TEST(FakeStore, FileContentReadsBack) {
  FakeStore store;
  store.With([](FakeStore::State& s) { s.file_contents[7] = "rules"; });
  auto reader = store.GetFileContentReader(7);
  ASSERT_TRUE(reader);
  // The first star unwraps the result, the second the pointer to the reader.
  EXPECT_EQ(*fileapi::ReadAll(**reader), "rules");
  EXPECT_TRUE((*reader)->Close());
  EXPECT_TRUE(store.GetFileContentReader(8).error().Is(ErrNotFound));
}

}  // namespace
}  // namespace tavrin::domain::fake
