/*
 * Tests upgrade schedules against a real store: the schedules and their tenant rows, the windows
 * and run row kept for a schedule, the lookups from policies and schedules to sensors, and the
 * bulk moves of update status. The fixture's helpers build the chain schedule, policy, group,
 * sensor; a later link takes the ID that an earlier one returned, so rows are made in that order.
 * The tests then call the store through db_ and check its answers, or read the tables with plain
 * SQL. Some checks count a whole table or fix a list's order, so a test relies on starting without
 * schedules of another test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/enums.h"
#include "domain/errors.h"
#include "domain/records.h"
#include "domain/updates.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb {
namespace {

using domain::UpdateStatus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// The helpers that return an ID use it as the link to the next row, and 0 stands for no link: a
// policy without a schedule, a sensor without a group.
class ScheduleTest : public testsupport::FreshStoreTest {
 protected:
  // Returns the new schedule's ID, or 0 after recording a failure. EXPECT is used because ASSERT
  // returns without a value and so compiles only in void functions.
  int64_t Schedule(const std::string& name, std::optional<std::string> tenant = std::nullopt) {
    domain::UpdateScheduleRequest r;
    r.Name = name;
    r.RRule = "FREQ=DAILY";
    r.WindowDurationMinutes = 60;
    // Without a tenant the request's field stays absent, and the store is then expected to write
    // no tenant row at all.
    r.TenantID = std::move(tenant);
    auto id = db_->AddUpgradeSchedulePolicy(r, "creator");
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }
  // Goes in by SQL and finds its ID again by name, so each policy in a test needs a name of its
  // own. The default schedule is stored as 0, not NULL, which the policy lookup returns as a plain
  // 0.
  int64_t Policy(const std::string& name, int64_t schedule = 0) {
    Exec("INSERT INTO Policy (Name, UpgradeScheduleID) VALUES (?, ?)", {name, schedule});
    return Count("SELECT ID FROM Policy WHERE Name = ?", {name});
  }
  // Finds its ID by name too. Group names are unique without regard to letter case, so "g" and "G"
  // cannot both be made in one test.
  int64_t Group(const std::string& name, int64_t policy) {
    Exec("INSERT INTO SensorGroup (Name, PolicyID) VALUES (?, ?)", {name, policy});
    return Count("SELECT ID FROM SensorGroup WHERE Name = ?", {name});
  }
  // A sensor waiting for a scheduled update unless told otherwise, with its
  // update row (made with the sensor) in the same status.
  void Sensor(const std::string& uid, int64_t group, int64_t status = 2, bool automatic = true, bool scheduled = true) {
    domain::SensorCatalogItem s;
    s.UID = uid;
    s.TenantID = "";
    s.GroupID = group;
    // A failed ASSERT leaves only this helper, not the calling test, which goes on and may then
    // report further failures that follow from the first.
    ASSERT_TRUE(db_->CreateSensor(s));
    // The store creates the sensor first, then SQL puts it straight into the wanted state, without
    // going through the update process.
    Exec("UPDATE Sensor SET UpdatesAuto = ?, ScheduleUpdate = ?, ImageUpdateStatus = ? WHERE UID = ?",
         {automatic, scheduled, status, uid});
    // Status is held in two tables. Both have to be set here, or the bulk moves would find the
    // sensor in one table and miss it in the other.
    Exec("UPDATE SensorUpdate SET UpdateStatus = ? WHERE UID = ?", {status, uid});
    // An UPDATE that matches no row still succeeds, so this count proves that the sensor's update
    // row was there to be changed.
    ASSERT_EQ(Count("SELECT count(*) FROM SensorUpdate WHERE UID = ?", {uid}), 1);
  }
  // Gives the status from both tables as one text: a sensor made with status 4 reads "4/4", and a
  // move that reached only one table would show two different numbers.
  std::string Statuses(const std::string& uid) { return testsupport::UpdateStatuses(*db_, uid); }
  // The ID is bound as text, the same form the failed-tenant test uses when it inserts such a row
  // by hand.
  int64_t TenantRows(int64_t schedule) {
    return Count(
        "SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'upgrade_schedule_policy' AND "
        "ResourceID = ?",
        {std::to_string(schedule)});
  }
  // Keeps the order of the result, so ElementsAre on the UIDs checks the sorting as well as the
  // choice of sensors.
  static std::vector<std::string> UIDs(const std::vector<domain::SensorCatalogItem>& sensors) {
    std::vector<std::string> out;
    for (const auto& s : sensors) out.push_back(s.UID);
    return out;
  }
};

// Follows one schedule with a tenant and one without through create, read, change and list. The
// tenant is fixed at creation, and its absence must come back as absent, not as an empty text.
TEST_F(ScheduleTest, SchedulesKeepTheirTenant) {
  const int64_t owned = Schedule("owned", "acme");
  const int64_t plain = Schedule("plain");
  auto got = db_->GetUpgradeSchedulePolicy(owned);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Name, "owned");
  EXPECT_EQ(got->RRule, "FREQ=DAILY");
  EXPECT_EQ(got->WindowDurationMinutes, 60);
  EXPECT_EQ(got->LastUpdateStatus, "none");
  EXPECT_EQ(got->TenantID, std::optional<std::string>("acme"));
  EXPECT_EQ(got->CreatedBy, "creator");
  // The request carried no such time, so creation itself has to fill it in.
  EXPECT_TRUE(got->LastWindowUpdateAt.has_value());
  auto untenanted = db_->GetUpgradeSchedulePolicy(plain);
  ASSERT_TRUE(untenanted);
  EXPECT_EQ(untenanted->TenantID, std::nullopt);
  EXPECT_EQ(TenantRows(plain), 0);

  // The change names another tenant on purpose, to show that the update leaves that field out
  // while it stores the others.
  domain::UpdateScheduleRequest change;
  change.Name = "renamed";
  change.RRule = "FREQ=WEEKLY";
  change.ScheduleMode = domain::ScheduleMode::CompleteAll;
  change.IsActive = true;
  change.TenantID = "other";
  ASSERT_TRUE(db_->UpdateUpgradeSchedulePolicy(owned, "editor", change));
  got = db_->GetUpgradeSchedulePolicy(owned);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "renamed");
  EXPECT_EQ(got->ScheduleMode, domain::ScheduleMode::CompleteAll);
  EXPECT_TRUE(got->IsActive);
  EXPECT_EQ(got->UpdatedBy, "editor");
  EXPECT_EQ(got->TenantID, std::optional<std::string>("acme")) << "a change never moves the schedule";
  // A change to an unknown ID is reported as ErrNotFound, while a read of one gives the database's
  // own ErrNoRows. Callers that tell these apart depend on the difference.
  auto missing = db_->UpdateUpgradeSchedulePolicy(9999, "editor", change);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrNotFound));
  auto unknown = db_->GetUpgradeSchedulePolicy(9999);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(sql::ErrNoRows));

  // The window status is read back as IsActive. Neither this call nor the next touches the first
  // schedule, which got its IsActive from the change above.
  ASSERT_TRUE(db_->UpdateUpgradeSchedulePolicyWindowStatus(plain, true));
  const util::TimePoint at = util::ParseRFC3339("2026-03-01T12:00:00Z").value();
  ASSERT_TRUE(db_->UpdateUpgradeSchedulePolicyLastUpdateStatus(plain, at, "partial_success"));
  auto all = db_->GetAllUpgradeSchedulePolicies();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // The list is expected in order of creation, so index 1 is the second schedule made.
  EXPECT_EQ((*all)[1].ID, plain);
  EXPECT_TRUE((*all)[1].IsActive);
  EXPECT_EQ((*all)[1].LastUpdateStatus, "partial_success");
  EXPECT_EQ((*all)[1].LastWindowUpdateAt, std::optional<util::TimePoint>(at));
}

// The schedule and its tenant row must be written together or not at all. If the first schedule
// has ID 1, a row for '2' is planted; the next insert gets ID 2, its tenant row collides, and
// schedule 2 has to vanish again.
TEST_F(ScheduleTest, AFailedTenantRowLeavesNoSchedule) {
  const int64_t first = Schedule("first", "acme");
  // IDs are never reused, so the next schedule is first + 1: its tenant
  // row is taken already.
  Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('upgrade_schedule_policy', ?, 'x')",
       {std::to_string(first + 1)});
  domain::UpdateScheduleRequest r;
  r.RRule = "FREQ=DAILY";
  // The tenant is what provokes the failure: without one no tenant row would be written and the
  // add would succeed.
  r.TenantID = "acme";
  auto id = db_->AddUpgradeSchedulePolicy(r, "creator");
  ASSERT_FALSE(id);
  // The one row left is the first schedule.
  EXPECT_EQ(Count("SELECT count(*) FROM UpgradeSchedulePolicies"), 1);
}

// A delete takes the schedule, its run row and its tenant row, but leaves the windows as a record
// of what ran.
TEST_F(ScheduleTest, DeletingAScheduleKeepsItsWindows) {
  const int64_t s = Schedule("s", "acme");
  domain::UpgradeScheduleWindow w;
  w.ScheduleID = s;
  w.WindowStartAt = util::ParseRFC3339("2026-03-01T12:00:00Z").value();
  ASSERT_TRUE(db_->AddUpgradeScheduleWindow(w));
  domain::UpgradeScheduleRun run;
  run.Status = "running";
  // The run row has to exist before the delete, or the count of 0 below would prove nothing.
  ASSERT_TRUE(db_->UpdateUpgradeScheduleWindowRuns(s, "start", run));

  ASSERT_TRUE(db_->DeleteUpgradeSchedulePolicy(s));
  EXPECT_FALSE(db_->GetUpgradeSchedulePolicy(s));
  EXPECT_EQ(Count("SELECT count(*) FROM UpgradeScheduleWindowRuns"), 0);
  EXPECT_EQ(TenantRows(s), 0);
  auto windows = db_->GetUpgradeScheduleWindows(s);
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->size(), 1u);
  // Deleting an unknown ID succeeds, unlike changing one, so a delete can be repeated.
  EXPECT_TRUE(db_->DeleteUpgradeSchedulePolicy(9999));
}

// Takes two windows of one schedule through counts, results and clean-up. Their variable names say
// how each will finish; both start out the same.
TEST_F(ScheduleTest, WindowCountsResultsAndAge) {
  const int64_t s = Schedule("s");
  const auto t = [](const char* text) { return util::ParseRFC3339(text).value(); };
  domain::UpgradeScheduleWindow w;
  w.ScheduleID = s;
  w.WindowStartAt = t("2026-03-01T12:00:00Z");
  w.TargetCount = 4;
  w.PolicySensorsSnapshot = R"({"p":["a"]})";
  w.WindowEndAt = t("2026-03-01T13:00:00Z");  // not used: a new window runs
  // The same record is added twice, and each add makes a separate window with its own ID.
  auto ended = db_->AddUpgradeScheduleWindow(w);
  auto running = db_->AddUpgradeScheduleWindow(w);
  ASSERT_TRUE(ended && running);

  // One set of counts per case, with ok telling whether the store should accept it.
  struct Case {
    const char* name;
    int64_t target, success, failure, incomplete, running;
    bool ok;
  };
  // The order matters. The zeros are stored first, the four refused sets must write nothing, and
  // the last set is accepted and read back after the loop as 4, 2, 1, 0, -1. A new accepted case
  // belongs before the last one. The running count is the only one that may be negative.
  for (const Case& c :
       {Case{"zeros", 0, 0, 0, 0, 0, true}, Case{"negative target", -1, 0, 0, 0, 0, false},
        Case{"negative success", 0, -1, 0, 0, 0, false}, Case{"negative failure", 0, 0, -1, 0, 0, false},
        Case{"negative incomplete", 0, 0, 0, -1, 0, false}, Case{"negative running", 4, 2, 1, 0, -1, true}}) {
    domain::UpgradeScheduleWindow counts;
    counts.TargetCount = c.target;
    counts.SuccessCount = c.success;
    counts.FailureCount = c.failure;
    counts.IncompleteCount = c.incomplete;
    counts.RunningCount = c.running;
    counts.ID = *running;  // the argument names the window, not the record
    auto st = db_->UpdateUpgradeScheduleWindowCounts(*ended, counts);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().Message(), "counts must be greater than 0") << c.name;
    }
  }
  auto windows = db_->GetUpgradeScheduleWindows(s);
  ASSERT_TRUE(windows);
  ASSERT_EQ(windows->size(), 2u);
  // Windows come back in order of creation, so index 0 is the window whose counts were set and
  // index 1 the untouched one, still with its original target of 4.
  const auto& first = (*windows)[0];
  EXPECT_EQ(first.ID, *ended);
  EXPECT_EQ(std::vector<int64_t>(
                {first.TargetCount, first.SuccessCount, first.FailureCount, first.IncompleteCount, first.RunningCount}),
            std::vector<int64_t>({4, 2, 1, 0, -1}));
  // Setting counts does not end a window; only a result with a time does, as below.
  EXPECT_EQ(first.WindowEndAt, std::nullopt);
  EXPECT_EQ(first.PolicySensorsSnapshot, R"({"p":["a"]})");
  EXPECT_EQ((*windows)[1].TargetCount, 4) << "only the named window changed";

  ASSERT_TRUE(db_->UpdateUpgradeScheduleWindowResult(*ended, "success", t("2026-03-01T13:00:00Z")));
  // A result without an end time changes the status but leaves the window open-ended.
  ASSERT_TRUE(db_->UpdateUpgradeScheduleWindowResult(*running, "incomplete", std::nullopt));
  // Age goes by the end, not the start: the window started at 12:00:00, before this limit of
  // 12:59:59, but ended at 13:00:00, so it stays.
  auto none = db_->DeleteOldUpgradeScheduleWindows(t("2026-03-01T12:59:59Z"));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  auto one = db_->DeleteOldUpgradeScheduleWindows(t("2027-01-01T00:00:00Z"));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 1) << "a window without an end is never old";
  windows = db_->GetUpgradeScheduleWindows(s);
  ASSERT_TRUE(windows);
  ASSERT_EQ(windows->size(), 1u);
  EXPECT_EQ((*windows)[0].ID, *running);
  EXPECT_EQ((*windows)[0].Status, "incomplete");
}

// A schedule has at most one run row, however many windows it has. "start" creates or overwrites
// it, "running" updates it, and "end" also sets the completion time.
TEST_F(ScheduleTest, RunsFollowTheLatestWindow) {
  const int64_t s = Schedule("s");
  const int64_t other = Schedule("other");
  // The end time is set here, yet the running window read back further down has none, because a
  // new window is always stored without one.
  auto window = [&](int64_t schedule) {
    domain::UpgradeScheduleWindow w;
    w.ScheduleID = schedule;
    w.WindowStartAt = util::ParseRFC3339("2026-03-01T12:00:00Z").value();
    w.WindowEndAt = w.WindowStartAt;
    auto id = db_->AddUpgradeScheduleWindow(w);
    EXPECT_TRUE(id);
    return id.value_or(0);
  };
  domain::UpgradeScheduleRun run;
  run.Status = "running";
  run.TargetCount = 3;
  run.RunningCount = 3;
  run.LastWindowID = window(s);
  run.LastError = "never stored";
  ASSERT_TRUE(db_->UpdateUpgradeScheduleWindowRuns(s, "start", run));
  // The second start names a newer window and a new target. One row must remain, holding target 5
  // and the second window's ID, not the 3 and the first.
  run.LastWindowID = window(s);
  run.TargetCount = 5;
  ASSERT_TRUE(db_->UpdateUpgradeScheduleWindowRuns(s, "start", run));
  EXPECT_EQ(Count("SELECT count(*) FROM UpgradeScheduleWindowRuns WHERE ScheduleID = ?", {s}), 1);
  auto got = db_->GetUpgradeScheduleWindowRun(s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->TargetCount, 5);
  EXPECT_EQ(got->LastWindowID, run.LastWindowID);
  EXPECT_EQ(got->CompletedAt, std::nullopt);
  EXPECT_EQ(got->RunningCount, 0) << "the single read leaves the running count out";
  EXPECT_EQ(got->LastError, "");

  // The result is keyed by schedule ID and holds the window that the running run names. Schedule s
  // has two windows but appears once, with the later one; the other schedule has no run and is
  // left out.
  auto running = db_->GetRunningScheduleWindows();
  ASSERT_TRUE(running);
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ(running->at(s).ID, run.LastWindowID);
  EXPECT_EQ(running->at(s).WindowEndAt, std::nullopt);

  domain::UpgradeScheduleRun done = run;
  done.Status = "completed";
  done.CompletedCount = 5;
  done.SuccessCount = 5;
  done.RunningCount = 0;
  // This update goes before the end, to show that progress alone leaves the completion time
  // absent.
  ASSERT_TRUE(db_->UpdateUpgradeScheduleWindowRuns(s, "running", run));
  EXPECT_FALSE(db_->GetUpgradeScheduleWindowRun(s)->CompletedAt.has_value());
  ASSERT_TRUE(db_->UpdateUpgradeScheduleWindowRuns(s, "end", done));
  got = db_->GetUpgradeScheduleWindowRun(s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->CompletedAt.has_value());
  EXPECT_EQ(got->Status, "completed");
  EXPECT_EQ(got->SuccessCount, 5);
  auto idle = db_->GetRunningScheduleWindows();
  ASSERT_TRUE(idle);
  EXPECT_THAT(*idle, IsEmpty());

  auto stop = db_->UpdateUpgradeScheduleWindowRuns(s, "stop", run);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Message(), "unknown UpgradeScheduleRunState: stop");
  // The copy still says "running", so the stored "completed" that is read afterwards proves that
  // the refused call wrote nothing.
  domain::UpgradeScheduleRun negative = run;
  negative.CompletedCount = -1;
  auto bad = db_->UpdateUpgradeScheduleWindowRuns(s, "end", negative);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "counts must be greater than 0");
  EXPECT_EQ(db_->GetUpgradeScheduleWindowRun(s)->Status, "completed");

  ASSERT_TRUE(db_->UpdateUpgradeScheduleWindowRuns(other, "end", run)) << "no run yet: nothing to change";
  auto missing = db_->GetUpgradeScheduleWindowRun(other);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(sql::ErrNoRows));

  // Only "start" makes a run row, so this call has to come before the status change; that one
  // alters the status and leaves the running count at 3.
  ASSERT_TRUE(db_->UpdateUpgradeScheduleWindowRuns(other, "start", run));
  ASSERT_TRUE(db_->UpdateUpgradeScheduleWindowRunsStatus(other, "failed"));
  auto all = db_->GetUpgradeScheduleWindowRuns();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ScheduleID, s);
  EXPECT_EQ((*all)[1].Status, "failed");
  EXPECT_EQ((*all)[1].RunningCount, 3) << "the list reads the running count";
}

// The global policy is the one named by the group-of-groups row with ID 0. Until that row names a
// policy, the question ends in ErrNoRows, even for a policy with a schedule.
TEST_F(ScheduleTest, GlobalPolicySchedule) {
  const int64_t scheduled = Schedule("s");
  const int64_t global = Policy("global");
  const int64_t other = Policy("other", scheduled);
  auto none = db_->GetGlobalScheduleStatus(other);
  ASSERT_FALSE(none) << "no global policy";
  EXPECT_TRUE(none.error().Is(sql::ErrNoRows));

  Exec("UPDATE GroupOfGroups SET PolicyID = ? WHERE ID = 0", {global});
  auto unscheduled = db_->GetGlobalScheduleStatus(global);
  ASSERT_TRUE(unscheduled) << unscheduled.error().Message();
  // The second flag says whether the policy asked about is the global one. The first turns true
  // once the global policy has a schedule, as the next step shows.
  EXPECT_EQ(*unscheduled, (domain::GlobalScheduleStatus{false, true}));
  Exec("UPDATE Policy SET UpgradeScheduleID = ? WHERE ID = ?", {scheduled, global});
  EXPECT_EQ(db_->GetGlobalScheduleStatus(global).value(), (domain::GlobalScheduleStatus{true, true}));
  EXPECT_EQ(db_->GetGlobalScheduleStatus(other).value(), (domain::GlobalScheduleStatus{true, false}));

  auto policies = db_->GetPoliciesWithUpgradeScheduleID();
  ASSERT_TRUE(policies);
  // Pairs of policy and schedule, in order of policy ID. The global policy is among them only
  // because it was given a schedule just above.
  EXPECT_THAT(*policies, ElementsAre(Pair(global, scheduled), Pair(other, scheduled)));
}

// The lookup tries two policies in turn. A found policy without a schedule gives 0, which is a
// result and not an error; an ID of 0 means there is no policy to ask.
TEST_F(ScheduleTest, ScheduleIDOfTheFirstPolicyThatHasOne) {
  const int64_t s1 = Schedule("s1");
  const int64_t with = Policy("with", s1);
  const int64_t without = Policy("without");
  struct Case {
    const char* name;
    int64_t first, second;
    std::optional<int64_t> want;  // absent: an error
    std::string error;
  };
  // The first schedule found ends the search. With (with, 9998) the unknown second ID is never
  // noticed, while (without, 9998) gets 0 from the first, goes on and fails with 9998 in the
  // message. When both IDs are 0 nothing is looked up by ID, so the message carries no prefix.
  const std::vector<Case> cases = {
      {"first has one", with, without, s1, ""},
      {"first has none", without, with, s1, ""},
      {"neither has one", without, without, 0, ""},
      {"first only", without, 0, 0, ""},
      {"second only", 0, with, s1, ""},
      {"both zero", 0, 0, std::nullopt, "sql: no rows in result set"},
      {"first unknown", 9999, with, std::nullopt,
       "retrieving upgrade schedule from policy ID 9999: sql: no rows in result set"},
      {"second unknown", without, 9998, std::nullopt,
       "retrieving upgrade schedule from policy ID 9998: sql: no rows in result set"},
      {"first decides", with, 9998, s1, ""},
  };
  for (const Case& c : cases) {
    auto got = getUpgradeScheduleIDFromPolicy(*db_, c.first, c.second);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      // The added text must wrap the cause, so that callers can still recognise ErrNoRows.
      EXPECT_TRUE(got.error().Is(sql::ErrNoRows)) << c.name;
    }
  }
}

// The filtered read collects sensors group by group for the schedule's policies; the global read
// takes them across all groups.
TEST_F(ScheduleTest, SensorsOfASchedule) {
  const int64_t s = Schedule("s");
  const int64_t p1 = Policy("p1", s);
  const int64_t p2 = Policy("p2", s);
  const int64_t unscheduled = Policy("p3");
  const int64_t g1 = Group("g1", p1);
  const int64_t g2 = Group("g2", p2);
  const int64_t g3 = Group("g3", unscheduled);
  // The sensor of the second group is made first, so sorting by group and sorting by creation give
  // different lists and the checks can tell them apart.
  Sensor("g2-a", g2);
  Sensor("g1-a", g1);
  Sensor("g1-b", g1);
  // This sensor and the next two each miss exactly one of the three conditions for waiting:
  // status, automatic updates, scheduled updates.
  Sensor("g1-busy", g1, 4);
  Sensor("g1-manual", g1, 2, false);
  Sensor("g2-unscheduled", g2, 2, true, false);
  Sensor("g3-a", g3);
  Sensor("ungrouped", 0);

  auto groups = db_->GetSensorGroupIDsByScheduleID(s);
  ASSERT_TRUE(groups);
  EXPECT_THAT(*groups, ElementsAre(g1, g2));

  // Columns and values are matched by position, and a sensor has to meet all of the pairs.
  const std::vector<std::string> columns = {"UpdatesAuto", "ScheduleUpdate", "ImageUpdateStatus"};
  const std::vector<sql::Value> values = {true, true, int64_t{2}};
  auto waiting = db_->GetSensorsByScheduleID(s, columns, values, {}, false);
  ASSERT_TRUE(waiting) << waiting.error().Message();
  EXPECT_THAT(UIDs(*waiting), ElementsAre("g1-a", "g1-b", "g2-a"));
  // Without conditions all sensors of both groups count: four in g1 and two in g2. Those in g3 and
  // without a group stay out.
  auto everyone = db_->GetSensorsByScheduleID(s, {}, {}, {}, false);
  ASSERT_TRUE(everyone);
  EXPECT_EQ(everyone->size(), 6u);

  // Pages apply to each group's read.
  domain::SensorCatalogQuery page;
  page.Pagination = domain::Pagination{};
  page.Pagination->Start = 0;
  page.Pagination->Limit = 1;
  // A limit of 1 gives two sensors here, one for each of the two groups.
  auto paged = db_->GetSensorsByScheduleID(s, columns, values, page, false);
  ASSERT_TRUE(paged);
  EXPECT_THAT(UIDs(*paged), ElementsAre("g1-a", "g2-a"));

  // The global policy's waiting sensors: every grouped one, whatever the
  // schedule and filter.
  auto global = db_->GetSensorsByScheduleID(9999, {"ID", "UID"}, {int64_t{-1}}, {}, true);
  ASSERT_TRUE(global) << global.error().Message();
  // In order of creation, with g3-a included though its policy has no schedule. The two columns
  // with one value would be refused in a filtered read, as the last check shows, but are ignored
  // here.
  EXPECT_THAT(UIDs(*global), ElementsAre("g2-a", "g1-a", "g1-b", "g3-a"));

  auto unused = db_->GetSensorsByScheduleID(Schedule("unused"), columns, values, {}, false);
  ASSERT_TRUE(unused);
  EXPECT_THAT(*unused, IsEmpty());
  // A column name becomes part of the SQL text and cannot be bound like a value, so a name that is
  // not a known column must be refused.
  auto odd = db_->GetSensorsByScheduleID(s, {"Name; DROP TABLE Sensor"}, {int64_t{1}}, {}, false);
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().Is(domain::ErrBadRequest)) << odd.error().Message();
  auto uneven = db_->GetSensorsByScheduleID(s, {"ID", "UID"}, {int64_t{1}}, {}, false);
  ASSERT_FALSE(uneven);
  EXPECT_TRUE(uneven.error().Is(domain::ErrBadRequest)) << uneven.error().Message();
}

// A move names a from-status and a to-status and must change both tables together. In numbers,
// Failed to Available is 7 to 2, and Completed to Idle is 10 to 0.
TEST_F(ScheduleTest, BulkStatusMoves) {
  const int64_t p = Policy("p");
  const int64_t other = Policy("other");
  const int64_t g = Group("g", p);
  const int64_t g2 = Group("g2", p);
  const int64_t h = Group("h", other);
  Sensor("failed-1", g, 7);
  Sensor("failed-2", g2, 7);
  Sensor("failed-3", h, 7);
  Sensor("busy", g, 4);
  Sensor("done-1", g, 10);
  Sensor("done-2", g2, 10);
  Sensor("done-other", h, 10);
  // Makes the two tables disagree: the sensor row already has 2 while its update row still has 7.
  Exec("UPDATE Sensor SET ImageUpdateStatus = 2 WHERE UID = 'failed-2'");

  // An empty list is a success that moves nothing. Were it taken as no restriction, failed-3 would
  // not still read 7/7 below.
  ASSERT_TRUE(db_->UpdateSensorUpdateStatusByUIDs({}, UpdateStatus::Failed, UpdateStatus::Available));
  // The busy sensor is named as well, but its status 4 is not the from-status, so it stays.
  ASSERT_TRUE(db_->UpdateSensorUpdateStatusByUIDs({"failed-1", "failed-2", "busy"}, UpdateStatus::Failed,
                                                  UpdateStatus::Available));
  EXPECT_EQ(Statuses("failed-1"), "2/2");
  EXPECT_EQ(Statuses("failed-2"), "2/2") << "each table moves what it has in the from-status";
  EXPECT_EQ(Statuses("failed-3"), "7/7");
  EXPECT_EQ(Statuses("busy"), "4/4");

  // The policy reaches sensors through its groups, so both g and g2 have to move, while the
  // completed sensor under the other policy does not.
  ASSERT_TRUE(db_->UpdateSensorUpdateStatusByPolicyID(p, UpdateStatus::Completed, UpdateStatus::Idle));
  EXPECT_EQ(Statuses("done-1"), "0/0");
  EXPECT_EQ(Statuses("done-2"), "0/0");
  EXPECT_EQ(Statuses("done-other"), "10/10");
  EXPECT_EQ(Statuses("busy"), "4/4");

  // One failing statement changes neither table.
  testsupport::RefuseMirrorWrites(*db_);
  // Both ways of choosing sensors are tried, by policy and by UID, on sensors that are still in
  // the from-status, so each call has something to write and to undo.
  EXPECT_FALSE(db_->UpdateSensorUpdateStatusByPolicyID(other, UpdateStatus::Completed, UpdateStatus::Idle));
  EXPECT_FALSE(db_->UpdateSensorUpdateStatusByUIDs({"failed-3"}, UpdateStatus::Failed, UpdateStatus::Available));
  EXPECT_EQ(Statuses("done-other"), "10/10");
  EXPECT_EQ(Statuses("failed-3"), "7/7");
}

}  // namespace
}  // namespace tavrin::sensordb
