#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "domain/records.h"
#include "lib/util/gofmt.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/heldcommit.h"
#include "sensordb/testsupport/statements.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Records each recomputation with the group policy the sensor has inside
// the change's transaction, so a test sees what the recomputation saw; the
// switches it intends land with the recomputing user.
class RecordingConfigSide : public SensorConfigSide {
 public:
  // The defaulted comparison is what lets the gmock matchers compare recorded calls with expected
  // ones.
  struct Call {
    int64_t sensor_id;
    std::optional<int64_t> group_policy;
    bool operator==(const Call&) const = default;
  };
  // Reads through `access`, the transaction of the change, so an uncommitted new policy is
  // visible. A failure is raised, since the return type has no room for an error.
  IntendedConfig getIntendedConfig(SensorDB&, sql::DBAccess& access, int64_t sensor_id) override {
    std::optional<int64_t> policy;
    auto st =
        access
            .QueryRow("SELECT g.PolicyID FROM Sensor AS s JOIN SensorGroup AS g ON g.ID = s.GroupID WHERE s.ID = ?",
                      {sensor_id})
            .Scan(policy);
    if (!st) sql::RaiseError(st.error());
    calls.push_back({sensor_id, policy});
    // The call is recorded before it fails, so the failing one counts too. With failAfter at 150,
    // calls 1 to 150 succeed and call 151 raises.
    if (fail || (failAfter > 0 && calls.size() > failAfter)) sql::RaiseError(util::Error("recompute failed"));
    return {};
  }
  size_t failAfter = 0;  // every call after this many fails (0: none)
  // One switch per sensor, so the number of stored switches equals the number of recomputed
  // members.
  vxjson::BoolMap getIntendedPkgs(SensorDB&, sql::DBAccess&, int64_t) override {
    return {{"vantrel:recomputed", true}};
  }
  // This and the two update methods below must not be reached by a group change; a call fails the
  // test but lets it run on.
  void updateSensorPkgs(SensorDB&, sql::DBAccess&, int64_t, const std::string&, const vxjson::BoolMap&) override {
    ADD_FAILURE() << "a group change stores no package switches";
  }
  vxjson::JSONObject updateSensorConfig(SensorDB&, sql::DBAccess&, int64_t, const std::string&,
                                        const vxjson::JSONObject&) override {
    ADD_FAILURE() << "a group change stores no configuration values";
    return {};
  }
  void updateSensorExporterFilters(SensorDB&, sql::DBAccess&, int64_t, const std::string&,
                                   const vxjson::JSONObject&) override {
    ADD_FAILURE() << "a group change stores no exporter filters";
  }
  std::vector<Call> calls;
  bool fail = false;
};

