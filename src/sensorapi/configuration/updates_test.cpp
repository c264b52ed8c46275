/*
 * Drives SoftwareUpdates over a real store from three sides: a scripted simulated sensor for the
 * progress read, the offered list and the starts; polls built in memory for the digest's check;
 * and fake queues for the link to the upgrade manager. A test stores an update record, sets the
 * reply or poll, makes the call, and then compares the answer with the stored record and the
 * status copied into the sensor record. The fixtures run on a fake clock that starts at T0, so
 * stamps can be compared as text. A poll's begin time, by contrast, comes from the steady clock.
 */
#include "sensorapi/configuration/updates.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "domain/errors.h"
#include "domain/updates.h"
#include "lib/timeapi/testsupport/fakeclock.h"
#include "lib/util/timefmt.h"
#include "sensorapi/configuration/testsupport/sensorlink.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensorapi::configuration {
namespace {

using namespace std::chrono_literals;
using domain::UpdateStatus;
using testing::sensorsim::Reply;
using testsupport::Kind;

// The moment both fixtures' clocks start at. Time-outs are tested by storing starts relative to
// it, such as T0 - 2h, or by moving the clock on, as to T0 + 121min.
const util::TimePoint T0 = *util::ParseRFC3339("2026-03-01T10:00:00Z");
// Records keep their times as RFC 3339 text, so an expected stamp has to go through the same
// formatter before it is compared.
std::string At(util::TimePoint t) { return util::FormatRFC3339(t); }

// A poll of a sensor on "tavrinos" `osVersion` reporting no update under
// way, with the update list `updates`.
fetchData PollOf(std::string updates, std::string osVersion, bool offline = false) {
  fetchData fd;
  // The check demands a good progress reply and fails on a 500. The decoded fd.updating keeps its
  // defaults, which a case overrides when it needs an update under way.
  fd.updatingResp = httpforwarder::HTTPResponse{200, {}, "{}"};
  // Both forms of the list are filled in: the check refuses a poll without the reply, even when
  // the decoded list is there. The text is used twice, so it is not moved here.
  fd.updatesResp = httpforwarder::HTTPResponse{200, {}, updates};
  EXPECT_TRUE(vxjson::Decode(updates, fd.updates));
  fd.cfgData = JSONObject::New();
  // Chooses where updates come from: true makes the check judge by the enabled offline image and
  // report updateViaTavrin. The key is set even when false, because the check rejects an empty
  // configuration.
  fd.cfgData->Set("tavrin.updates.enable", vxjson::JSONValue(offline));
  fd.infData = JSONObject::New();
  fd.infData.Set("os.name", vxjson::JSONValue(std::string("tavrinos")));
  // The version the check compares with image versions, list entries and a record's OriginalOS;
  // without it the check fails.
  fd.infData.Set("os.version", vxjson::JSONValue(std::move(osVersion)));
  return fd;
}

// A queue that records what it was given.
class recordingQueue final : public UpgradeQueue {
 public:
  // Only notes the uid and starts nothing, so a test can tell a queued update from a started one
  // by looking at the sensor's requests.
  util::Status EnqueueUpdate(const std::string& uid) override {
    queued.push_back(uid);
    return util::Ok();
  }
  std::chrono::nanoseconds GetTriggerTimeout() override { return timeout; }
  std::vector<std::string> queued;
  // Equal to the fallback used when no manager is set, so a test that must tell the two apart sets
  // another value, such as 5min.
  std::chrono::nanoseconds timeout = 1h;
};

// The operations over one simulated sensor of each link, on a moved clock.
class UpdatesTest : public testsupport::SensorLinkTest {
 protected:
  void SetUp() override {
    SensorLinkTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // next line would go on to use a driver that may not be there.
    if (HasFatalFailure()) return;
    uid_ = driver_->RemoteIdentity();
    SoftwareUpdates::Options o;
    // Reads connected_ at each call, so a test can disconnect the sensor after the object is
    // built. An unknown uid gets the same empty answer as a disconnected sensor.
    o.connection = [this](std::string_view uid) { return uid == uid_ && connected_ ? props_ : nullptr; };
    o.clock = clock_;
    // Asked at each decision for the same reason: a case switches throttling by setting throttle_
    // alone.
    o.throttle = [this] { return throttle_; };
    updates_ = std::make_unique<SoftwareUpdates>(*db_, *db_, std::move(o));
  }
  void Store(domain::SensorUpdating r) {
    // The record is a by-value copy, so callers can leave the UID empty and store the same
    // variable again with another status.
    r.UID = uid_;
    ASSERT_TRUE(db_->UpdateSensorUpdateStatus(uid_, r));
  }
  domain::SensorUpdating Stored() {
    auto r = db_->GetSensorUpdateStatus(uid_);
    EXPECT_TRUE(r) << r.error().Message();
    // On a failed read the test is already marked as failed; the empty record, whose status is
    // Idle, merely avoids dereferencing an error.
    return r ? *r : domain::SensorUpdating{};
  }
  // The status as the sensor record carries it. Writing the update record copies it there, so
  // comparing this with Stored() shows whether the two have drifted apart.
  UpdateStatus Mirror() { return db_->GetSensorByUID(uid_)->ImageUpdateStatus; }
  // Scripts a single reply, which is served again on later reads: several tests call GetUpdating
  // twice after one Progress and change only the clock or the system information in between.
  void Progress(int status, std::string body) { Script("GET", "/api/updates/updating", {Reply::JSON(status, body)}); }
  // The reply behind the completion test "did the system change". The arguments are spliced into
  // the JSON unescaped, so they must not contain quotes or backslashes.
  void Information(std::string osName, std::string osVersion) {
    Script("GET", "/api/system/status/information",
           {Reply::JSON(200, R"({"os.name":")" + osName + R"(","os.version":")" + osVersion + R"("})")});
  }

