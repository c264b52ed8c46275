/*
 * Exercises the update rows, the queue over them, the status mirrored in the sensor's row, and the
 * settings. The fixture plants rows by direct SQL, so a test can start from any status, then calls
 * the store and compares the row and the mirror as one text. Besides the results of the calls, the
 * tests check that a refused or failed write changes nothing, that the queue order survives a
 * pause, and that the version of the list follows its content.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "domain/config.h"
#include "domain/enums.h"
#include "domain/errors.h"
#include "domain/updates.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/codec.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb {
namespace {

using domain::SensorUpdateQueuedAction;
using domain::SensorUpdating;
using domain::UpdateStatus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Lies far in the past, so a kept enqueue time can be told from an emptied one.
constexpr const char* kOldEnqueue = "2020-01-01T00:00:00Z";

// Statuses are planted as bare numbers, so these tests also pin the numeric codes that the tables
// hold.
class UpdateQueueTest : public testsupport::FreshStoreTest {
 protected:
  // A sensor with its mirror status, a pending trigger and an earlier
  // editor, so that the actions that stamp the row show it.
  int64_t Sensor(const std::string& uid, int64_t image_status, bool via_server = false,
                 std::optional<std::string> tenant = "") {
    Exec(
        "INSERT INTO Sensor (UID, ImageUpdateStatus, ImageUpdateTrigger, UpdatedBy, UpdatesViaTavrin) "
        "VALUES (?, ?, 1, 'before', ?)",
        {uid, image_status, via_server});
    // The ID is read back because the tenant row refers to the sensor by ID, not by UID.
    const int64_t id = Count("SELECT ID FROM Sensor WHERE UID = ?", {uid});
    // std::nullopt leaves the sensor without a tenant row, which is different from a row with an
    // empty tenant: only the latter can appear in the list reads.
    if (tenant)
      Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('sensor', ?, ?)",
           {std::to_string(id), *tenant});
    return id;
  }
  // An update row with every field set to something an action would clear.
  void Row(const std::string& uid, int64_t status, bool offline, const std::string& enqueued = kOldEnqueue) {
    // The sensor has to exist first. The texts 'old-start' and 'old-stamp' are no times, so a
    // field an action forgot to clear or set stands out.
    Exec(
        "INSERT INTO SensorUpdate (UID, Updating, UpdateStatus, UpdateStartAt, Timestamp, TargetVersion, IsError, "
        "Message, ErrorMessage, DoneDownloading, IsOfflineUpdate, EnqueuedAt, OriginalOS) "
        "VALUES (?, 1, ?, 'old-start', 'old-stamp', '9.9', 1, 'old message', 'old error', 1, ?, ?, 'os-1')",
        {uid, status, offline, enqueued});
  }
  // Starts the row and the mirror from the same status.
  void SensorWithRow(const std::string& uid, int64_t status, bool offline, const std::string& enqueued = kOldEnqueue) {
    Sensor(uid, status);
    Row(uid, status, offline, enqueued);
  }
  // Everything of the row and of the sensor's mirror in one text.
  std::string Dump(const std::string& uid) {
    // The left join keeps a sensor without an update row visible, and IFNULL shows its fields as
    // "-"; without it, one NULL would turn the whole concatenated text into NULL. Tests that care
    // about the mirror alone compare the ending after " / ", for instance " / 3|1|before" for
    // status, trigger and editor.
    auto s = testsupport::Texts(
        *db_,
        "SELECT IFNULL(u.UpdateStatus, '-') || '|' || IFNULL(u.Updating, '-') || '|' || IFNULL(u.UpdateStartAt, '-') "
        "|| '|' || IFNULL(u.Timestamp, '-') || '|' || IFNULL(u.TargetVersion, '-') || '|' || IFNULL(u.IsError, '-') "
        "|| '|' || IFNULL(u.Message, '-') || '|' || IFNULL(u.ErrorMessage, '-') || '|' || IFNULL(u.DoneDownloading, "
        "'-') || '|' || IFNULL(u.IsOfflineUpdate, '-') || '|' || IFNULL(u.EnqueuedAt, '-') || '|' || "
        "IFNULL(u.OriginalOS, '-') || ' / ' || s.ImageUpdateStatus || '|' || s.ImageUpdateTrigger || '|' || "
        "s.UpdatedBy FROM Sensor s LEFT JOIN SensorUpdate u ON u.UID = s.UID WHERE s.UID = ?",
        {uid});
    return s.empty() ? "<none>" : s.front();
  }
  // Gives the row's status and the mirror's as "row/mirror", such as "2/2", or "-/2" for a sensor
  // without a row.
  std::string Statuses(const std::string& uid) { return testsupport::UpdateStatuses(*db_, uid); }
  std::vector<std::string> Queue(std::vector<UpdateStatus> states) {
    auto items = db_->GetSensorUpdateQueuedItems(states);
    // Does not stop the test, so the loop below needs its own check before it touches the items.
    EXPECT_TRUE(items) << items.error().Message();
    std::vector<std::string> uids;
    if (items)
      for (const auto& i : *items) uids.push_back(i.UID);
    return uids;
  }
};

// Judges the form, a UTC time that parses, and compares it with no clock; the planted texts of the
// start and stamp fields fail it.
bool IsNowText(const std::string& text) { return text.ends_with("Z") && util::ParseRFC3339(text).has_value(); }

// Every action from every status, with offline and other updates: what the
// row, the returned record and the sensor's mirror become.
TEST_F(UpdateQueueTest, EveryActionFromEveryStatus) {
  enum Enqueue { Kept, Now, Emptied };
  // One row of the table states the outcome for a whole set of starting statuses, so the loops
  // below can derive both the accepted and the refused combinations from it.
  struct Case {
    SensorUpdateQueuedAction action;
    std::set<int> from;           // empty: any status
    std::optional<bool> offline;  // absent: either kind of update
    int to;
    Enqueue enqueued;
    bool stamped;  // Timestamp set to now
    bool started;  // UpdateStartAt set to now
    std::string message, error_message;
    bool is_error;
    bool offline_after;  // IsOfflineUpdate after (for the non-enqueue rows: as before)
    bool image;          // trigger cleared and the sensor row stamped by the user
  };
  // Enqueue is accepted from 2, 3 and 8 and leads to 5, with the enqueue time set to now. Retry
  // takes two rows because its outcome depends on the kind of update: an offline one returns to 5,
  // another goes to 3.
  const std::vector<Case> cases = {
      {domain::UpdateActionEnqueue, {2, 3, 8}, {}, 5, Now, false, false, "", "", false, true, true},
      {domain::UpdateActionCancel, {5, 3}, {}, 2, Emptied, true, false, "", "", false, false, true},
      {domain::UpdateActionTriggering, {5, 3}, {}, 11, Kept, false, false, "", "", false, false, false},
      {domain::UpdateActionTriggered, {11, 2, 3}, {}, 11, Emptied, false, true, "", "", false, false, true},
      {domain::UpdateActionRetry,
       {},
       true,
       5,
       Kept,
       true,
       false,
       "Trigger update failed, will retry",
       "",
       false,
       true,
       true},
      {domain::UpdateActionRetry,
       {},
       false,
       3,
       Kept,
       false,
       false,
       "Trigger update failed, will retry",
       "",
       false,
       false,
       false},
      {domain::UpdateActionFail,
       {},
       {},
       7,
       Emptied,
       true,
       false,
       "",
       "Trigger update failed after maximum retries",
       true,
       false,
       true},
  };
  for (const Case& c : cases) {
    // The range covers each status number that the table names, the highest being 11, along with
    // numbers that no action lists.
    for (int from = 0; from <= 12; ++from) {
      for (bool offline : {false, true}) {
        // Skips the kind of update that the other Retry row describes.
        if (c.offline && *c.offline != offline) continue;
        // The rows of all combinations stay in the same store, so the UID has to differ for each
        // of them.
        const std::string uid = util::Sprintf("a%d-s%d-o%d-%d", static_cast<int>(c.action), from, offline, c.to);
        SensorWithRow(uid, from, offline);
        // Taken after planting and before the call, to prove that a refusal leaves the row and the
        // mirror alone.
        const std::string before = Dump(uid);
        SCOPED_TRACE(uid);
        // The user differs from the planted editor 'before', so the mirror shows whether the
        // action stamped it.
        auto got = db_->UpdateSensorUpdateQueuedItem(uid, c.action, std::string("op"));
        if (!c.from.empty() && !c.from.contains(from)) {
          ASSERT_FALSE(got);
          EXPECT_TRUE(got.error().Is(domain::ErrBadRequest)) << got.error().Message();
          EXPECT_EQ(Dump(uid), before) << "a refused action writes nothing";
          continue;
        }
        ASSERT_TRUE(got) << got.error().Message();
        // Read again so that the same expectations apply to the record the call returned and to
        // the one it stored.
        auto stored = db_->GetSensorUpdateStatus(uid);
        ASSERT_TRUE(stored) << stored.error().Message();
        for (const SensorUpdating* u : {&*got, &*stored}) {
          EXPECT_EQ(u->UID, uid);
          EXPECT_EQ(static_cast<int>(u->UpdateStatus), c.to);
          switch (c.enqueued) {
            case Kept: EXPECT_EQ(u->EnqueuedAt, kOldEnqueue); break;
            case Now: EXPECT_TRUE(IsNowText(u->EnqueuedAt)) << u->EnqueuedAt; break;
            case Emptied: EXPECT_EQ(u->EnqueuedAt, ""); break;
          }
          if (c.stamped)
            EXPECT_TRUE(IsNowText(u->Timestamp)) << u->Timestamp;
          else
            EXPECT_EQ(u->Timestamp, "");
          if (c.started)
            EXPECT_TRUE(IsNowText(u->UpdateStartAt)) << u->UpdateStartAt;
          else
            EXPECT_EQ(u->UpdateStartAt, "");
          EXPECT_EQ(u->Message, c.message);
          EXPECT_EQ(u->ErrorMessage, c.error_message);
          EXPECT_EQ(u->IsError, c.is_error);
          EXPECT_FALSE(u->Updating);
          EXPECT_FALSE(u->DoneDownloading);
          // Enqueue makes any update an offline one; the other actions must leave the planted flag
          // as it was, hence the "or" with it.
          EXPECT_EQ(u->IsOfflineUpdate, c.offline_after || offline);
          EXPECT_EQ(u->TargetVersion, "9.9");
          EXPECT_EQ(u->OriginalOS, "os-1");
        }
        // Enqueue, for example, must end in "5|0|op". Triggering must end in "11|1|before": the
        // status is mirrored, but the trigger and the editor stay.
        const std::string mirror = std::to_string(c.to) + (c.image ? "|0|op" : "|1|before");
        EXPECT_TRUE(Dump(uid).ends_with(" / " + mirror)) << Dump(uid);
      }
    }
  }
}

TEST_F(UpdateQueueTest, ActionsOnMissingRowsAndUnknownActions) {
  // Status 2 would allow an enqueue, so the missing row alone can explain the failure.
  Sensor("no-row", 2);
  auto missing = db_->UpdateSensorUpdateQueuedItem("no-row", domain::UpdateActionEnqueue, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(domain::ErrNotFound)) << missing.error().Message();
  EXPECT_EQ(Statuses("no-row"), "-/2") << "an action never creates a row";
  auto ghost = db_->GetSensorUpdateStatus("ghost");
  ASSERT_FALSE(ghost);
  EXPECT_TRUE(ghost.error().Is(domain::ErrNotFound));

  SensorWithRow("s", 2, false);
  const std::string before = Dump("s");
  // The number lies outside the known actions, while the row exists and is in a status that
  // Enqueue accepts; the refusal is therefore due to the action.
  auto odd = db_->UpdateSensorUpdateQueuedItem("s", static_cast<SensorUpdateQueuedAction>(6), std::nullopt);
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().Is(domain::ErrBadRequest));
  EXPECT_EQ(Dump("s"), before);

  // Without a user the editor stays while the trigger is still cleared.
  ASSERT_TRUE(db_->UpdateSensorUpdateQueuedItem("s", domain::UpdateActionEnqueue, std::nullopt));
  // Status 5 and trigger 0 show that the sensor was stamped, and 'before' that no user replaced
  // the editor.
  EXPECT_TRUE(Dump("s").ends_with(" / 5|0|before")) << Dump("s");
}

TEST_F(UpdateQueueTest, WholeRowWritesKeepRowAndMirrorTogether) {
  Sensor("s", 0);
  SensorUpdating u;
  u.UID = "s";
  u.UpdateStatus = UpdateStatus::Available;
  u.TargetVersion = "2.0";
  u.IsOfflineUpdate = true;
  ASSERT_TRUE(db_->UpdateSensorUpdateStatus("s", u));
  EXPECT_EQ(Statuses("s"), "2/2");
  auto back = db_->GetSensorUpdateStatus("s");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->TargetVersion, "2.0");
  EXPECT_TRUE(back->IsOfflineUpdate);

  u.UpdateStatus = UpdateStatus::InProgress;
  u.TargetVersion = "";
  // The row now exists, so this write takes the conflict branch; the count below shows that it
  // updated the row rather than adding a second one.
  ASSERT_TRUE(db_->UpdateSensorUpdateStatus("s", u));
  EXPECT_EQ(Statuses("s"), "4/4");
  EXPECT_EQ(Count("SELECT count(*) FROM SensorUpdate"), 1);

  // A sensor that does not exist cannot have a row.
  SensorUpdating ghost;
  ghost.UID = "ghost";
  // The write has to fail as a whole; the count after it proves that no orphan row was left
  // behind.
  EXPECT_FALSE(db_->UpdateSensorUpdateStatus("ghost", ghost));
  EXPECT_EQ(Count("SELECT count(*) FROM SensorUpdate WHERE UID = 'ghost'"), 0);

  // When the mirror cannot be written, neither is the row, by a whole-row
  // write, a queue action or a pause.
  SensorWithRow("q", 5, true);
  // Comes after the rows are planted, since mirror writes fail from here on. The mirror is written
  // after the row, so the earlier statement succeeds first and has to be undone.
  testsupport::RefuseMirrorWrites(*db_);
  u.UpdateStatus = UpdateStatus::Completed;
  auto st = db_->UpdateSensorUpdateStatus("s", u);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("mirror refused"));
  // Still the status from before the refused write, in both places.
  EXPECT_EQ(Statuses("s"), "4/4");
  const std::string before = Dump("q");
  EXPECT_FALSE(db_->UpdateSensorUpdateQueuedItem("q", domain::UpdateActionCancel, std::string("op")));
  EXPECT_EQ(Dump("q"), before);
  // The bulk move raises its error instead of returning it, and must be undone just the same.
  EXPECT_FALSE(db_->SetSensorToPaused());
  EXPECT_EQ(Dump("q"), before);
}

// Expects rows to be ordered by the instant of their enqueue time, and rows of the same instant by
// the order in which they were enqueued.
TEST_F(UpdateQueueTest, QueueOrderSurvivesPauseResumeAndRetry) {
  // Written by another server in its local time: 12:30 at +02:00 is 10:30
  // UTC, before 11:00 UTC though its text sorts after.
  SensorWithRow("offset", 5, true, "2024-03-01T12:30:00+02:00");
  SensorWithRow("utc", 5, true, "2024-03-01T11:00:00Z");
  // Planted third but expected first: an empty enqueue time names no instant and sorts before the
  // rest.
  SensorWithRow("never", 5, true, "");
  // Is failed, so it must stay out of the queue until a query asks for that status too.
  SensorWithRow("other", 7, true, "2024-01-01T00:00:00Z");
  // The three calls are likely to fall into the same second, so the rowid has to keep them in
  // order.
  for (const char* uid : {"first", "second", "third"}) {
    SensorWithRow(uid, 2, false, "");
    ASSERT_TRUE(db_->UpdateSensorUpdateQueuedItem(uid, domain::UpdateActionEnqueue, std::string("op")));
  }
  const std::vector<std::string> order = {"never", "offset", "utc", "first", "second", "third"};
  EXPECT_EQ(Queue({UpdateStatus::InQueue}), order);

  // A retried trigger goes back to its old place in the queue.
  ASSERT_TRUE(db_->UpdateSensorUpdateQueuedItem("first", domain::UpdateActionTriggering, std::string("op")));
  EXPECT_THAT(Queue({UpdateStatus::InQueue}), ElementsAre("never", "offset", "utc", "second", "third"));
  ASSERT_TRUE(db_->UpdateSensorUpdateQueuedItem("first", domain::UpdateActionRetry, std::string("op")));
  // Had the retry given the row a new place, "first" could have ended up behind "third".
  EXPECT_EQ(Queue({UpdateStatus::InQueue}), order);

  // A mirror in the queue without a row pauses and resumes with the rest.
  Sensor("mirror-only", 5);
  ASSERT_TRUE(db_->SetSensorToPaused());
  EXPECT_THAT(Queue({UpdateStatus::InQueue}), IsEmpty());
  EXPECT_EQ(Queue({UpdateStatus::Paused}), order);
  EXPECT_EQ(Statuses("utc"), "8/8");
  EXPECT_EQ(Statuses("mirror-only"), "-/8");
  // The failed update is touched by neither the pause nor the resume.
  EXPECT_EQ(Statuses("other"), "7/7");
  ASSERT_TRUE(db_->SetSensorToInQueue());
  EXPECT_EQ(Queue({UpdateStatus::InQueue}), order);
  EXPECT_EQ(Statuses("mirror-only"), "-/5");

  // Several states at once share one order.
  EXPECT_THAT(Queue({UpdateStatus::Failed, UpdateStatus::InQueue}),
              ElementsAre("never", "other", "offset", "utc", "first", "second", "third"));
  // An empty list of states selects nothing, rather than everything.
  EXPECT_THAT(Queue({}), IsEmpty());
}

TEST_F(UpdateQueueTest, CountsOfOfflineUpdates) {
  auto none = db_->CountActiveOfflineUpdates();
  ASSERT_TRUE(none);
  // Sums over an empty table have to read as zeros, not fail on a NULL.
  EXPECT_EQ(*none, (domain::OfflineUpdateCounts{0, 0}));
  auto no_failed = db_->CountFailedOfflineUpdates();
  ASSERT_TRUE(no_failed);
  EXPECT_EQ(*no_failed, 0);

  int n = 0;
  // Among the offline rows 4, 6 and 6 are active, 5, 3 and 11 are waiting, and 7, 9 and 9 have
  // failed: three of each. The statuses 0, 2 and 10 belong to none of the groups.
  for (int status : {4, 6, 6, 5, 3, 11, 7, 9, 9, 0, 2, 10}) SensorWithRow(util::Sprintf("off%d", n++), status, true);
  // The same statuses on updates that are not offline; each would raise one of the counts if the
  // filter were lost.
  for (int status : {4, 6, 5, 3, 11, 7, 9}) SensorWithRow(util::Sprintf("on%d", n++), status, false);
  auto counts = db_->CountActiveOfflineUpdates();
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (domain::OfflineUpdateCounts{3, 3}));
  auto failed = db_->CountFailedOfflineUpdates();
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, 3);
}

// The row and the mirror are chosen by different flags, so the cases pair the flags in different
// ways and expect "row/mirror" after each of two calls.
TEST_F(UpdateQueueTest, ResetsToIdle) {
  struct Case {
    std::string uid;
    int status;
    bool offline;     // of the row
    bool via_server;  // of the sensor
    std::string after_reset, after_idle;
  };
  // "failed-row-only" has an offline row but a sensor without the flag, so the reset gives "0/7";
  // "failed-mirror-only" is the reverse and gives "7/0". Queued updates must pass the reset
  // unchanged and move only with the second call.
  const std::vector<Case> cases = {
      {"failed-offline", 7, true, true, "0/0", "0/0"},      {"timeout-offline", 9, true, true, "0/0", "0/0"},
      {"failed-row-only", 7, true, false, "0/7", "0/7"},    {"failed-mirror-only", 7, false, true, "7/0", "7/0"},
      {"failed-other", 7, false, false, "7/7", "7/7"},      {"queued-offline", 5, true, true, "5/5", "0/0"},
      {"queued-mirror-only", 5, false, true, "5/5", "5/0"}, {"queued-row-only", 5, true, false, "5/5", "0/5"},
      {"available", 2, true, true, "2/2", "2/2"},
  };
  for (const auto& c : cases) {
    // Planted separately, because the flag of the sensor and the flag of the row have to differ in
    // some cases.
    Sensor(c.uid, c.status, c.via_server);
    Row(c.uid, c.status, c.offline);
  }
  ASSERT_TRUE(db_->ResetUpdateFailedState());
  for (const auto& c : cases) EXPECT_EQ(Statuses(c.uid), c.after_reset) << c.uid;
  // Runs on what the reset left behind, so after_idle describes the effect of both calls together.
  ASSERT_TRUE(db_->MoveSensorsInQueueToIdle());
  for (const auto& c : cases) EXPECT_EQ(Statuses(c.uid), c.after_idle) << c.uid;
}

TEST_F(UpdateQueueTest, ListsByTenant) {
  Sensor("mine", 2, false, "t1");
  Sensor("shared", 2, false, "shared");
  Sensor("theirs", 2, false, "t2");
  // Has an update row but no tenant row, so it must be absent from both lists below.
  Sensor("untenanted", 2, false, std::nullopt);
  for (const char* uid : {"mine", "shared", "theirs", "untenanted"}) Row(uid, 2, false);
  // Sorts the UIDs, since this test is about which sensors are listed and not about their order.
  auto uids = [&](const domain::TenantFilter& tenant) {
    auto list = db_->GetSensorsUpdateStatus(tenant);
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> out;
    if (list)
      for (const auto& u : *list) out.push_back(u.UID);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_THAT(uids("t1"), ElementsAre("mine", "shared"));
  // No filter means sensors of whatever tenant, yet still only those that have a tenant row.
  EXPECT_THAT(uids(std::nullopt), ElementsAre("mine", "shared", "theirs"));
  // Every field of a listed record as the read of that one record gives it.
  auto all = db_->GetSensorsUpdateStatus(std::nullopt);
  ASSERT_TRUE(all) << all.error().Message();
  for (const auto& u : *all) {
    auto one = db_->GetSensorUpdateStatus(u.UID);
    ASSERT_TRUE(one) << u.UID;
    // The two fallbacks differ on purpose: if neither record could be encoded, "?" and "!" would
    // still not match.
    EXPECT_EQ(vxjson::Encode(u).value_or("?"), vxjson::Encode(*one).value_or("!")) << u.UID;
    // Makes sure that the records compared are filled ones, not two equal empty ones.
    EXPECT_EQ(u.Message, "old message") << u.UID;
  }
}

// The version a list read is asked with names what the list shows, on
// every connection alike: four reads held open at once (so on four read
// connections) are asked with one version while nothing changes; any
// change of what the list reads, whoever commits it, gives all of them
// another, and a change of anything else keeps it. A caller answering that
// its copy is current gets no list, one answering otherwise the list of
// that version.
TEST_F(UpdateQueueTest, ListReadsCarryOneVersionPerContentOfTheList) {
  Sensor("mine", 2, false, "t1");
  Sensor("theirs", 2, false, "t2");
  Row("mine", 2, false);
  Row("theirs", 2, false);
  // The store has to let this many reads be open together; with fewer, the barrier below would not
  // fill and the test would hang.
  constexpr int kReaders = 4;
  struct Seen {
    int64_t version = 0;
    std::vector<std::string> uids;  // of t1's list, in its order
  };
  // One read on each of kReaders connections, all open at once; the
  // version they agree on and the list.
  auto readAtOnce = [&] {
    // Opens once all readers have arrived, which proves that their reads overlap.
    std::barrier inside(kReaders);
    std::mutex mu;
    std::vector<Seen> out;
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i)
      threads.emplace_back([&] {
        std::optional<int64_t> asked;
        // The callback is called in the middle of the read, so waiting inside it keeps that read
        // open until the others have joined.
        auto r = db_->ReadSensorsUpdateStatus("t1", [&](int64_t v) {
          asked = v;
          inside.arrive_and_wait();
          // Claims that no current copy exists, so the read goes on to deliver the list.
          return false;
        });
        // Taken after the read has ended, so the shared vector is guarded without making the reads
        // wait for each other.
        std::lock_guard g(mu);
        // A failed ASSERT in a thread leaves just that thread's lambda. The missing entry is then
        // noticed by the size check after the joins.
        ASSERT_TRUE(r) << r.error().Message();
        ASSERT_TRUE(asked);
        EXPECT_TRUE(r->stamped);
        ASSERT_TRUE(r->list);
        Seen seen{*asked, {}};
        for (const auto& u : *r->list) seen.uids.push_back(u.UID);
        out.push_back(std::move(seen));
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(out.size(), static_cast<size_t>(kReaders));
    for (const auto& s : out) {
      EXPECT_EQ(s.version, out.front().version) << "every connection names the state alike";
      EXPECT_EQ(s.uids, out.front().uids);
    }
    // Keeps a run without results from reading the front of an empty vector.
    return out.empty() ? Seen{} : out.front();
  };
  Seen before = readAtOnce();
  // Without a commit in between, the version may not drift from one round of reads to the next.
  EXPECT_EQ(readAtOnce().version, before.version) << "nothing committed in between";

  // The path lets one of the changes be committed through a connection of its own.
  const std::string file = db_->Config().DatabasePath;
  auto record = [&](const std::string& uid) {
    auto u = db_->GetSensorUpdateStatus(uid);
    EXPECT_TRUE(u) << u.error().Message();
    // A failed read is already reported above; the empty record lets the test go on.
    return u.value_or(SensorUpdating{});
  };
  // The changes build on each other, so listed is what the tenant sees after this change and those
  // before it.
  struct Change {
    std::string name;
    std::function<void()> make;
    bool renews;                      // the list's version changes
    std::vector<std::string> listed;  // what t1 sees afterwards
  };
  // A renewed version does not have to mean a different list: adding a sensor without a record
  // renews it while t1 still sees "mine" alone. The reverse is what callers depend on: an
  // unchanged version means an unchanged list.
  const std::vector<Change> changes = {
      {"a record written through the store",
       [&] {
         // Starts from the stored record, since the write replaces the whole row and would
         // otherwise wipe the other fields.
         SensorUpdating u = record("mine");
         u.UpdateStatus = UpdateStatus::Failed;
         ASSERT_TRUE(db_->UpdateSensorUpdateStatus("mine", u));
       },
       true,
       {"mine"}},
      {"a record written again unchanged, as a poll does",
       [&] { ASSERT_TRUE(db_->UpdateSensorUpdateStatus("mine", record("mine"))); }, false, {"mine"}},
      {"a write past the store's lock", [&] { Exec("UPDATE SensorUpdate SET Message = 'x' WHERE UID = 'mine'"); },
       true, {"mine"}},
      {"a commit of another process",
       [&] {
         testsupport::ExecOnAnotherConnection(file, "UPDATE SensorUpdate SET Message = 'y' WHERE UID = 'mine'");
       },
       true,
       {"mine"}},
      {"a sensor added, still without a record", [&] { Sensor("new", 2, false, "t1"); }, true, {"mine"}},
      {"a record added", [&] { Row("new", 2, false); }, true, {"mine", "new"}},
      {"a record removed", [&] { ASSERT_TRUE(db_->DeleteSensorUpdateStatusByUID("new")); }, true, {"mine"}},
      {"a sensor given to the tenant",
       [&] {
         // Hands over the tenant row instead of adding one, so "theirs" joins t1's list without
         // any change to its sensor or its record.
         Exec(
             "UPDATE ResourceTenant SET TenantID = 't1' WHERE ResourceType = 'sensor' AND ResourceID = "
             "(SELECT CAST(ID AS TEXT) FROM Sensor WHERE UID = 'theirs')");
       },
       true,
       {"mine", "theirs"}},
      {"a record's place in the order",
       [&] { Exec("UPDATE SensorUpdate SET rowid = rowid + 1000 WHERE UID = 'mine'"); }, true, {"theirs", "mine"}},
      {"a sensor's other columns",
       [&] { Exec("UPDATE Sensor SET Name = 'renamed', LastPingAt = '2030-01-01' WHERE UID = 'mine'"); }, false,
       {"theirs", "mine"}},
      {"another kind of resource given to the tenant",
       [&] { Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('policy', '77', 't1')"); },
       false,
       {"theirs", "mine"}},
      {"a table the list does not read", [&] { ASSERT_TRUE(db_->UpdateUpgradeManagerConfig(5, 120, 2, 2)); }, false,
       {"theirs", "mine"}},
      {"a sensor's ID, which its tenant row no longer names",
       [&] { Exec("UPDATE Sensor SET rowid = rowid + 1000 WHERE UID = 'theirs'"); }, true, {"mine"}},
      {"a sensor's tenant row removed",
       [&] {
         // The tenant row is found through the current ID of the sensor. After it "mine" still has
         // its record but is listed for no one.
         Exec(
             "DELETE FROM ResourceTenant WHERE ResourceType = 'sensor' AND ResourceID = "
             "(SELECT CAST(ID AS TEXT) FROM Sensor WHERE UID = 'mine')");
       },
       true,
       {}},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    change.make();
    Seen after = readAtOnce();
    if (change.renews)
      EXPECT_NE(after.version, before.version);
    else
      EXPECT_EQ(after.version, before.version);
    EXPECT_EQ(after.uids, change.listed);
    // Each change is measured against the state just before it, not against the start.
    before = std::move(after);
  }

  // A caller whose copy is current gets none.
  int asked = 0;
  // The expression counts the question and answers yes in one go.
  auto kept = db_->ReadSensorsUpdateStatus("t1", [&](int64_t) { return ++asked > 0; });
  ASSERT_TRUE(kept) << kept.error().Message();
  // Asked exactly once, and the list was then left out.
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(kept->list);

  // Without its version row the list is read unversioned every time.
  Exec("DELETE FROM UpdateStatusListVersion");
  // Starts the count anew, so that zero below shows the callback was not reached.
  asked = 0;
  auto unversioned = db_->ReadSensorsUpdateStatus("t1", [&](int64_t) { return ++asked > 0; });
  ASSERT_TRUE(unversioned) << unversioned.error().Message();
  // With no version there is nothing to ask about: the list comes back even though the callback
  // would have called the copy current.
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(unversioned->stamped);
  EXPECT_TRUE(unversioned->list);
}

TEST_F(UpdateQueueTest, ImageStatusDeleteSettingsAndSyncMarker) {
  Sensor("s", 0);
  // The sensor has no update row yet, which shows that this call needs nothing but the sensor
  // itself.
  ASSERT_TRUE(db_->UpdateSensorImageStatus("s", UpdateStatus::Pending, true, std::nullopt));
  EXPECT_TRUE(Dump("s").ends_with(" / 3|1|before")) << Dump("s");
  // Naming a user this time replaces the editor, and the trigger can be switched off as well as
  // on.
  ASSERT_TRUE(db_->UpdateSensorImageStatus("s", UpdateStatus::Idle, false, std::string("op")));
  EXPECT_TRUE(Dump("s").ends_with(" / 0|0|op")) << Dump("s");
  auto ghost = db_->UpdateSensorImageStatus("ghost", UpdateStatus::Idle, false, std::nullopt);
  ASSERT_FALSE(ghost);
  EXPECT_TRUE(ghost.error().Is(domain::ErrNotFound));

  // Added only now, so the delete below has a row to remove while the mirror holds 0.
  Row("s", 7, true);
  ASSERT_TRUE(db_->DeleteSensorUpdateStatusByUID("s"));
  EXPECT_EQ(Statuses("s"), "-/0") << "the mirror stays";
  // Deleting is allowed to find nothing, unlike the write to an unknown sensor above, which gives
  // ErrNotFound.
  EXPECT_TRUE(db_->DeleteSensorUpdateStatusByUID("ghost"));

  auto unset = db_->GetUpgradeManagerConfig();
  ASSERT_FALSE(unset);
  // Callers can recognise settings that were never stored by this error.
  EXPECT_TRUE(unset.error().Is(sql::ErrNoRows));
  ASSERT_TRUE(db_->UpdateUpgradeManagerConfig(5, 120, 2, 2));
  // The second write differs in all four values, so the comparison below shows a full replacement,
  // with the fields in the right order.
  ASSERT_TRUE(db_->UpdateUpgradeManagerConfig(6, 121, 3, 4));
  auto set = db_->GetUpgradeManagerConfig();
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (domain::UpgradeManagerConfig{6, 121, 3, 4}));
  ASSERT_TRUE(db_->DeleteUpgradeManagerConfig());
  auto gone = db_->GetUpgradeManagerConfig();
  ASSERT_FALSE(gone);
  // Deleting brings back the unset state, not a set of defaults.
  EXPECT_TRUE(gone.error().Is(sql::ErrNoRows));

  auto before = db_->GetSensorUpdateSyncStatus();
  ASSERT_FALSE(before);
  // The marker too reports its absence as an error until it is first stored.
  EXPECT_TRUE(before.error().Is(sql::ErrNoRows));
  ASSERT_TRUE(db_->InitSensorUpdateSync("synced"));
  auto after = db_->GetSensorUpdateSyncStatus();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, "synced");
}

}  // namespace
}  // namespace tavrin::sensordb