class SensorGroupTest : public testsupport::FreshStoreTest {
 protected:
  OpenOptions Options() override {
    auto o = testsupport::StoreOptions();
    // The store and the test share one object, so a test can read `calls` or set `fail` after the
    // store is open.
    o.sensor_config = side_;
    return o;
  }
  // The tenant row is added as well, because a group may take a policy only if the tenants agree.
  int64_t Policy(const std::string& name, const std::string& tenant) {
    Exec("INSERT INTO Policy (Name) VALUES (?)", {name});
    const int64_t id = Count("SELECT ID FROM Policy WHERE Name = ?", {name});
    EXPECT_TRUE(addResourceTenant("policy", std::to_string(id), tenant, *db_));
    return id;
  }
  // Returns -1 when the group could not be added, after marking the test as failed.
  int64_t Group(const std::string& name, const std::string& tenant, std::optional<int64_t> policy = std::nullopt) {
    domain::SensorGroup g;
    g.Name = name;
    g.TenantID = tenant;
    g.PolicyID = policy;
    g.CreatedBy = g.UpdatedBy = "op";
    auto id = db_->AddSensorGroup(g);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(-1);
  }
  // Returns the record after CreateSensor has written to it, so the caller can use its ID.
  domain::SensorCatalogItem Sensor(const std::string& uid, const std::string& tenant, int64_t group) {
    domain::SensorCatalogItem s;
    s.UID = uid;
    s.Name = uid;
    s.TenantID = tenant;
    s.GroupID = group;
    s.CreatedBy = s.UpdatedBy = "op";
    EXPECT_TRUE(db_->CreateSensor(s));
    return s;
  }
  int64_t Tag(const std::string& name, const std::string& tenant) {
    domain::Tag t;
    t.Name = name;
    t.TenantID = tenant;
    t.CreatedBy = t.UpdatedBy = "op";
    EXPECT_TRUE(db_->AddTag(t));
    return t.ID;
  }
  domain::SensorGroup Stored(int64_t id) {
    auto g = db_->GetSensorGroupByID(id);
    EXPECT_TRUE(g) << g.error().Message();
    EXPECT_TRUE(g && *g) << "group " << id;
    // A missing group has already failed the expectation above; the empty record lets the caller
    // go on without dereferencing nothing.
    return g && *g ? **g : domain::SensorGroup{};
  }
  // Carries only the ID and the editor. Sent as it is, it keeps the name and tenant but removes
  // the policy and the tags, so a test that wants those kept must set them.
  domain::SensorGroup Change(int64_t id) {
    domain::SensorGroup g;
    g.ID = id;
    g.UpdatedBy = "editor";
    return g;
  }
  std::string SensorColumn(const std::string& column, const std::string& uid) {
    auto v = testsupport::Texts(*db_, "SELECT IFNULL(" + column + ", 'NULL') FROM Sensor WHERE UID = ?", {uid});
    return v.empty() ? "<none>" : v.front();
  }

  std::shared_ptr<RecordingConfigSide> side_ = std::make_shared<RecordingConfigSide>();
};