  std::string uid_;
  bool connected_ = true;
  bool throttle_ = false;
  std::shared_ptr<timeapi::testsupport::FakeClock> clock_ = std::make_shared<timeapi::testsupport::FakeClock>(T0);
  std::unique_ptr<SoftwareUpdates> updates_;
};

// A software sensor answers the progress and update reads itself (it is
// never updated this way); the starts reach both kinds.
class UpdatesBothLinksTest : public UpdatesTest {};

// The stored status counts as much as the reply. "updating": false turns InDownloading into
// Completed but leaves Available alone, and "updating": true leaves InQueue as it is where Pending
// would move on to a running state.
TEST_P(UpdatesTest, ProgressRepliesMapOntoTheStatusCodes) {
  struct Case {
    const char* name;
    UpdateStatus stored;
    std::string reply;
    UpdateStatus want;
    std::string timestamp;  // the stored record's afterwards
    bool isError = false;
  };
  // Differs from the replies' times and from T0, so the stored stamp shows its source: the reply's
  // own time if it has a real one, this old value if the reply sends the zero time, and the
  // clock's T0 if the reply sends none.
  const std::string old = "2026-02-01T08:00:00Z";
  const std::vector<Case> cases = {
      {"v0 updating while queued", UpdateStatus::InQueue,
       R"({"version":0,"updating":true,"progress":"p","progress_timestamp":"2026-03-01T09:00:00Z"})",
       UpdateStatus::InQueue, "2026-03-01T09:00:00Z"},
      {"v0 updating", UpdateStatus::Pending,
       R"({"version":0,"updating":true,"progress":"p","progress_timestamp":"2026-03-01T09:00:00Z"})",
       UpdateStatus::InProgress, "2026-03-01T09:00:00Z"},
      {"v0 done, zero time keeps the stored one", UpdateStatus::InDownloading,
       R"({"version":0,"updating":false,"progress_timestamp":"0001-01-01T00:00:00Z"})", UpdateStatus::Completed, old},
      {"v0 not updating otherwise", UpdateStatus::Available, R"({"version":0,"updating":false})",
       UpdateStatus::Available, At(T0)},
      {"v2 downloading", UpdateStatus::Pending,
       R"({"version":2,"updating":true,"done_downloading":false,"timestamp":"2026-03-01T09:30:00Z"})",
       UpdateStatus::InDownloading, "2026-03-01T09:30:00Z"},
      {"v2 updating while queued", UpdateStatus::InQueue,
       R"({"version":2,"updating":true,"done_downloading":false,"timestamp":"2026-03-01T09:30:00Z"})",
       UpdateStatus::InQueue, "2026-03-01T09:30:00Z"},
      {"v2 installing", UpdateStatus::InDownloading,
       R"({"version":2,"updating":true,"done_downloading":true,"timestamp":"2026-03-01T09:30:00Z"})",
       UpdateStatus::InProgress, "2026-03-01T09:30:00Z"},
      {"v2 ended with error, no time", UpdateStatus::InProgress,
       R"({"version":2,"updating":false,"error":true,"error_message":"disk full"})", UpdateStatus::Failed, At(T0),
       true},
      {"v2 ended well", UpdateStatus::InDownloading,
       R"({"version":2,"updating":false,"timestamp":"2026-03-01T09:45:00Z"})", UpdateStatus::Completed,
       "2026-03-01T09:45:00Z"},
      {"v2 not updating otherwise", UpdateStatus::Available,
       R"({"version":2,"updating":false,"timestamp":"2026-03-01T09:45:00Z"})", UpdateStatus::Available,
       "2026-03-01T09:45:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // OriginalOS stays empty here and the completions are accepted as they are. With it filled in,
    // the system version also decides, as the tests on completion below show.
    domain::SensorUpdating r;
    r.UpdateStatus = c.stored;
    r.Timestamp = old;
    Store(r);
    Progress(200, c.reply);
    auto got = updates_->GetUpdating(nullptr, uid_);
    ASSERT_FALSE(got.err) << got.err->Message();
    EXPECT_TRUE(got.connected);
    EXPECT_EQ(got.record.UpdateStatus, c.want);
    EXPECT_EQ(got.record.IsError, c.isError);
    // The answer and the store are checked separately, since a correct mapping could still be
    // returned without being written.
    const auto stored = Stored();
    EXPECT_EQ(stored.UpdateStatus, c.want);
    EXPECT_EQ(stored.Timestamp, c.timestamp);
    EXPECT_EQ(Mirror(), c.want) << "the sensor record follows";
  }
}

TEST_P(UpdatesTest, ProgressReadFailuresStoreNothing) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    int64_t version;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown layout", 200, R"({"version":1,"updating":false})", 1, "GetUpdating: version not supported: 1"},
      // Read as a progress report, the error body would say "not
      // updating" and complete the running update.
      {"error reply", 500, R"({"title":"broken"})", 0, "GetUpdating failed to get updating response"},
      {"not JSON", 200, "[", 0, "GetUpdating failed to unmarshal updatingResp.Header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    domain::SensorUpdating r;
    // A running update is the state with the most to lose: a misread "not updating" would complete
    // it, while an idle record would hide the mistake.
    r.UpdateStatus = UpdateStatus::InProgress;
    Store(r);
    Progress(c.status, c.body);
    auto got = updates_->GetUpdating(nullptr, uid_);
    ASSERT_TRUE(got.err);
    EXPECT_NE(got.err->Message().find(c.error), std::string::npos) << got.err->Message();
    EXPECT_TRUE(got.connected);
    // The version is reported as soon as the reply could be decoded, so the unsupported layout
    // yields its 1. The error reply and the broken JSON leave it at 0.
    EXPECT_EQ(got.version, c.version);
    EXPECT_EQ(got.record.UpdateStatus, UpdateStatus::Idle) << "an empty record";
    EXPECT_EQ(Stored().UpdateStatus, UpdateStatus::InProgress);
  }
}

TEST_P(UpdatesTest, UnchangedReplyWritesNothing) {
  domain::SensorUpdating r;
  r.UpdateStatus = UpdateStatus::InDownloading;
  r.Timestamp = "2026-03-01T09:30:00Z";
  // Status, timestamp and this flag all have to match what the reply maps to; a difference in one
  // of them would count as a change and cause a write.
  r.Updating = true;
  Store(r);
  // A write would copy the status into the sensor record again.
  db_->Exec("UPDATE Sensor SET ImageUpdateStatus=1 WHERE UID=?", {uid_});
  Progress(200, R"({"version":2,"updating":true,"done_downloading":false,"timestamp":"2026-03-01T09:30:00Z"})");
  auto got = updates_->GetUpdating(nullptr, uid_);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.record.UpdateStatus, UpdateStatus::InDownloading);
  // The 1 put into the sensor record by hand reads back as Unavailable. Had GetUpdating written
  // the record, the copy would be InDownloading again.
  EXPECT_EQ(Mirror(), UpdateStatus::Unavailable);
}

TEST_P(UpdatesTest, CompletionThatLeftTheSystemAsItWasIsAFailure) {
  domain::SensorUpdating r;
  r.UpdateStatus = UpdateStatus::InProgress;
  // Written as name, colon, version. The information reply below gives "tavrinos" and "5.0", which
  // form the same text, so the reported completion is turned into a failure.
  r.OriginalOS = "tavrinos:5.0";
  Store(r);
  Information("tavrinos", "5.0");
  Progress(200, R"({"version":2,"updating":false,"timestamp":"2026-03-01T09:45:00Z"})");
  auto got = updates_->GetUpdating(nullptr, uid_);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.record.UpdateStatus, UpdateStatus::Failed);
  EXPECT_EQ(got.record.ErrorMessage, "The OS version remains unchanged after the update.");
  EXPECT_TRUE(got.record.IsError) << "so the reconciliation keeps and counts it";
  EXPECT_EQ(Stored().UpdateStatus, UpdateStatus::Failed);
  EXPECT_EQ(db_->GetSensorByUID(uid_)->Information.AsString("os.version"), "5.0") << "information refreshed";
  // The connection record's fields are read under its lock. The lock must be released before the
  // next GetUpdating on this thread, because that call refreshes the same information.
  std::shared_lock lock(props_->Lock);
  EXPECT_EQ(props_->Information.AsString("os.version"), "5.0");

  // The same completion after the system changed stays completed.
  lock.unlock();
  // The first call left the record Failed, so it is put back to running. OriginalOS is still
  // "tavrinos:5.0", which now differs from the "tavrinos:6.0.1" the sensor is about to report.
  r.UpdateStatus = UpdateStatus::InProgress;
  Store(r);
  Information("tavrinos", "6.0.1");
  auto again = updates_->GetUpdating(nullptr, uid_);
  EXPECT_EQ(again.record.UpdateStatus, UpdateStatus::Completed);
  EXPECT_FALSE(again.record.IsError);
}

// The information read fails while the stored one is from before the
// update: judged by it, the update would fail as "unchanged".
TEST_P(UpdatesTest, CompletionWaitsForTheSystemInformation) {
  domain::SensorUpdating r;
  r.UpdateStatus = UpdateStatus::InProgress;
  r.OriginalOS = "tavrinos:5.0";
  Store(r);
  db_->Exec(R"(UPDATE Sensor SET Information='{"os.name":"tavrinos","os.version":"5.0"}' WHERE UID=?)", {uid_});
  // With this read failing, the only version at hand is the stored 5.0, which equals OriginalOS
  // and says nothing about the system after the update.
  Script("GET", "/api/system/status/information", {Reply::JSON(503, R"({"title":"rebooting"})")});
  Progress(200, R"({"version":2,"updating":false,"timestamp":"2026-03-01T09:45:00Z"})");
  auto early = updates_->GetUpdating(nullptr, uid_);
  ASSERT_FALSE(early.err);
  // The completion is put off rather than decided: the record stays running and carries no error,
  // so a later read can still settle it.
  EXPECT_EQ(early.record.UpdateStatus, UpdateStatus::InProgress);
  EXPECT_FALSE(early.record.IsError) << early.record.ErrorMessage;
  EXPECT_EQ(Stored().UpdateStatus, UpdateStatus::InProgress);

  Information("tavrinos", "6.0.1");
  // The progress reply is the same as before; only the information read now succeeds. 6.0.1
  // against the original 5.0 completes the update, so nothing was lost by waiting.
  auto later = updates_->GetUpdating(nullptr, uid_);
  ASSERT_FALSE(later.err);
  EXPECT_EQ(later.record.UpdateStatus, UpdateStatus::Completed);
  EXPECT_EQ(Stored().UpdateStatus, UpdateStatus::Completed);
}