TEST_F(SensorGroupTest, AddingStoresTheGroupWithItsTenantButNoTags) {
  const int64_t policy = Policy("p", "acme");
  domain::SensorGroup g;
  g.Name = "edge";
  g.TenantID = "acme";
  g.PolicyID = policy;
  g.CreatedBy = g.UpdatedBy = "op";
  // Given on purpose although adding does not store tags; the stored group is expected to have
  // none.
  g.Tags.push_back(domain::Tag{.ID = Tag("t", "acme")});
  auto id = db_->AddSensorGroup(g);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(g.ID, *id);

  auto stored = Stored(*id);
  EXPECT_EQ(stored.Name, std::optional<std::string>("edge"));
  EXPECT_EQ(stored.Description, std::optional<std::string>(""));
  EXPECT_EQ(stored.TenantID, std::optional<std::string>("acme"));
  EXPECT_EQ(stored.PolicyID, std::optional<int64_t>(policy));
  EXPECT_EQ(stored.PolicyName, std::optional<std::string>("p"));
  EXPECT_TRUE(stored.Tags.empty());

  domain::SensorGroup bare;
  bare.Name = "bare";
  bare.TenantID = "";
  // `bare` is not const, so this picks the overload that writes the policy and ID back into the
  // record.
  auto bare_id = db_->AddSensorGroup(bare);
  ASSERT_TRUE(bare_id);
  EXPECT_EQ(bare.PolicyID, std::optional<int64_t>(0)) << "the caller's record gets a zero policy";
  EXPECT_EQ(Stored(*bare_id).PolicyID, std::nullopt) << "0 stores no policy";

  // An unknown ID must be a successful read with nothing in it, hence one check on the result and
  // another on the optional.
  auto missing = db_->GetSensorGroupByID(9999);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(SensorGroupTest, ByNameFindsTheGroupInAnyLetterCase) {
  const int64_t id = Group("Edge Sites", "acme");
  struct Case {
    std::string name;
    bool found;
  };
  // "Edge" is only the start of the stored name, so it shows that the whole name has to match.
  const std::vector<Case> cases = {
      {"Edge Sites", true}, {"edge sites", true}, {"EDGE SITES", true}, {"Edge", false}, {"", false},
  };
  for (const auto& c : cases) {
    auto g = db_->GetSensorGroupByName(c.name);
    ASSERT_TRUE(g) << g.error().Message();
    ASSERT_EQ(g->has_value(), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ((*g)->ID, id);
      EXPECT_EQ((*g)->Name, std::optional<std::string>("Edge Sites")) << "the stored spelling";
    }
  }
}

TEST_F(SensorGroupTest, AddingRefusesWhatTheTenantCannotOwn) {
  const int64_t foreign = Policy("foreign", "globex");
  struct Case {
    const char* name;
    std::optional<std::string> tenant;
    std::optional<int64_t> policy;
    util::Error kind;
  };
  const Case cases[] = {
      {"system tenant", "ALL", std::nullopt, domain::ErrBadRequest},
      {"no tenant", std::nullopt, std::nullopt, domain::ErrBadRequest},
      {"another tenant's policy", "acme", foreign, domain::ErrConflict},
  };
  // The two tenant cases are refused before any transaction starts. The foreign policy is found
  // only after the group and tenant rows were inserted, so the counts below also prove the
  // rollback.
  for (const auto& c : cases) {
    domain::SensorGroup g;
    g.Name = c.name;
    g.TenantID = c.tenant;
    g.PolicyID = c.policy;
    auto id = db_->AddSensorGroup(g);
    ASSERT_FALSE(id) << c.name;
    EXPECT_TRUE(id.error().Is(c.kind)) << c.name << ": " << id.error().Message();
    // The ID is set to -1 before the first check, so each refusal leaves it there.
    EXPECT_EQ(g.ID, -1) << c.name;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM SensorGroup"), 1) << "only UNASSIGNED";
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'sensor_group'"), 1);

  Group("Edge", "acme");
  domain::SensorGroup dup;
  dup.Name = "EDGE";
  dup.TenantID = "acme";
  auto id = db_->AddSensorGroup(dup);
  ASSERT_FALSE(id) << "names are unique in any letter case";
  // The prefix shows that the INSERT itself was refused; there is no separate look-up of the name
  // beforehand.
  EXPECT_THAT(id.error().Message(), ::testing::StartsWith("Failed exec statement: "));

  domain::SensorGroup shared_policy;
  shared_policy.Name = "uses shared";
  shared_policy.TenantID = "acme";
  // A policy of the "shared" tenant is usable by any tenant's group, in contrast to the globex
  // policy above.
  shared_policy.PolicyID = Policy("common", "shared");
  EXPECT_TRUE(db_->AddSensorGroup(shared_policy));
}

TEST_F(SensorGroupTest, ListingFiltersGroupsAndPagesTheirSensors) {
  const int64_t acme = Group("acme group", "acme");
  const int64_t shared = Group("shared group", "shared");
  Group("globex group", "globex");
  for (const char* uid : {"a1", "a2", "a3"}) Sensor(uid, "acme", acme);
  // A globex sensor inside a shared group: acme may see the group but not this member.
  Sensor("g1", "globex", shared);

  domain::SensorGroupQuery q;
  q.TenantID = "acme";
  // Skips one sensor and takes one. Of the three in "acme group" one is left, while a limit over
  // the whole listing could not be told from this if only one group had members.
  q.SensorPagination = domain::Pagination{.Start = 1, .Limit = 1};
  auto groups = db_->GetSensorGroups(q);
  ASSERT_TRUE(groups) << groups.error().Message();
  std::map<std::string, std::vector<std::string>> members;
  // Only groups with listed sensors get an entry here, so the group names are gathered separately
  // below.
  for (const auto& g : *groups)
    for (const auto& s : g.Sensors) members[g.Name.value_or("")].push_back(s.UID);
  std::vector<std::string> names;
  for (const auto& g : *groups) names.push_back(g.Name.value_or(""));
  EXPECT_THAT(names, UnorderedElementsAre("UNASSIGNED", "acme group", "shared group"));
  EXPECT_EQ(members["acme group"].size(), 1u) << "paged per group";
  EXPECT_TRUE(members["shared group"].empty()) << "another tenant's sensor in a shared group is not listed";

  // Without a tenant nothing is filtered: UNASSIGNED and the three groups made above.
  auto all = db_->GetSensorGroups({});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
}

// The group list reads a page of each group's members: what that costs
// must not grow with the sensors of other groups. Without an index on the
// sensor's group every group, an empty one too, walked the whole table.
class SensorGroupScanTest : public SensorGroupTest {
 protected:
  OpenOptions Options() override {
    // Starts from the base fixture's options so that the recording side stays in place.
    auto o = SensorGroupTest::Options();
    counter_.AddTo(o);
    return o;
  }
  // The whole-table scan steps of one listing with pages of 10 members.
  int64_t ListingScanSteps() {
    domain::SensorGroupQuery q;
    q.SensorPagination = domain::Pagination{.Start = 0, .Limit = 10};
    const int64_t before = counter_.scan_steps.load();
    auto groups = db_->GetSensorGroups(q);
    EXPECT_TRUE(groups) << groups.error().Message();
    if (groups) {
      // Makes sure the pages were really cut: "edge" has 12 sensors, more than a page holds.
      for (const auto& g : *groups) EXPECT_LE(g.Sensors.size(), 10u) << g.ID;
    }
    // The counter runs on over the store's whole life, so only the difference belongs to this
    // listing.
    return counter_.scan_steps.load() - before;
  }
  testsupport::StatementCounter counter_;
};

TEST_F(SensorGroupScanTest, MemberPagesDoNotWalkTheSensorsOfOtherGroups) {
  const int64_t edge = Group("edge", "acme");
  for (int i = 0; i < 4; ++i) Group(util::Sprintf("empty %d", i), "acme");
  // Two more than the page of 10, so the page of "edge" is full in both measurements.
  for (int i = 0; i < 12; ++i) Sensor(util::Sprintf("edge-%d", i), "acme", edge);
  const int64_t few = ListingScanSteps();

  // These go into group 0, which is listed too, so its own page grows from empty to 10 sensors.
  // Even so the count of scan steps has to stay equal, not merely small.
  for (int i = 0; i < 300; ++i) Sensor(util::Sprintf("other-%d", i), "acme", 0);
  EXPECT_EQ(ListingScanSteps(), few) << "300 more sensors outside the listed pages";
}

TEST_F(SensorGroupTest, UpdateReplacesPolicyAndTagsAndRecomputesMembers) {
  const int64_t policy = Policy("p", "acme");
  const int64_t group = Group("edge", "acme");
  Exec("INSERT INTO BroBundle (Name, Filename) VALUES ('b', 'b.zip')");
  auto s1 = Sensor("s1", "acme", group);
  auto s2 = Sensor("s2", "acme", group);
  // Only s1 gets a direct bundle, so the later NULL is the result of the group change and not the
  // starting state.
  Exec("UPDATE Sensor SET BundleID = (SELECT ID FROM BroBundle) WHERE UID = 's1'");
  const int64_t tag = Tag("t", "acme");
  // A shared tag beside the tenant's own: both must pass the tenant check.
  const int64_t common = Tag("c", "shared");

  auto change = Change(group);
  change.PolicyID = policy;
  change.Tags = {domain::Tag{.ID = tag}, domain::Tag{.ID = common}};
  ASSERT_TRUE(db_->UpdateSensorGroup(change));
  auto stored = Stored(group);
  EXPECT_EQ(stored.Name, std::optional<std::string>("edge")) << "an absent name is kept";
  EXPECT_EQ(stored.PolicyID, std::optional<int64_t>(policy));
  EXPECT_EQ(stored.UpdatedBy, "editor");
  EXPECT_EQ(stored.Tags.size(), 2u);
  EXPECT_EQ(SensorColumn("BundleID", "s1"), "NULL") << "a group policy takes over from a direct bundle";
  EXPECT_EQ(SensorColumn("TavrinManagesBundleID", "s1"), "1");
  EXPECT_EQ(SensorColumn("UpdatedBy", "s2"), "editor");
  // The recorded policy is the new one, which proves that the group row is updated before its
  // members are recomputed in the same transaction.
  EXPECT_THAT(side_->calls,
              UnorderedElementsAre(RecordingConfigSide::Call{s1.ID, policy}, RecordingConfigSide::Call{s2.ID, policy}));
  // Two members with one switch each make 2 rows.
  EXPECT_EQ(Count("SELECT count(*) FROM SensorDesiredPkgs WHERE UpdatedBy = 'editor' AND Value = 1"), 2)
      << "each member's recomputed switches are the editor's";

  side_->calls.clear();
  // No policy and no tags are set, which asks for both to be removed.
  auto clear = Change(group);
  clear.Name = "renamed";
  ASSERT_TRUE(db_->UpdateSensorGroup(clear));
  stored = Stored(group);
  EXPECT_EQ(stored.Name, std::optional<std::string>("renamed"));
  EXPECT_EQ(stored.PolicyID, std::nullopt) << "an absent policy removes it";
  EXPECT_TRUE(stored.Tags.empty()) << "tags are always replaced";
  EXPECT_EQ(SensorColumn("TavrinManagesBundleID", "s2"), "0");
  // Taking a policy away changes the members' desired state as well, so they are recomputed again.
  EXPECT_EQ(side_->calls.size(), 2u);
}

TEST_F(SensorGroupTest, RefusedUpdatesChangeNothing) {
  const int64_t policy = Policy("p", "acme");
  const int64_t group = Group("edge", "acme", policy);
  Sensor("s1", "acme", group);
  const int64_t foreign_tag = Tag("ft", "globex");
  const int64_t foreign_policy = Policy("fp", "globex");

  struct Case {
    const char* name;
    std::function<void(domain::SensorGroup&)> edit;
    util::Error kind;
  };
  const Case cases[] = {
      {"another tenant's tag", [&](auto& g) { g.Tags = {domain::Tag{.ID = foreign_tag}}; }, domain::ErrConflict},
      {"another tenant's policy", [&](auto& g) { g.PolicyID = foreign_policy; }, domain::ErrConflict},
      {"tenant its sensors do not have", [&](auto& g) { g.TenantID = "globex"; }, domain::ErrConflict},
      {"system tenant", [&](auto& g) { g.TenantID = "ALL"; }, domain::ErrBadRequest},
      {"unknown group", [&](auto& g) { g.ID = 9999; }, sql::ErrNoRows},
      {"the unassigned group", [&](auto& g) { g.ID = 0; }, domain::ErrUnassignedGroupRO},
  };
  // Each round starts from a change that would be accepted and then spoils one field, so the
  // refusal can come only from that field.
  for (const auto& c : cases) {
    auto change = Change(group);
    change.Name = "changed";
    change.PolicyID = policy;
    c.edit(change);
    auto st = db_->UpdateSensorGroup(change);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(c.kind)) << c.name << ": " << st.error().Message();
    // Reads the original group even in the cases that edit the ID, to show that a misdirected
    // change did not land there.
    auto stored = Stored(group);
    EXPECT_EQ(stored.Name, std::optional<std::string>("edge")) << c.name;
    EXPECT_EQ(stored.TenantID, std::optional<std::string>("acme")) << c.name;
    EXPECT_TRUE(stored.Tags.empty()) << c.name;
  }
  auto st = db_->UpdateSensorGroup([&] {
    auto g = Change(group);
    g.TenantID = "globex";
    return g;
  }());
  // Pins the exact text: the explanation comes first, then the kind of error on a line of its own.
  EXPECT_EQ(st.error().Message(), "this group's tenant id can't changed, due to sensors\nconflict error");

  side_->fail = true;
  // The change carries no policy, so if it were committed the stored policy would be gone. Finding
  // it still there shows that the failed first batch took the group change back with it.
  auto change = Change(group);
  change.Name = "changed";
  EXPECT_FALSE(db_->UpdateSensorGroup(change)) << "a failed recomputation fails the change";
  EXPECT_EQ(Stored(group).PolicyID, std::optional<int64_t>(policy));
}

TEST_F(SensorGroupTest, LargeGroupIsRecomputedInBatches) {
  const int64_t policy = Policy("p", "acme");
  const int64_t group = Group("edge", "acme");
  for (int i = 0; i < 250; ++i) Sensor(util::Sprintf("s%03d", i), "acme", group);
  auto change = Change(group);
  change.PolicyID = policy;
  ASSERT_TRUE(db_->UpdateSensorGroup(change));
  // 100 members in the first transaction, then 100 and 50 in two more.
  EXPECT_EQ(side_->calls.size(), 250u) << "every member, across the batches";
  EXPECT_EQ(Count("SELECT count(*) FROM Sensor WHERE UpdatedBy = 'editor' AND TavrinManagesBundleID = 1"), 250);

  // A later batch fails: the change and the batches before it stay, and
  // the failure is reported.
  side_->calls.clear();
  // Calls 1 to 100 finish the first batch, which commits. Call 151 fails in the middle of the
  // second, so its 50 finished members are undone and the third batch is not started. The list of
  // calls has to be cleared first, as the limit counts its size.
  side_->failAfter = 150;
  auto st = db_->UpdateSensorGroup(Change(group));
  ASSERT_FALSE(st);
  // The range begins at the first member of the failed batch, not at the member that failed.
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("members 101 to 250 of 250 not recomputed"));
  EXPECT_EQ(Stored(group).PolicyID, std::nullopt) << "the group change is committed";
  // The second change removes the policy, so a recomputed member has 0 here. Only the first 100
  // do; the other 150 still have the 1 of the first change.
  EXPECT_EQ(Count("SELECT count(*) FROM Sensor WHERE TavrinManagesBundleID = 0"), 100);
}