// A poll reads the update list first and is judged at the end of its
// digest; a progress read that completed the update in between is newer.
TEST_P(UpdatesTest, PollOlderThanTheCompletionLeavesItCompleted) {
  auto poll = [](std::string updates, std::string osVersion) {
    fetchData fd = PollOf(std::move(updates), std::move(osVersion));
    // Taken when the poll is made, so the order of the statements in this test is the order the
    // check sees between a poll and the progress read's write.
    fd.begun = std::chrono::steady_clock::now();
    return fd;
  };
  auto check = [&](const fetchData& fd) {
    sensorWork w;
    auto st = updates_->checkSoftwareUpdates(*props_, fd, w);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_FALSE(w.triggerSoftwareUpdate);
  };
  domain::SensorUpdating r;
  r.UpdateStatus = UpdateStatus::InProgress;
  // No system name before the colon: this is the form the check stores for updates the sensor
  // offers by itself.
  r.OriginalOS = ":5.0";
  Store(r);
  db_->Exec("UPDATE Sensor SET ImageUpdateStatus=4 WHERE UID=?", {uid_});

  // Begun while the sensor still offered the update it was installing.
  const auto before = poll(R"([{"version":"6.0.1","pending":true}])", "5.0");
  Information("tavrinos", "6.0.1");
  Progress(200, R"({"version":2,"updating":false,"timestamp":"2026-03-01T09:45:00Z"})");
  // This call writes the record and notes the time of the write, which falls after the begin time
  // of `before`.
  ASSERT_EQ(updates_->GetUpdating(nullptr, uid_).record.UpdateStatus, UpdateStatus::Completed);
  // The old list still offers 6.0.1 as pending and would make the sensor Available again. Because
  // the poll began before the write, the check returns success and changes neither record.
  check(before);
  EXPECT_EQ(Stored().UpdateStatus, UpdateStatus::Completed);
  EXPECT_EQ(Mirror(), UpdateStatus::Completed);

  // Polls begun afterwards are judged: nothing new keeps it completed, a
  // newer update offered makes it available.
  check(poll("[]", "6.0.1"));
  EXPECT_EQ(Stored().UpdateStatus, UpdateStatus::Completed);
  // Completed gives way only when something new is on offer: the empty list before this left it
  // alone, while a pending 6.1.2 on a sensor now running 6.0.1 replaces it.
  check(poll(R"([{"version":"6.1.2","pending":true}])", "6.0.1"));
  EXPECT_EQ(Stored().UpdateStatus, UpdateStatus::Available);
  EXPECT_EQ(Mirror(), UpdateStatus::Available);
  EXPECT_EQ(db_->GetSensorByUID(uid_)->ImageUpdateVersion, "6.1.2");
}

TEST_P(UpdatesTest, FirstLayoutOfflineUpdateWaitsForItsTargetUntilTheDownloadTimeout) {
  // The 120 is the time-out in minutes that this test straddles: 60 minutes after the start is
  // within it, 121 is past it.
  ASSERT_TRUE(db_->UpdateUpgradeManagerConfig(5, 120, 2, 2));
  domain::SensorUpdating r;
  r.UpdateStatus = UpdateStatus::InProgress;
  r.IsOfflineUpdate = true;
  // The sensor reports 5.0 below, so the target is not reached and "not updating" alone is not
  // accepted as completion.
  r.TargetVersion = "6.0.1";
  // The time-out counts from this stamp and not from the last read. The clock can therefore be
  // moved between the two calls without storing the record again.
  r.UpdateStartAt = At(T0);
  Store(r);
  Information("tavrinos", "5.0");
  // In this layout the reply cannot say that an update ended with an error. For a running record
  // it would map to Completed, which the comparison with the target version then overrules.
  Progress(200, R"({"version":0,"updating":false,"progress_timestamp":")" + At(T0) + R"("})");

  clock_->Set(T0 + 60min);
  auto early = updates_->GetUpdating(nullptr, uid_);
  ASSERT_FALSE(early.err);
  EXPECT_EQ(early.record.UpdateStatus, UpdateStatus::InProgress) << "completed turned back while under 120 minutes";

  clock_->Set(T0 + 121min);
  auto late = updates_->GetUpdating(nullptr, uid_);
  ASSERT_FALSE(late.err);
  EXPECT_EQ(late.record.UpdateStatus, UpdateStatus::Failed);
  EXPECT_TRUE(late.record.IsError);
  EXPECT_EQ(late.record.ErrorMessage, "Timeout: Unable to complete update in time");
  EXPECT_EQ(Stored().UpdateStatus, UpdateStatus::Failed);
}

TEST_P(UpdatesBothLinksTest, SensorNotConnected) {
  domain::SensorUpdating r;
  r.UpdateStatus = UpdateStatus::InProgress;
  Store(r);
  connected_ = false;
  auto got = updates_->GetUpdating(nullptr, uid_);
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err->Is(domain::ErrNotFound));
  // This flag separates the two kinds of failure: false here, where no driver was found, but true
  // in the failed reads above, where a driver was found and its reply was unusable.
  EXPECT_FALSE(got.connected);
  EXPECT_EQ(got.record.UpdateStatus, UpdateStatus::Idle);
  auto list = updates_->GetUpdates(nullptr, uid_);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Is(domain::ErrNotFound));
}

TEST_P(UpdatesTest, OfferedUpdatesKeepPendingOnesOnlyWhileAvailable) {
  Script("GET", "/api/updates",
         {Reply::JSON(200,
                      R"([{"id":"a","version":"6.0.1","pending":true},{"id":"b","version":"5.1","pending":false}])")});
  struct Case {
    UpdateStatus status;
    std::vector<std::string> ids;
  };
  for (const auto& c : std::vector<Case>{{UpdateStatus::Available, {"a", "b"}}, {UpdateStatus::Idle, {"b"}}}) {
    // Only the sensor record is changed, so the filter must take the status from there and not
    // from the update record.
    db_->Exec("UPDATE Sensor SET ImageUpdateStatus=? WHERE UID=?", {static_cast<int64_t>(c.status), uid_});
    // Drops the earlier requests so that seen.back() below belongs to this pass.
    api_->ClearRequests();
    auto list = updates_->GetUpdates(nullptr, uid_);
    ASSERT_TRUE(list) << list.error().Message();
    std::vector<std::string> ids;
    for (const auto& u : *list) ids.push_back(u.ID);
    EXPECT_EQ(ids, c.ids);
    auto seen = Requests();
    ASSERT_FALSE(seen.empty());
    // The query is the same for both statuses, so the pending entry "a" is dropped from the reply
    // afterwards and not left out by the sensor.
    EXPECT_EQ(seen.back().query, "include-applied=1");
  }
  Script("GET", "/api/updates", {Reply::JSON(503, "{}")});
  auto down = updates_->GetUpdates(nullptr, uid_);
  ASSERT_FALSE(down);
  // A 503 from the sensor comes back as this error of the domain, so callers need not look at HTTP
  // codes.
  EXPECT_TRUE(down.error().Is(domain::ErrSensorTemporarilyUnavailable));
}

TEST_P(UpdatesBothLinksTest, TriggerPostsTheApplyAndRecordsItsAnswer) {
  recordingQueue q;
  // Even a direct start, which puts nothing in the queue, is refused while no manager is set.
  EXPECT_EQ(updates_->TriggerSoftwareUpdate(uid_, true).error().Message(), "update manager is not set");
  updates_->SetUpdateManager(&q);
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // empty: success
    UpdateStatus after;
    bool trigger;  // the sensor record's trigger flag afterwards
  };
  // Three endings: an accepted start moves to Triggering, and a refusal by the sensor falls back
  // to Idle, both clearing the trigger flag. An error reply decides nothing, so the record stays
  // Pending and the flag stays set.
  const std::vector<Case> cases = {
      {"accepted", Reply::JSON(200, R"({"success":true,"message":"ok"})"), "", UpdateStatus::Triggering, false},
      {"refused", Reply::JSON(200, R"({"success":false,"message":"busy"})"),
       "failed to trigger software update: triggerSoftwareUpdate failed: status=200 response={Message:busy "
       "Success:false}",
       UpdateStatus::Idle, false},
      {"error reply", Reply::JSON(500, R"({"title":"Internal","description":"boom"})"),
       "failed to trigger software update: triggerSoftwareUpdate failed: status=500 response=Internal - boom",
       UpdateStatus::Pending, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    domain::SensorUpdating r;
    r.UpdateStatus = UpdateStatus::Available;
    Store(r);
    // Sets the trigger flag, makes "operator" the last editor and moves the stored status from
    // Available to Pending. That is why Pending is the untouched state in the error case.
    ASSERT_TRUE(db_->SetImageUpdateTriggers("operator", {uid_}, domain::TriggerUpdateRequested));
    Script("POST", "/api/updates/actions/apply", {c.reply});
    api_->ClearRequests();
    auto st = updates_->TriggerSoftwareUpdate(uid_, true);
    if (c.error.empty())
      EXPECT_TRUE(st) << st.error().Message();
    else
      EXPECT_EQ(st ? "" : st.error().Message(), c.error);
    auto seen = Requests();
    // Exactly one request: neither a refusal nor an error reply is answered by posting again.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].query, "respect-policy=1");
    EXPECT_EQ(Stored().UpdateStatus, c.after);
    auto sensor = db_->GetSensorByUID(uid_);
    EXPECT_EQ(sensor->ImageUpdateTrigger, c.trigger);
    if (c.error.empty()) {
      EXPECT_FALSE(Stored().UpdateStartAt.empty());
      EXPECT_EQ(sensor->UpdatedBy, "UpgradeManager") << "the start acts as itself, not as the operator";
    }
  }
}

TEST_P(UpdatesBothLinksTest, ApplyQueuesOfflineUpdatesOnlyWhileThrottled) {
  recordingQueue q;
  updates_->SetUpdateManager(&q);
  Script("POST", "/api/updates/actions/apply", {Reply::JSON(200, R"({"success":true})")});
  struct Case {
    bool via, throttle;
    bool queued;
  };
  // Queuing takes both conditions, an update from this server and throttling switched on. With
  // either one missing the start goes straight to the sensor.
  for (const auto& c : std::vector<Case>{{true, true, true}, {true, false, false}, {false, true, false}}) {
    SCOPED_TRACE(::testing::Message() << "via " << c.via << " throttle " << c.throttle);
    domain::SensorUpdating r;
    r.UpdateStatus = UpdateStatus::Pending;
    Store(r);
    q.queued.clear();
    api_->ClearRequests();
    throttle_ = c.throttle;
    ASSERT_TRUE(updates_->applySoftwareUpdate(nullptr, uid_, *props_, c.via));
    EXPECT_EQ(q.queued.size(), c.queued ? 1u : 0u);
    auto seen = Requests();
    if (c.queued) {
      // A queued update must not reach the sensor in this call; otherwise it would bypass the
      // throttle it was queued for.
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].query, "") << "the cycle's start ignores the sensor's policy";
    }
  }
}

TEST_P(UpdatesBothLinksTest, UpgradeManagerLinkDefaults) {
  EXPECT_EQ(updates_->GetTriggerTimeout(), std::chrono::nanoseconds(1h));
  EXPECT_EQ(updates_->EnqueueSensorUpdate(uid_).error().Message(), "update manager is not set");
  updates_->SetUpdateManager(nullptr);
  EXPECT_EQ(updates_->GetTriggerTimeout(), std::chrono::nanoseconds(1h));
  recordingQueue q;
  // Unlike the one-hour fallback, so the answers below show that the manager was asked.
  q.timeout = 5min;
  updates_->SetUpdateManager(&q);
  updates_->SetUpdateManager(nullptr);  // leaves it as it was
  EXPECT_EQ(updates_->GetTriggerTimeout(), std::chrono::nanoseconds(5min));
  EXPECT_TRUE(updates_->EnqueueSensorUpdate(uid_));
  EXPECT_EQ(q.queued, std::vector<std::string>{uid_});
}

// A queue whose enqueue waits until the test lets it return.
class heldQueue final : public UpgradeQueue {
 public:
  util::Status EnqueueUpdate(const std::string&) override {
    // A promise can be set only once, so one heldQueue serves a single enqueue.
    entered.set_value();
    release.wait();
    return util::Ok();
  }
  std::chrono::nanoseconds GetTriggerTimeout() override { return 1min; }
  std::promise<void> entered;
  std::promise<void> let_go;
  // Built from let_go, which must therefore stay declared above it: members are initialised in the
  // order of their declaration.
  std::shared_future<void> release = let_go.get_future().share();
};