// While a group's members are recomputed, readers do not wait for the
// batches: a reader meets the last committed state (never a batch half
// written), and a writer that asks meanwhile goes between two batches, not
// after the whole change. The change's first commit is held here until the
// test lets it go.
class SensorGroupReaderTest : public SensorGroupTest {
 protected:
  OpenOptions Options() override {
    // Builds on the base options so that members are still recomputed by the recording side.
    auto o = SensorGroupTest::Options();
    held_.AddTo(o);
    return o;
  }
  testsupport::HeldCommit held_;
};

TEST_F(SensorGroupReaderTest, ReadersMeetTheLastCommitAndAWaitingWriterGoesBetweenBatches) {
  const int64_t policy = Policy("p", "acme");
  const int64_t group = Group("edge", "acme");
  for (int i = 0; i < 250; ++i) Sensor(util::Sprintf("s%03d", i), "acme", group);
  const char* const kRecomputed = "SELECT count(*) FROM Sensor WHERE UpdatedBy = 'editor'";
  std::atomic<bool> done{false};
  std::thread change([&] {
    // Called inside the thread that makes the change, so the commits of the set-up above are not
    // held.
    held_.HoldOnThisThread();
    auto c = Change(group);
    c.PolicyID = policy;
    auto st = db_->UpdateSensorGroup(c);
    EXPECT_TRUE(st) << st.error().Message();
    // Lets the waiting loop below end even if the update returns without reaching a held commit.
    done = true;
  });
  while (!held_.Committing() && !done) std::this_thread::yield();
  ASSERT_FALSE(done.load()) << "the change committed nothing";

  // Beside the first batch, written but not committed.
  int64_t pinned = -1, in_tx = -1;
  std::optional<int64_t> stored_policy;
  {
    // The same count is read in two ways, directly under a ReadHold and in a read transaction,
    // because both must miss the uncommitted batch. The starting values of -1 would show a read
    // that did not happen.
    ReadHold hold(db_->DataConsistencyMutex());
    auto row = db_->QueryRow(kRecomputed).Scan(pinned);
    EXPECT_TRUE(row) << row.error().Message();
    auto st = sql::RunInReadTx(db_->DB(), [&](sql::SmarterTx& tx) { tx.QueryRow(kRecomputed).Scan(in_tx); });
    EXPECT_TRUE(st) << st.error().Message();
  }
  // Stored() takes a ReadHold of its own, so it is called after the block above has given its hold
  // back.
  stored_policy = Stored(group).PolicyID;
  EXPECT_EQ(pinned, 0);
  EXPECT_EQ(in_tx, 0);
  EXPECT_EQ(stored_policy, std::nullopt) << "the group change commits with the first batch";

  // A writer asking now waits for the first batch only.
  int64_t writer_saw = -1;
  std::thread writer([&] {
    auto st = db_->Update([&](sql::SmarterTx& tx) -> util::Status {
      // Read inside the writer's own transaction, so the number tells which batches were committed
      // when its turn came.
      tx.QueryRow(kRecomputed).Scan(writer_saw);
      tx.Commit();
      return util::Ok();
    });
    EXPECT_TRUE(st) << st.error().Message();
  });
  while (db_->DataConsistencyMutex().state().waiting_writers == 0) std::this_thread::yield();
  // Released only once the writer is seen waiting. Without that wait the change could take the
  // lock for its next batch before the writer had asked for it.
  EXPECT_TRUE(held_.Release()) << "the reads above waited for the writer";
  writer.join();
  change.join();
  // 100 is the first batch alone; 200 or 250 would mean that the change had kept the lock or taken
  // it again ahead of the writer.
  EXPECT_EQ(writer_saw, 100) << "the waiting writer went after the first batch, not after a later one";
  EXPECT_EQ(Count(kRecomputed), 250);
}