// The manager's stop unsets it: only the one set is forgotten, and only
// once the calls into it under way have returned; afterwards every use
// answers as with no manager.
TEST(UpgradeManagerUnset, ForgetsOnlyThatManagerAfterItsCalls) {
  testing::TempDir dir;
  auto db = sensordb::testsupport::OpenFreshStore(dir, sensordb::testsupport::StoreConfig(dir),
                                                  sensordb::testsupport::StoreOptions());
  ASSERT_NE(db, nullptr);
  SoftwareUpdates::Options o;
  o.connection = [](std::string_view) { return nullptr; };
  o.throttle = [] { return true; };
  SoftwareUpdates updates(*db, *db, std::move(o));

  recordingQueue set, other;
  set.timeout = 5min;
  updates.SetUpdateManager(&set);
  // Another manager's stop must not cut off the current one: the enqueue and the 5-minute time-out
  // below still come from `set`.
  updates.UnsetUpdateManager(&other);
  EXPECT_TRUE(updates.EnqueueSensorUpdate("u1"));
  EXPECT_EQ(set.queued, std::vector<std::string>{"u1"});
  EXPECT_EQ(updates.GetTriggerTimeout(), std::chrono::nanoseconds(5min));

  updates.UnsetUpdateManager(&set);
  EXPECT_EQ(updates.EnqueueSensorUpdate("u2").error().Message(), "update manager is not set");
  // No sensor is connected here either, yet the answer names the manager, so its absence is
  // reported ahead of the missing connection.
  EXPECT_EQ(updates.TriggerSoftwareUpdate("u2", false).error().Message(), "update manager is not set");
  EXPECT_EQ(updates.GetTriggerTimeout(), std::chrono::nanoseconds(1h));
  EXPECT_EQ(set.queued, std::vector<std::string>{"u1"});

  heldQueue held;
  updates.SetUpdateManager(&held);
  std::thread caller([&] { EXPECT_TRUE(updates.EnqueueSensorUpdate("u3")); });
  // Waits until the call is inside the manager. Without this the unset could run first, and the
  // enqueue would be refused instead of held.
  held.entered.get_future().wait();
  std::atomic<bool> unset{false};
  std::thread stopper([&] {
    updates.UnsetUpdateManager(&held);
    unset = true;
  });
  // A chance for an unset that does not wait to return.
  std::this_thread::sleep_for(100ms);
  // Timing can only make this check miss an unset that does not wait; an unset that waits passes
  // however slowly the threads run, because the enqueue is still held.
  EXPECT_FALSE(unset) << "the unset returned while a call into the manager was under way";
  // Lets the enqueue return, which is what the unset waits for. Joining the stopper before this
  // line would block for good.
  held.let_go.set_value();
  caller.join();
  stopper.join();
  EXPECT_TRUE(unset);
  EXPECT_EQ(updates.EnqueueSensorUpdate("u4").error().Message(), "update manager is not set");
  db->StopBackgroundTasks();
}

// The digest's check over a real store and poll data made in memory.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = sensordb::testsupport::OpenFreshStore(dir_, sensordb::testsupport::StoreConfig(dir_),
                                                sensordb::testsupport::StoreOptions());
    ASSERT_NE(db_, nullptr);
    // The check works on stored rows, so a minimal sensor is inserted directly. The tenant row
    // that follows refers to it by its ID as text, not by its UID.
    db_->Exec("INSERT INTO Sensor (ID, UID) VALUES (1, 'u1')");
    db_->Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('sensor', '1', 't1')");
    // The uid under which the check finds both the sensor record and the update record.
    c_.RemoteIdentity = "u1";
    SoftwareUpdates::Options o;
    // The check is handed the connection record as an argument, so the lookup can stay empty.
    o.connection = [](std::string_view) { return nullptr; };
    o.clock = clock_;
    o.throttle = [] { return false; };
    updates_ = std::make_unique<SoftwareUpdates>(*db_, *db_, std::move(o));
    // The trigger time-out is read through the manager, which lets the cases set it on queue_.
    updates_->SetUpdateManager(&queue_);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there may be no store.
    if (db_) db_->StopBackgroundTasks();
  }
  // A poll of a sensor on "tavrinos" 5.0 reporting no update under way.
  fetchData Poll(std::string updates = "[]", bool offline = false) { return PollOf(std::move(updates), "5.0", offline); }
  void Image(std::string osName, std::string version, std::vector<std::string> supported) {
    domain::ImageMetadata m;
    // One fixed name for all images, so a test that needs a second image deletes the first row
    // beforehand.
    m.Name = "img.iso";
    m.OSName = std::move(osName);
    m.OSVersion = std::move(version);
    m.SupportedVersions = std::move(supported);
    ASSERT_TRUE(db_->CreateOfflineImage(m));
    ASSERT_TRUE(db_->EnableOfflineImage(m.Name));
  }
  void Record(UpdateStatus s, std::string originalOS = "", std::string startAt = "") {
    domain::SensorUpdating r;
    r.UID = "u1";
    r.UpdateStatus = s;
    r.OriginalOS = std::move(originalOS);
    r.UpdateStartAt = std::move(startAt);
    ASSERT_TRUE(db_->UpdateSensorUpdateStatus("u1", r));
  }
  struct Outcome {
    UpdateStatus status;
    std::string version;
    bool trigger, via;
  };
  Outcome Check(const fetchData& fd) {
    sensorWork w;
    auto st = updates_->checkSoftwareUpdates(c_, fd, w);
    EXPECT_TRUE(st) << st.error().Message();
    auto s = db_->GetSensorByUID("u1");
    // Checked on each use of this helper, so a decision that updates only one of the two records
    // fails in the case where it happens.
    EXPECT_EQ(db_->GetSensorUpdateStatus("u1")->UpdateStatus, s->ImageUpdateStatus) << "both records agree";
    return {s->ImageUpdateStatus, s->ImageUpdateVersion, w.triggerSoftwareUpdate, w.updateViaTavrin};
  }

  // The order matters on destruction, which runs from the last member to the first: updates_ goes
  // before the queue and the store it refers to, and the store before its directory.
  testing::TempDir dir_;
  std::unique_ptr<sensordb::SensorDB> db_;
  ConnectionProperties c_;
  recordingQueue queue_;
  std::shared_ptr<timeapi::testsupport::FakeClock> clock_ = std::make_shared<timeapi::testsupport::FakeClock>(T0);
  std::unique_ptr<SoftwareUpdates> updates_;
};