TEST_F(SensorGroupTest, EmptyGroupTakesAnyTenant) {
  const int64_t group = Group("edge", "acme");
  auto change = Change(group);
  // The same tenant change is refused for a group with an acme sensor. Here there is no member to
  // disagree, so the tenant row is rewritten.
  change.TenantID = "globex";
  ASSERT_TRUE(db_->UpdateSensorGroup(change));
  EXPECT_EQ(Stored(group).TenantID, std::optional<std::string>("globex"));
}

TEST_F(SensorGroupTest, MembersAreRecomputedByTheStoresOwnPolicySide) {
  // A store opened without a policy side of its own uses the store's.
  auto o = testsupport::StoreOptions();
  // `o` is made without the recording side, so the recomputation runs through the store's own and
  // these settings are its input.
  o.sensor_settings = [] { return vxjson::JSONObject{{"security.brute_force.enable", true}}; };
  testing::TempDir other;
  auto db = testsupport::OpenFreshStore(other, testsupport::StoreConfig(other), o);
  ASSERT_NE(db, nullptr);
  domain::SensorGroup g;
  g.Name = "edge";
  g.TenantID = "";
  auto id = db->AddSensorGroup(g);
  ASSERT_TRUE(id);
  domain::SensorCatalogItem s;
  s.UID = "s1";
  s.TenantID = "";
  s.GroupID = *id;
  ASSERT_TRUE(db->CreateSensor(s));
  auto change = Change(*id);
  // A new name alone is enough, as any accepted change recomputes the members.
  change.Name = "renamed";
  auto st = db->UpdateSensorGroup(change);
  ASSERT_TRUE(st) << st.error().Message();
  // The first key is the setting given above; the second is not set by this test and is added by
  // the store's own side.
  EXPECT_EQ(getJSONParametersByID(*db, *db->GetCrypter(), ParameterTable::SensorDesiredConfig, s.ID),
            (vxjson::JSONObject{{"security.brute_force.enable", true}, {"updates.auto_update_self", true}}))
      << "a member without policies gets the server's sensor settings";
}

TEST_F(SensorGroupTest, DeletingNeedsAnEmptyGroup) {
  const int64_t group = Group("edge", "acme");
  const int64_t tag = Tag("t", "acme");
  auto change = Change(group);
  change.Tags = {domain::Tag{.ID = tag}};
  ASSERT_TRUE(db_->UpdateSensorGroup(change));
  // Added after the tag, so the group has both a tag and a member when the first deletion is
  // tried.
  Sensor("s1", "acme", group);

  auto st = db_->DeleteSensorGroup(group);
  ASSERT_FALSE(st) << "a group with sensors stays";
  EXPECT_TRUE(Stored(group).ID == group);

  // Moves the sensor to the unassigned group, after which nothing keeps the group from being
  // deleted.
  Exec("UPDATE Sensor SET GroupID = 0");
  ASSERT_TRUE(db_->DeleteSensorGroup(group));
  EXPECT_EQ(Count("SELECT count(*) FROM SensorGroup WHERE ID = ?", {group}), 0);
  // The tag set above must go with the group, although the deletion has no statement of its own
  // for tags.
  EXPECT_EQ(Count("SELECT count(*) FROM SensorGroupTags"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'sensor_group' AND ResourceID = ?",
                  {std::to_string(group)}),
            0);
  EXPECT_TRUE(db_->DeleteSensorGroup(group)) << "an unknown id is no failure";
  auto ro = db_->DeleteSensorGroup(0);
  ASSERT_FALSE(ro);
  EXPECT_TRUE(ro.error().Is(domain::ErrUnassignedGroupRO));
  // The refusal must also leave the row of group 0 in place.
  EXPECT_EQ(Count("SELECT count(*) FROM SensorGroup WHERE ID = 0"), 1);
}