TEST_F(CheckTest, OnlineDecisions) {
  struct Case {
    const char* name;
    std::string updates;
    bool selfUpdateOff;  // "updates.auto_update_self" false
    UpdateStatus status;
    std::string version;
  };
  // The sensor runs 5.0. An entry for 5.0 that is not pending cancels the offered 6.0.1, while one
  // for 5.5 does not. Among plain pending entries the later wins, giving 6.1.2, unless an
  // auto-update entry for 6.0.1 came first and self-updates are on.
  const std::vector<Case> cases = {
      {"no entry", "[]", false, UpdateStatus::Idle, ""},
      {"a pending entry, then the running version",
       R"([{"version":"6.0.1","pending":true},{"version":"5.0","pending":false}])", false, UpdateStatus::Idle, ""},
      {"an auto-update entry wins over later plain ones",
       R"([{"version":"6.0.1","pending":true,"auto-update":true},{"version":"6.1.2","pending":true}])", false,
       UpdateStatus::Pending, "6.0.1"},
      {"the sensor does not update itself",
       R"([{"version":"6.0.1","pending":true,"auto-update":true},{"version":"6.1.2","pending":true}])", true,
       UpdateStatus::Available, "6.1.2"},
      {"applied entries change nothing", R"([{"version":"6.0.1","pending":true},{"version":"5.5","pending":false}])",
       false, UpdateStatus::Available, "6.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record(UpdateStatus::Idle);
    auto fd = Poll(c.updates);
    // The other cases leave the key out, and there an auto-update entry still leads to Pending: a
    // missing setting counts as on.
    if (c.selfUpdateOff) fd.cfgData->Set("updates.auto_update_self", vxjson::JSONValue(false));
    auto got = Check(fd);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.version, c.version);
    EXPECT_FALSE(got.via);
    if (c.status == UpdateStatus::Available || c.status == UpdateStatus::Pending) {
      EXPECT_EQ(db_->GetSensorUpdateStatus("u1")->OriginalOS, ":5.0") << "no system name online";
    }
  }
}

TEST_F(CheckTest, OfflineDecisions) {
  struct Case {
    const char* name;
    // Operating system name, version and the versions the image can update, in the order Image()
    // takes them; none means that no image is enabled.
    std::optional<std::tuple<std::string, std::string, std::vector<std::string>>> image;
    bool automatic, trigger;
    Outcome want;
  };
  const std::vector<std::string> from5 = {"4.0", "5.0"};
  // `via` is true even where nothing is due, since it reflects the configured source. `trigger`
  // needs a supported version plus either the automatic setting or an operator's request; with
  // neither, 6.0.1 is only Available.
  const std::vector<Case> cases = {
      {"no enabled image", std::nullopt, false, false, {UpdateStatus::Idle, "", false, true}},
      {"another system",
       std::tuple{"othros", "6.0.1", from5},
       false,
       false,
       {UpdateStatus::Unavailable, "", false, true}},
      {"already on it", std::tuple{"tavrinos", "5.0", from5}, false, false, {UpdateStatus::Idle, "", false, true}},
      {"supported, automatic",
       std::tuple{"tavrinos", "6.0.1", from5},
       true,
       false,
       {UpdateStatus::Pending, "6.0.1", true, true}},
      {"supported, asked for",
       std::tuple{"tavrinos", "6.0.1", from5},
       false,
       true,
       {UpdateStatus::Pending, "6.0.1", true, true}},
      {"supported, waiting",
       std::tuple{"tavrinos", "6.0.1", from5},
       false,
       false,
       {UpdateStatus::Available, "6.0.1", false, true}},
      {"not supported",
       std::tuple{"tavrinos", "6.0.1", std::vector<std::string>{"4.0"}},
       false,
       false,
       {UpdateStatus::Unavailable, "", false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("DELETE FROM OfflineImage");
    if (c.image) Image(std::get<0>(*c.image), std::get<1>(*c.image), std::get<2>(*c.image));
    Record(UpdateStatus::Available);
    // Clears what the previous case left in the sensor row. A trigger flag still set would turn
    // "supported, waiting" into Pending.
    db_->Exec(
        "UPDATE Sensor SET UpdatesAuto=?, ImageUpdateStatus=2, ImageUpdateTrigger=0, ImageUpdateVersion='' WHERE "
        "UID='u1'",
        {static_cast<int64_t>(c.automatic)});
    if (c.trigger) {
      ASSERT_TRUE(db_->SetImageUpdateTriggers("operator", {"u1"}, domain::TriggerUpdateRequested));
    }
    // The trigger moved the record to pending; the decision starts again from available.
    Record(UpdateStatus::Available);
    // The list is empty in each case, so an offered 6.0.1 can only come from the image.
    auto got = Check(Poll("[]", true));
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.version, c.want.version);
    EXPECT_EQ(got.trigger, c.want.trigger);
    EXPECT_EQ(got.via, c.want.via);
    if (c.want.status == UpdateStatus::Pending || c.want.status == UpdateStatus::Available) {
      EXPECT_EQ(db_->GetSensorUpdateStatus("u1")->OriginalOS, "tavrinos:5.0");
    }
  }
}

TEST_F(CheckTest, MissingPollDataFailsTheCheck) {
  struct Case {
    const char* name;
    // Damages one part of a poll that is otherwise complete, so the message shows which
    // requirement was missed.
    std::function<void(fetchData&)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"progress read failed", [](fetchData& fd) { fd.updatingErr = util::Error("gone"); },
       "checkSoftwareUpdates requires current sensor updating status"},
      {"progress error reply", [](fetchData& fd) { fd.updatingResp->StatusCode = 500; },
       "checkSoftwareUpdates requires current sensor updating status"},
      {"no configuration", [](fetchData& fd) { fd.cfgData = JSONObject::New(); },
       "checkSoftwareUpdates requires current sensor config"},
      {"no system version", [](fetchData& fd) { fd.infData = JSONObject::New(); },
       "checkSoftwareUpdates requires current sensor os.version"},
      {"no update list", [](fetchData& fd) { fd.updatesResp.reset(); },
       "checkSoftwareUpdates requires current sensor pending updates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record(UpdateStatus::Pending);
    db_->Exec("UPDATE Sensor SET ImageUpdateStatus=3 WHERE UID='u1'");
    auto fd = Poll();
    c.spoil(fd);
    sensorWork w;
    w.triggerSoftwareUpdate = w.updateViaTavrin = false;
    // Called directly because Check() expects success. The work flags must stay false, or the
    // digest could start an update after a failed check.
    auto st = updates_->checkSoftwareUpdates(c_, fd, w);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_FALSE(w.triggerSoftwareUpdate);
    EXPECT_FALSE(w.updateViaTavrin);
    const bool progressMissing = c.error == "checkSoftwareUpdates requires current sensor updating status";
    // Without the progress reply a Pending sensor drops to Unavailable. With progress known but
    // the configuration, version or list missing, it keeps Pending for a later poll to judge.
    EXPECT_EQ(db_->GetSensorByUID("u1")->ImageUpdateStatus,
              progressMissing ? UpdateStatus::Unavailable : UpdateStatus::Pending)
        << "only a missing progress reply demotes a pending sensor";
  }
}

TEST_F(CheckTest, StoredStatesAgainstTheDecision) {
  const std::string available = R"([{"version":"6.0.1","pending":true}])";
  struct Case {
    const char* name;
    UpdateStatus stored;
    std::string originalOS, startAt, updates;
    // Zero switches the limit off. A start 2h ago against 1h becomes Failed, while one 48h ago
    // against 0 stays Triggering.
    std::chrono::nanoseconds timeout;
    bool updating = false;
    // The version of the progress reply. Layout 2 tells downloading from installing, so an update
    // under way becomes InDownloading; layout 0 cannot, and gives InProgress.
    int64_t layout = 0;
    Outcome want;
    std::string error = "";
  };
  // A stored failure is tied to the system it happened on: ":5.0" matches the running version and
  // keeps Failed despite the offered 6.0.1, while ":4.0" no longer matches and lets the offer
  // through.
  const std::vector<Case> cases = {
      {"a failure on the same system stays",
       UpdateStatus::Failed,
       ":5.0",
       "",
       available,
       1h,
       false,
       0,
       {UpdateStatus::Failed, "", false, false}},
      {"a failure is cleared once the system changed",
       UpdateStatus::Failed,
       ":4.0",
       "",
       available,
       1h,
       false,
       0,
       {UpdateStatus::Available, "6.0.1", false, false}},
      {"a trigger that never started times out",
       UpdateStatus::Triggering,
       "",
       At(T0 - 2h),
       "[]",
       1h,
       false,
       0,
       {UpdateStatus::Failed, "", false, false},
       "Update was triggered, but did not start within the expected time."},
      {"a trigger without a start is stamped and kept",
       UpdateStatus::Triggering,
       "",
       "",
       "[]",
       1h,
       false,
       0,
       {UpdateStatus::Triggering, "", false, false}},
      {"no time-out never fails a trigger",
       UpdateStatus::Triggering,
       "",
       At(T0 - 48h),
       "[]",
       0ns,
       false,
       0,
       {UpdateStatus::Triggering, "", false, false}},
      {"a completed update and a new one",
       UpdateStatus::Completed,
       "",
       "",
       available,
       1h,
       false,
       0,
       {UpdateStatus::Available, "6.0.1", false, false}},
      {"a completed update and nothing new",
       UpdateStatus::Completed,
       "",
       "",
       "[]",
       1h,
       false,
       0,
       {UpdateStatus::Completed, "", false, false}},
      {"updating, downloading",
       UpdateStatus::Triggering,
       "",
       At(T0),
       "[]",
       1h,
       true,
       2,
       {UpdateStatus::InDownloading, "", false, false}},
      {"updating, first layout",
       UpdateStatus::Pending,
       "",
       "",
       "[]",
       1h,
       true,
       0,
       {UpdateStatus::InProgress, "", false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queue_.timeout = c.timeout;
    Record(c.stored, c.originalOS, c.startAt);
    db_->Exec("UPDATE Sensor SET ImageUpdateStatus=? WHERE UID='u1'", {static_cast<int64_t>(c.stored)});
    auto fd = Poll(c.updates);
    fd.updating.Updating = c.updating;
    fd.updating.Version = c.layout;
    auto got = Check(fd);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.version, c.want.version);
    auto rec = db_->GetSensorUpdateStatus("u1");
    EXPECT_EQ(rec->ErrorMessage, c.error);
    if (c.stored == UpdateStatus::Triggering) {
      // A trigger stored without a start gets one from the check. Without that stamp its time-out
      // would have nothing to count from.
      EXPECT_FALSE(rec->UpdateStartAt.empty());
    }
    if (c.updating) {
      // The poll gives no time for its progress, so the check has to supply one.
      EXPECT_FALSE(rec->Timestamp.empty()) << "an update under way gets a time";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ApplianceLink, UpdatesTest, ::testing::Values(Kind::Appliance), testsupport::KindName);
// Runs only the tests declared for UpdatesBothLinksTest, once per link. Deriving from UpdatesTest
// shares the fixture, not that suite's tests.
INSTANTIATE_TEST_SUITE_P(BothLinks, UpdatesBothLinksTest, ::testing::Values(Kind::Appliance, Kind::Soft),
                         testsupport::KindName);

}  // namespace
}  // namespace tavrin::sensorapi::configuration