TEST_F(SensorGroupTest, GroupConfigIsThePolicysOrAFailure) {
  const int64_t policy = Policy("p", "acme");
  // Written straight into the table, so the test depends on reading the policy's configuration and
  // not on storing it.
  Exec("INSERT INTO PolicyConfig (ParentID, Key, Value, ValueType) VALUES (?, 'zeek.workers', '5', 3)", {policy});
  const int64_t with = Group("with", "acme", policy);
  const int64_t without = Group("without", "acme");

  auto config = db_->GetGroupConfigByID(with);
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_TRUE(config->Contains("zeek.workers"));
  // A group without a policy is a success with no keys, in contrast to the unknown group below,
  // which is an error.
  auto empty = db_->GetGroupConfigByID(without);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  auto missing = db_->GetGroupConfigByID(9999);
  ASSERT_FALSE(missing) << "a failed read is reported, not an empty configuration";
  EXPECT_TRUE(missing.error().Is(sql::ErrNoRows));
}

// The user store and the metrics gatherer hold the store by their role
// interfaces; the record they pass stays as it was.
TEST_F(SensorGroupTest, RoleInterfacesReachTheSameGroups) {
  domain::UserDBRepo& users = *db_;
  domain::SensorGroupRepo& groups = *db_;
  domain::SensorGroup g;
  g.Name = "from users";
  g.TenantID = "acme";
  g.CreatedBy = g.UpdatedBy = "admin";
  // The const reference picks the overload that copies the record, the one under test here.
  const domain::SensorGroup& passed = g;
  auto id = users.AddSensorGroup(passed);
  ASSERT_TRUE(id) << id.error().Message();
  // The other overload would have written the new ID, or -1 on failure, into `g`.
  EXPECT_EQ(g.ID, 0) << "the caller's record is not written";
  auto found = groups.GetSensorGroupByID(*id);
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Name, std::optional<std::string>("from users"));
  auto none = users.GetSensorGroupByID(9999);
  ASSERT_TRUE(none) << "no such group is no error";
  EXPECT_FALSE(none->has_value());
  // The role interface must give out the store's own crypter, not a second one.
  EXPECT_EQ(users.GetCrypter(), db_->GetCrypter());
}

}  // namespace
}  // namespace tavrin::sensordb
