// The sensor software-update routes over a real store, the real
// configuration manager with one simulated appliance linked over loopback
// TLS, and the real upgrade facade; the applies a trigger asks for are
// recorded on their way to the configuration manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "domain/config.h"
#include "domain/defaultmeta.h"
#include "domain/services.h"
#include "lib/apidclient/usercontext.h"
#include "sensorapi/app/testsupport/apiserver.h"
#include "sensorapi/configuration/manager.h"
#include "sensorapi/upgrademanager/facade.h"
#include "sensorapi/upgrademanager/offline.h"
#include "testing/logcapture.h"
#include "testing/testing.h"
#include "web/middleware.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/linkserver.h"

namespace tavrin::sensorapi::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::APIServer;
using testsupport::ErrorBody;
namespace cfg = sensorapi::configuration;
using domain::UpdateStatus;

// The editor holds no "edit_sensors_shared", which is why a change naming a sensor of tenant
// "shared" is answered 403 for it, while its own tenant's sensors pass.
constexpr std::string_view kUpdateEditor = "list_sensors,edit_sensors";
// Adds the sharing action to the editor's two, so the same token may change sensors of org1 and of
// "shared", but still none of org2.
constexpr std::string_view kUpdateSharer = "list_sensors,edit_sensors_shared,edit_sensors";

// Forwards every apply to the configuration manager and keeps the uids
// asked for, in call order.
class ForwardingApplier final : public domain::ConfigurationManagerApplier {
 public:
  // Keeps only a reference. TearDown resets the manager while this object still exists, so nothing
  // may ask for an apply after that point; the server, which holds the applier's pointer, is gone
  // by then.
  explicit ForwardingApplier(cfg::Manager& m) : m_(m) {}
  // The uid is noted before the call goes on, so an apply that fails, such as one for a sensor
  // that is not linked, is still listed by Take.
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToSensor(const apidclient::RemoteUserContext& user,
                                                                            const std::string& uid) override {
    {
      // The lock covers the list alone and is released before the manager is called, so a slow
      // apply blocks neither another apply nor Take.
      std::lock_guard g(mu_);
      uids_.push_back(uid);
    }
    return m_.ApplyConfigurationToSensor(user, uid);
  }
  // This forward and the three after it note nothing: Take tells of applies by sensor uid only, so
  // an empty result does not rule out an apply by policy, group, filter or to all sensors.
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToPolicy(const apidclient::RemoteUserContext& u,
                                                                            int64_t id) override {
    return m_.ApplyConfigurationToPolicy(u, id);
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToAllSensors(
      const apidclient::RemoteUserContext& u) override {
    return m_.ApplyConfigurationToAllSensors(u);
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToExporterFilter(
      const apidclient::RemoteUserContext& u, int64_t id) override {
    return m_.ApplyConfigurationToExporterFilter(u, id);
  }
  util::Result<domain::ConfigurationApplyStatus> ApplyConfigurationToGroup(const apidclient::RemoteUserContext& u,
                                                                           int64_t id) override {
    return m_.ApplyConfigurationToGroup(u, id);
  }
  // Hands over the list and leaves an empty one in a single locked step. Each call therefore
  // returns only the uids asked for since the previous call, which lets a test check one request
  // at a time.
  std::vector<std::string> Take() {
    std::lock_guard g(mu_);
    return std::exchange(uids_, {});
  }

 private:
  cfg::Manager& m_;
  std::mutex mu_;
  std::vector<std::string> uids_;
};

// Sensors of org1, of "shared" and of org2 recorded in the store (none of
// them linked), and the appliance "app-1" of org1 linked and polled once.
class UpdateRoutes : public ::testing::Test {
 protected:
  // Runs once for the suite, before the first SetUp makes a server.
  static void SetUpTestSuite() { ASSERT_TRUE(domain::InitDefaultMeta()); }
  // SetUp reads this and LinkedUID to choose what it builds. It can rely on the overrides because
  // googletest calls SetUp on the finished object, not from the base constructor.
  virtual bool Single() const { return false; }
  virtual std::string LinkedUID() const { return "app-1"; }

  // Builds from the bottom up: I/O pool, link server, API server with its managers, then the
  // store's row for the appliance and the appliance itself. It returns only after the first poll
  // has ended, so tests start from a quiet manager.
  void SetUp() override {
    io_.Start();
    ASSERT_TRUE(link_.Start());
    // The managers are made inside this callback because they need the server's store, and the
    // server needs their pointers. Inside it the store is reached through sv, as s_ is assigned
    // only once the server is complete. A failed ASSERT here leaves the callback only, not SetUp.
    s_ = std::make_unique<APIServer>([this](Services& sv) {
      auto* db = dynamic_cast<sensordb::SensorDB*>(sv.DB);
      ASSERT_NE(db, nullptr);
      sv.SingleSensorMode = Single();
      cfg::ManagerOptions o;
      o.sensorQueryInterval = 0ms;  // polls only at connect and on request
      o.threads = 2;
      o.reapplyWait = 300ms;
      mgr_ = std::make_unique<cfg::Manager>(*db, nullptr, io_, handlers_, std::move(o));
      // The applier stands between the server and the manager for applies only: sv.ConfigManager
      // gets the wrapper that notes uids, while sv.Manager gets the manager itself.
      applier_ = std::make_unique<ForwardingApplier>(*mgr_);
      sv.Manager = mgr_.get();
      sv.ConfigManager = applier_.get();
      sv.Connections = &mgr_->Connected();
      // Leaves over_ and updates_ null in single-sensor mode, so whatever uses them, TearDown
      // included, must check first.
      if (Single()) return;  // the server makes no upgrade facade there
      // Half an hour between the queue's passes: none runs in a test.
      ASSERT_TRUE(db->UpdateUpgradeManagerConfig(30, 120, 2, 2));
      over_ = upgrademanager::OverConfigurationManager(*mgr_);
      upgrademanager::ManagerOptions mo;
      mo.offline.throttle = [] { return false; };
      updates_ = upgrademanager::Manager::NewManager(db, db, over_.get(), nullptr, std::move(mo));
      ASSERT_NE(updates_, nullptr);
      sv.Updates = updates_.get();
    });
    // Can run only now, since the helper writes through s_. The row carries the same uid the
    // appliance connects with below.
    Sensor(LinkedUID(), "org1");
    api_->UseModel(testing::sensorsim::SensorModel::Typical(20, 10));
    agent_ = std::make_unique<testing::sensorsim::ApplianceAgent>(link_.ApplianceLink(), io_, handlers_);
    ASSERT_TRUE(agent_->Connect(LinkedUID(), api_));
    ASSERT_TRUE(link_.WaitConnected(1, 120s));
    // Exactly one appliance was connected, so the first driver is its own. The manager is told of
    // the connection by hand on the next line, and that starts the first poll.
    driver_ = link_.Drivers().at(0);
    mgr_->OnSensorConnect(driver_);
    // Waits for the first poll to end: properties exist, no update is running and live data has
    // arrived. The properties may still be missing on early tries, and their fields are read under
    // their own lock because the manager's threads write them.
    ASSERT_TRUE(testing::Eventually([&] {
      auto p = cfg::GetConnProps(driver_.get());
      if (!p) return false;
      std::shared_lock lock(p->Lock);
      return !p->updateInProgress && !p->Live().empty();
    }));
    // Drops the requests of the first poll. It has to follow the wait above, or requests of a poll
    // still running would be recorded after the clearing.
    api_->ClearRequests();
    // All three tokens belong to org1 and differ in actions and user. The user name matters too:
    // the trigger test expects "shay" as the one who last updated the sensor.
    editor_ = s_->Mint({.actions = std::string(kUpdateEditor), .tenant = "org1", .user = "edna"});
    sharer_ = s_->Mint({.actions = std::string(kUpdateSharer), .tenant = "org1", .user = "shay"});
    reader_ = s_->Mint({.actions = "list_sensors", .tenant = "org1", .user = "rita"});
  }
  // googletest calls this even when SetUp stopped at a failed ASSERT, hence the null checks.
  // Everything that works in the background is stopped first, and objects are destroyed only
  // afterwards, users before what they use.
  void TearDown() override {
    if (s_) s_->API().DetachConfigManager();
    if (updates_) updates_->Stop();
    if (mgr_) mgr_->Stop();
    if (agent_) agent_->Stop();
    link_.Stop();
    // Gives the links up to 6000 times 10 ms, one minute, to close, so that no connection is still
    // open when the objects behind it go.
    for (int i = 0; i < 6000 && link_.Connected() > 0; ++i) std::this_thread::sleep_for(10ms);
    // The server goes first because it holds plain pointers to the managers. Then updates_ goes
    // before over_, which it was given as a plain pointer, and over_ before mgr_, on which it was
    // built. The pools stop last, since the managers and the link were using them.
    s_.reset();
    driver_.reset();
    updates_.reset();
    over_.reset();
    mgr_.reset();
    handlers_.Stop();
    io_.Stop();
    io_.Join();
  }

  // Uses the uid as the name too, and "tester" as creator and updater, so a later change of
  // UpdatedBy is visible. A failed ASSERT ends only this helper; the calling test goes on.
  void Sensor(const std::string& uid, const std::string& tenant) {
    domain::SensorCatalogItem item;
    item.UID = item.Name = uid;
    item.TenantID = tenant;
    item.CreatedBy = item.UpdatedBy = "tester";
    auto st = s_->DB().CreateSensor(item);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Derives the flags from the arguments: a non-empty error sets IsError, and only InProgress sets
  // Updating. Record("common", Failed, "no space") thus stores an error that is not updating, and
  // Record("own", InProgress) the opposite.
  void Record(const std::string& uid, UpdateStatus status, std::string error = "") {
    domain::SensorUpdating r;
    r.UID = uid;
    r.UpdateStatus = status;
    r.IsError = !error.empty();
    r.ErrorMessage = std::move(error);
    r.Updating = status == UpdateStatus::InProgress;
    auto st = s_->DB().UpdateSensorUpdateStatus(uid, r);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // "status/trigger" as the store holds them.
  std::string State(const std::string& uid) {
    // Joins the two columns into one text, status code before the slash and trigger mark after it.
    // The inner join gives no row for a sensor without an update record, which is reported as
    // "none".
    auto rows = sensordb::testsupport::Texts(s_->DB(),
                                             "SELECT su.UpdateStatus || '/' || s.ImageUpdateTrigger FROM SensorUpdate su "
                                             "JOIN Sensor s ON s.UID = su.UID WHERE su.UID = ?",
                                             {uid});
    if (rows.empty()) return "none";
    const std::string& row = rows.front();
    // Only the part before the slash is a number to translate. The rest is kept with its slash, so
    // a pending sensor that is marked reads "pending/1".
    const int code = std::stoi(row.substr(0, row.find('/')));
    return domain::String(static_cast<UpdateStatus>(code)) + row.substr(row.find('/'));
  }
  web::ClientResponse Do(std::string_view method, std::string_view path, const std::string& token,
                         std::string body = {}, webctx::Headers headers = {}) {
    return s_->Do(method, path, token, std::move(body), std::move(headers));
  }

  // The order of these members matters: link_ is built from dir_, io_ and handlers_, so they must
  // be declared before it, and they are destroyed after it.
  testing::TempDir dir_;
  vxsync::IoPool io_{2};
  vxsync::BlockingPool handlers_{8, 1 << 12};
  testing::sensorsim::LinkServer link_{io_, handlers_, dir_ / "link"};
  std::unique_ptr<testing::sensorsim::ApplianceAgent> agent_;
  std::shared_ptr<testing::sensorsim::FakeSensorAPI> api_ = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  std::unique_ptr<cfg::Manager> mgr_;
  std::unique_ptr<ForwardingApplier> applier_;
  // updates_ holds a plain pointer to this adapter, so it has to outlive updates_.
  std::unique_ptr<upgrademanager::ConfigManager> over_;
  std::unique_ptr<upgrademanager::Manager> updates_;
  std::unique_ptr<APIServer> s_;
  // Shares ownership of the driver with the link side, so TearDown lets go of it before it
  // destroys the manager.
  cfg::SensorDriverPtr driver_;
  std::string editor_, sharer_, reader_;
};

// The tenant checks of a list refuse before anything is stored or applied;
// a passing list marks every sensor, moves "available" to "pending" and
// asks for one apply per uid in list order.
TEST_F(UpdateRoutes, TriggerChecksEveryUIDBeforeMarkingAndApplying) {
  Sensor("own", "org1");
  Sensor("common", "shared");
  Sensor("theirs", "org2");
  Record("own", UpdateStatus::Available);
  Record("common", UpdateStatus::Available);
  struct Case {
    std::string token, body;
    int status;
    std::string reply;
  };
  // In the first three rows "own" is acceptable and comes first, so the refusal is caused by the
  // second uid. Code that marked sensors while checking them would leave "own" changed, which the
  // State checks below would show. The fourth row sends an object where a list is expected; the
  // last token lacks any editing action.
  const std::vector<Case> refused = {
      {editor_, R"(["own", "ghost"])", 404, ErrorBody("Sensor not Found")},
      {editor_, R"(["own", "common"])", 403, ErrorBody("sensor common's tenant id can't be changed")},
      {sharer_, R"(["own", "theirs"])", 403, ErrorBody("Sensor theirs is not accessible.")},
      {sharer_, R"({"uids": ["own"]})", 400, ErrorBody("Unable to deserialize request data")},
      {reader_, R"(["own"])", 403, R"({"message":"Required access missed to perform this action"})" "\n"},
  };
  for (const auto& k : refused) {
    auto r = Do("POST", "/sensor-update/trigger", k.token, k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(r.body, k.reply) << k.body;
  }
  EXPECT_EQ(State("own"), "available/0");
  EXPECT_EQ(State("common"), "available/0");
  EXPECT_THAT(applier_->Take(), IsEmpty());

  // An empty list is no error for this route: it answers 200 with an empty body and asks for no
  // apply.
  auto empty = Do("POST", "/sensor-update/trigger", editor_, "[]");
  EXPECT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, "");
  EXPECT_THAT(applier_->Take(), IsEmpty());

  // The uids are given in the reverse of the order they were created in, so the exact match on
  // Take below shows that the applies follow the request and not the store.
  auto ok = Do("POST", "/sensor-update/trigger", sharer_, R"(["common", "own"])");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(State("own"), "pending/1");
  EXPECT_EQ(State("common"), "pending/1");
  EXPECT_THAT(applier_->Take(), ElementsAre("common", "own")) << "failed applies (not linked) change nothing";
  EXPECT_EQ(State("own"), "pending/1") << "the mark stays for the sensor's next cycle";
  EXPECT_THAT(sensordb::testsupport::Texts(s_->DB(), "SELECT UpdatedBy FROM Sensor WHERE UID = 'own'"),
              ElementsAre("shay"));
}

// A cancel clears the marks; waiting sensors go back to idle unless they
// update by themselves.
TEST_F(UpdateRoutes, CancelClearsTheMarkAndKeepsASelfUpdatingSensorsStatus) {
  Sensor("manual", "org1");
  Sensor("auto", "org1");
  Record("manual", UpdateStatus::Available);
  Record("auto", UpdateStatus::Available);
  ASSERT_EQ(Do("POST", "/sensor-update/trigger", editor_, R"(["manual", "auto"])").status, 200);
  // Set only after the trigger, so both sensors are "pending/1" at this point and differ in this
  // flag alone. Their different outcome after the cancel then comes from the flag.
  s_->DB().Exec("UPDATE Sensor SET UpdatesAuto = 1 WHERE UID = 'auto'");
  // One unknown uid refuses the whole list, so "manual", although named first, keeps its mark and
  // its status.
  EXPECT_EQ(Do("DELETE", "/sensor-update/trigger", editor_, R"(["manual", "ghost"])").status, 404);
  EXPECT_EQ(State("manual"), "pending/1");
  auto r = Do("DELETE", "/sensor-update/trigger", editor_, R"(["manual", "auto"])");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(State("manual"), "idle/0");
  // The mark is cleared for both sensors, but the self-updating one stays pending, because it is
  // still due to update without a trigger.
  EXPECT_EQ(State("auto"), "pending/0");
  // Throws away every apply noted so far, those of the trigger above included, so the check below
  // sees only what the request with an empty body adds.
  applier_->Take();
  EXPECT_EQ(Do("DELETE", "/sensor-update/trigger", editor_, "").status, 204) << "an empty body is an empty list";
  EXPECT_THAT(applier_->Take(), IsEmpty()) << "a cancel applies nothing";
}

// The four settings are checked in order, each against its bounds; the
// first out of range answers. Accepted ones apply at once (the queue's
// timer starts again with the new interval) and are stored.
TEST_F(UpdateRoutes, UpdateConfigChecksEachSettingInOrder) {
  struct Case {
    std::string body;
    std::string refusal;                       // the first setting out of range
    std::map<std::string, std::string> rules;  // every one, with the rule it breaks
  };
  // Single faults sit one step outside a bound, such as 29 and 241 for 30 to 240. A missing
  // setting counts as zero and breaks its minimum, and an empty body does so for all four. With 5,
  // 10, 99 and 0 the poll interval passes, so "message" names download_timeout while "errors"
  // lists all three that fail.
  const std::vector<Case> cases = {
      {R"({"poll_interval":0,"download_timeout":120,"max_concurrent":2,"failure_threshold":2})",
       "poll_interval must be between 1 and 60", {{"poll_interval", "min=1"}}},
      {R"({"poll_interval":61,"download_timeout":120,"max_concurrent":2,"failure_threshold":2})",
       "poll_interval must be between 1 and 60", {{"poll_interval", "max=60"}}},
      {R"({"poll_interval":5,"download_timeout":29,"max_concurrent":2,"failure_threshold":2})",
       "download_timeout must be between 30 and 240", {{"download_timeout", "min=30"}}},
      {R"({"poll_interval":5,"download_timeout":241,"max_concurrent":2,"failure_threshold":2})",
       "download_timeout must be between 30 and 240", {{"download_timeout", "max=240"}}},
      {R"({"poll_interval":5,"download_timeout":120,"max_concurrent":16,"failure_threshold":2})",
       "max_concurrent must be between 1 and 15", {{"max_concurrent", "max=15"}}},
      {R"({"poll_interval":5,"download_timeout":120,"max_concurrent":2,"failure_threshold":11})",
       "failure_threshold must be between 1 and 10", {{"failure_threshold", "max=10"}}},
      {R"({"poll_interval":5,"download_timeout":120,"max_concurrent":2})", "failure_threshold must be between 1 and 10",
       {{"failure_threshold", "min=1"}}},
      {R"({"poll_interval":0,"download_timeout":0,"max_concurrent":0,"failure_threshold":0})",
       "poll_interval must be between 1 and 60",
       {{"poll_interval", "min=1"}, {"download_timeout", "min=30"}, {"max_concurrent", "min=1"},
        {"failure_threshold", "min=1"}}},
      {R"({"poll_interval":5,"download_timeout":10,"max_concurrent":99,"failure_threshold":0})",
       "download_timeout must be between 30 and 240",
       {{"download_timeout", "min=30"}, {"max_concurrent", "max=15"}, {"failure_threshold", "min=1"}}},
      {"", "poll_interval must be between 1 and 60",
       {{"poll_interval", "min=1"}, {"download_timeout", "min=30"}, {"max_concurrent", "min=1"},
        {"failure_threshold", "min=1"}}},
  };
  for (const auto& k : cases) {
    auto r = Do("PUT", "/sensor-update/update-config", editor_, k.body);
    EXPECT_EQ(r.status, 400) << k.body;
    vxjson::JSONObject o;
    ASSERT_TRUE(vxjson::Decode(r.body, o)) << r.body;
    EXPECT_EQ(o.AsString("message"), k.refusal) << k.body;
    std::map<std::string, std::string> rules;
    // A value that is not text becomes an empty string, so a reply of the wrong shape fails the
    // comparison below instead of dereferencing null.
    for (const auto& [field, why] : o.AsObject("errors")) rules[field] = why.string_if() ? *why.string_if() : "";
    std::map<std::string, std::string> want;
    // The table holds the bare rule, such as min=1; the reply wraps it in a sentence, so the
    // expected text is built the same way. Whole maps are compared, so a field too many fails as
    // well as one missing.
    for (const auto& [field, rule] : k.rules) want[field] = util::Sprintf("failed on the %q rule", rule);
    EXPECT_EQ(rules, want) << k.body;
  }
  // SetUp stored 30, a value no refused body contains, so finding it again shows that none of them
  // reached the store.
  auto stored = s_->DB().GetUpgradeManagerConfig();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->PollInterval, 30) << "nothing refused is stored";

  // Capturing starts before the request, so the line about the new interval cannot be missed.
  testing::LogCapture log;
  // Each value is the upper bound of its setting, which shows that the bounds themselves are
  // allowed. The interval counts minutes: 60 is logged as 1h0m0s.
  auto r = Do("PUT", "/sensor-update/update-config", editor_,
              R"({"poll_interval":60,"download_timeout":240,"max_concurrent":15,"failure_threshold":10})");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_TRUE(log.WaitFor("pollInterval updated to 1h0m0s", 1));
  stored = s_->DB().GetUpgradeManagerConfig();
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::vector<int64_t>({stored->PollInterval, stored->DownloadTimeout, stored->MaxConcurrent,
                                  stored->FailureThreshold}),
            std::vector<int64_t>({60, 240, 15, 10}));
  // Reads the settings back through the route as well as from the store, since being in force and
  // being stored are separate steps. A number missing from the reply reads as 0, which lies
  // outside all four ranges and so fails.
  auto status = Do("GET", "/sensor-update/offline-update", reader_);
  ASSERT_EQ(status.status, 200);
  vxjson::JSONObject o;
  ASSERT_TRUE(vxjson::Decode(status.body, o)) << status.body;
  EXPECT_EQ(o.AsString("status"), "UpdateRunning");
  EXPECT_EQ(o.NumberAsInt64("poll_interval").value_or(0), 60);
  EXPECT_EQ(o.NumberAsInt64("download_timeout").value_or(0), 240);
  EXPECT_EQ(o.NumberAsInt64("max_concurrent").value_or(0), 15);
  EXPECT_EQ(o.NumberAsInt64("failure_threshold").value_or(0), 10);
}

// Settings the store refuses still apply at once: the change is answered as
// done and the storing failure is logged.
TEST_F(UpdateRoutes, UpdateConfigThatCannotBeStoredStillApplies) {
  // The database itself now aborts each insert into the settings table. It is installed after
  // SetUp has stored its own settings, so only the write made by the request below is hit.
  s_->DB().Exec(
      "CREATE TRIGGER refuse_settings BEFORE INSERT ON UpgradeManager BEGIN SELECT RAISE(ABORT, 'refused'); END");
  testing::LogCapture log;
  auto r = Do("PUT", "/sensor-update/update-config", editor_,
              R"({"poll_interval":10,"download_timeout":60,"max_concurrent":3,"failure_threshold":3})");
  EXPECT_EQ(r.status, 204) << r.body;
  // Exactly one line: the failure shows up in the log alone, as the caller has already been
  // answered 204.
  EXPECT_EQ(log.Matching("update upgrade manager config error: ").size(), 1u);
  auto status = Do("GET", "/sensor-update/offline-update", reader_);
  vxjson::JSONObject o;
  ASSERT_TRUE(vxjson::Decode(status.body, o)) << status.body;
  EXPECT_EQ(o.NumberAsInt64("max_concurrent").value_or(0), 3) << "in force although not stored";
}

// Both resets bring a record back to idle with its error cleared; an empty
// list is refused only by reset-completed; both check tenants as changes.
TEST_F(UpdateRoutes, ResetsOfTheRecords) {
  Sensor("broken", "org1");
  Sensor("done", "org1");
  Sensor("common", "shared");
  Record("broken", UpdateStatus::Failed, "download failed");
  Record("done", UpdateStatus::Completed);
  Record("common", UpdateStatus::Failed, "download failed");

  // The same empty list is an error here and a success for clear-error on the next line, so the
  // two routes cannot share one check for it.
  EXPECT_EQ(Do("POST", "/sensor-update/reset-completed", editor_, "[]").body, ErrorBody("Empty UID list"));
  EXPECT_EQ(Do("POST", "/sensor-update/clear-error", editor_, "[]").status, 200);
  // Both routes must refuse alike. "broken" could be reset and is named first, so its unchanged
  // state after the loop shows that the tenant check covers the whole list before any record is
  // touched.
  for (const char* path : {"/sensor-update/clear-error", "/sensor-update/reset-completed"}) {
    auto r = Do("POST", path, editor_, R"(["broken", "common"])");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, ErrorBody("sensor common's tenant id can't be changed")) << path;
    EXPECT_EQ(Do("POST", path, editor_, R"(["ghost"])").body, ErrorBody("sensor ghost isn't found")) << path;
  }
  EXPECT_EQ(State("broken"), "failed/0") << "nothing reset before the refusal";

  ASSERT_EQ(Do("POST", "/sensor-update/clear-error", editor_, R"(["broken"])").status, 200);
  // Reads the full record because State shows only the status and the mark, while this route must
  // also clear the error flag and its text.
  auto broken = s_->DB().GetSensorUpdateStatus("broken");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->UpdateStatus, UpdateStatus::Idle);
  EXPECT_FALSE(broken->IsError);
  EXPECT_EQ(broken->ErrorMessage, "");
  ASSERT_EQ(Do("POST", "/sensor-update/reset-completed", editor_, R"(["done"])").status, 200);
  EXPECT_EQ(State("done"), "idle/0");
  // The list refused to the editor for "common" is accepted from the sharer, so the refusal above
  // came from the missing action and not from the record.
  EXPECT_EQ(Do("POST", "/sensor-update/clear-error", sharer_, R"(["common"])").status, 200);
  EXPECT_EQ(State("common"), "idle/0");
}

// The records of the session's tenant and of "shared"; none is null. One
// record by uid with the tenant check's refusals.
TEST_F(UpdateRoutes, StatusListsTheVisibleRecords) {
  // Must come before "common" is created: a record of "shared" is visible to every tenant, so org9
  // would no longer get an empty list.
  auto none = Do("GET", "/sensor-update/status", s_->Mint({.actions = "list_sensors", .tenant = "org9"}));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "null\n");

  Sensor("own", "org1");
  Sensor("common", "shared");
  Sensor("theirs", "org2");
  Record("own", UpdateStatus::InProgress);
  Record("common", UpdateStatus::Failed, "no space");
  auto r = Do("GET", "/sensor-update/status", reader_);
  ASSERT_EQ(r.status, 200) << r.body;
  vxjson::JSONArray list;
  ASSERT_TRUE(vxjson::Decode(r.body, list)) << r.body;
  std::vector<std::string> seen;
  for (size_t i = 0; i < list.size(); ++i)
    seen.push_back(list[i].object_if()->AsString("uid") + ":" + list[i].object_if()->AsString("update_status"));
  // The manager may write the linked sensor's record by itself, so its status is read from the
  // store and not assumed. The text is cut at the slash, as the list shows no trigger mark.
  const std::string linked = State(LinkedUID());
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre(LinkedUID() + ":" + linked.substr(0, linked.find('/')),
                                                    "own:inprogress", "common:failed"));

  struct Case {
    std::string uid;
    int status;
    std::string text;  // the reply's "message", or the record's "update_status"
  };
  // "theirs" exists but belongs to org2 and gives 403, while an unknown uid gives 404.
  const std::vector<Case> cases = {
      {"own", 200, "inprogress"},
      {"common", 200, "failed"},
      {"theirs", 403, "Sensor theirs is not accessible."},
      {"ghost", 404, "Sensor not Found"},
  };
  for (const auto& k : cases) {
    auto one = Do("GET", "/sensor-update/status/" + k.uid, reader_);
    EXPECT_EQ(one.status, k.status) << k.uid;
    vxjson::JSONObject o;
    ASSERT_TRUE(vxjson::Decode(one.body, o)) << one.body;
    // One column serves both kinds of reply: with 200 the body is the record, otherwise it is an
    // error whose text is in "message".
    EXPECT_EQ(o.AsString(k.status == 200 ? "update_status" : "message"), k.text) << k.uid;
  }
}

// The list is kept between requests, yet every change it shows is seen by
// the next request, whichever read connection of the store serves it (four
// requests at once), and a kept reply holds the bytes a fresh read gives:
// for the caller's tenant, and in gzip for a client taking it.
TEST_F(UpdateRoutes, StatusListShowsEveryChangeAtOnce) {
  // Added for this test only, so the other tests see replies without compression.
  s_->App().Use(web::Gzip({.level = 6}));
  Sensor("own", "org1");
  Sensor("common", "shared");
  Sensor("theirs", "org2");
  Record("own", UpdateStatus::InProgress);
  Record("common", UpdateStatus::Failed, "no space");
  Record("theirs", UpdateStatus::Available);
  // Enough records that the server would compress the reply.
  for (const char* uid : {"more-1", "more-2", "more-3", "more-4"}) {
    Sensor(uid, "org1");
    Record(uid, UpdateStatus::Available);
  }
  const std::string other = s_->Mint({.actions = "list_sensors", .tenant = "org2", .user = "otto"});
  // The reply a fresh read of the records gives for the tenant.
  auto fresh = [&](const std::string& tenant) -> std::string {
    // Asks the facade directly and not the route, then encodes as the route does, an empty list
    // being "null" with a newline. A failure is returned as text that no reply equals, so it
    // appears in the failed comparison.
    auto list = updates_->GetUpdateItems(tenant);
    if (!list) return "read failed: " + list.error().Message();
    if (list->empty()) return "null\n";
    auto text = vxjson::Encode(*list);
    return text ? *text : "encode failed";
  };
  // Four requests at once; their bodies.
  auto atOnce = [&](const std::string& token) {
    // Sized before any thread starts: each thread writes its own element, and the elements must
    // not move meanwhile. All threads are joined before the return because they refer to locals of
    // this function.
    std::vector<std::string> bodies(4);
    std::vector<std::thread> threads;
    for (auto& b : bodies)
      threads.emplace_back([&, &b = b] {
        auto r = Do("GET", "/sensor-update/status", token);
        // A reply other than 200 is turned into its status text, so the comparison fails and names
        // the status.
        b = r.status == 200 ? r.body : "status " + std::to_string(r.status);
      });
    for (auto& t : threads) t.join();
    return bodies;
  };
  const std::string file = s_->DB().Config().DatabasePath;
  struct Change {
    std::string name;
    std::function<void()> make;
  };
  // The order counts: "added" has to exist before it can be removed, and each step starts from the
  // list the previous one left. The steps reach the store in different ways, through its own
  // methods, by direct SQL and from another connection, and each must make the kept list stale.
  // The last one moves "theirs" into org1, so it appears in the reader's list.
  const std::vector<Change> changes = {
      {"a status stored", [&] { Record("own", UpdateStatus::Completed); }},
      {"a write past the store's lock",
       [&] { ASSERT_TRUE(s_->DB().DB().ExecRC("UPDATE SensorUpdate SET Message = 'm1' WHERE UID = 'own'")); }},
      {"a commit on another connection of the file",
       [&] {
         sensordb::testsupport::ExecOnAnotherConnection(file,
                                                        "UPDATE SensorUpdate SET Message = 'm2' WHERE UID = 'own'");
       }},
      {"a record added",
       [&] {
         Sensor("added", "org1");
         Record("added", UpdateStatus::Pending);
       }},
      {"a record removed", [&] { ASSERT_TRUE(s_->DB().DeleteSensorUpdateStatusByUID("added")); }},
      {"a sensor's tenant changed",
       [&] {
         ASSERT_TRUE(s_->DB().DB().ExecRC(
             "UPDATE ResourceTenant SET TenantID = 'org1' WHERE ResourceType = 'sensor' AND ResourceID = "
             "(SELECT CAST(ID AS TEXT) FROM Sensor WHERE UID = 'theirs')"));
       }},
  };
  // The list before any change; the first round of requests also gives the server the chance to
  // keep a reply.
  std::string shown = fresh("org1");
  for (const auto& b : atOnce(reader_)) EXPECT_EQ(b, shown);
  // Each round asks once more with nothing changed, so a kept reply can be served, then makes the
  // change and asks again. After the change all four replies must match the new list, which then
  // becomes the baseline of the next round.
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    for (const auto& b : atOnce(reader_)) EXPECT_EQ(b, shown) << "nothing changed yet";
    change.make();
    const std::string now = fresh("org1");
    // Keeps the test honest: if the change did not alter the list, a stale reply would pass the
    // comparison below.
    EXPECT_NE(now, shown) << "the change is not one the list shows";
    for (const auto& b : atOnce(reader_)) EXPECT_EQ(b, now);
    shown = now;
  }

  // Another tenant over the same state of the store.
  const std::string theirs = fresh("org2");
  // The two lists must differ, or a reply kept for org1 and handed to org2 would go unnoticed. The
  // reader is asked again afterwards, to show that serving org2 did not replace its list.
  EXPECT_NE(theirs, shown);
  for (const auto& b : atOnce(other)) EXPECT_EQ(b, theirs);
  for (const auto& b : atOnce(reader_)) EXPECT_EQ(b, shown);

  // The kept reply compressed for a client taking gzip, twice the same.
  ASSERT_GT(shown.size(), 1024u);
  // Asked twice so that the second answer can come from what the first one left behind; both must
  // unpack to the same bytes as the plain reply.
  for (int i = 0; i < 2; ++i) {
    auto z = Do("GET", "/sensor-update/status", reader_, "", {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(z.status, 200) << i;
    EXPECT_EQ(z.headers.Value("Content-Encoding"), "gzip") << i;
    EXPECT_EQ(testing::Gunzip(z.body), shown) << i;
  }
}

// What the linked sensor offers and how far its update has got; a sensor
// that is not linked, or one answering outside 2xx.
TEST_F(UpdateRoutes, OffersAndProgressAskTheSensor) {
  // Recorded but never linked, so the tenant check passes and the request fails only at reaching
  // the sensor. The two routes word that failure differently, and an unknown uid is told apart
  // from it.
  Sensor("offline", "org1");
  EXPECT_EQ(Do("GET", "/sensor-update/updating/offline", reader_).body, ErrorBody("Not connected to sensor."));
  EXPECT_EQ(Do("GET", "/sensor-update/updating/offline", reader_).status, 502);
  EXPECT_EQ(Do("GET", "/sensor-update/updates/offline", reader_).body, ErrorBody("sensor not connected"));
  EXPECT_EQ(Do("GET", "/sensor-update/updates/ghost", reader_).body, ErrorBody("sensor ghost isn't found"));

  const std::string uid = LinkedUID();
  api_->Script("GET", "/api/updates",
               {testing::sensorsim::Reply::JSON(
                   200, R"([{"auto-update":false,"category":"os","component":"base","description":"d","id":"u1",)"
                        R"("pending":false,"version":"6.0.1"},{"auto-update":false,"category":"os","component":"x",)"
                        R"("description":"e","id":"u2","pending":true,"version":"6.0.2"}])")});
  auto offers = Do("GET", "/sensor-update/updates/" + uid, reader_);
  ASSERT_EQ(offers.status, 200) << offers.body;
  EXPECT_EQ(offers.headers.Get("Content-Type").value_or(""), "application/json");
  vxjson::JSONArray list;
  ASSERT_TRUE(vxjson::Decode(offers.body, list)) << offers.body;
  ASSERT_EQ(list.size(), 1u) << "the pending one is left out while the status is not available";
  EXPECT_EQ(list[0].object_if()->AsString("id"), "u1");

  // The sensor's own 500 is not passed on: the caller gets 503 with a fixed message.
  api_->Script("GET", "/api/updates", {testing::sensorsim::Reply::JSON(500, "{}")});
  auto busy = Do("GET", "/sensor-update/updates/" + uid, reader_);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, ErrorBody("Sensor temporarily unavailable"));

  // The sensor's answer carries no uid, so the one checked below was added by the route.
  api_->Script("GET", "/api/updates/updating",
               {testing::sensorsim::Reply::JSON(
                   200, R"({"version":2,"updating":true,"done_downloading":false,"error":false,"error_message":"",)"
                        R"("message":"downloading","timestamp":"2026-12-19T10:00:00Z"})")});
  auto progress = Do("GET", "/sensor-update/updating/" + uid, reader_);
  ASSERT_EQ(progress.status, 200) << progress.body;
  vxjson::JSONObject o;
  ASSERT_TRUE(vxjson::Decode(progress.body, o)) << progress.body;
  EXPECT_EQ(o.AsString("uid"), uid);
  EXPECT_EQ(o.AsString("message"), "downloading");
}

// Every changing route is audited with its own type, a refused change too;
// resume-update has none of its own.
TEST_F(UpdateRoutes, ChangesAreAuditedWithTheirTypes) {
  // Six requests follow and six audit records are expected. The empty list and the interval of 0
  // are refused on purpose, which is why those two keys end in "Failed" and the others in
  // "Succeeded".
  Sensor("own", "org1");
  Do("POST", "/sensor-update/trigger", editor_, R"(["own"])");
  Do("DELETE", "/sensor-update/trigger", editor_, R"(["own"])");
  Do("POST", "/sensor-update/clear-error", editor_, R"(["own"])");
  Do("POST", "/sensor-update/reset-completed", editor_, R"([])");
  Do("PUT", "/sensor-update/update-config", editor_, R"({"poll_interval":0})");
  EXPECT_EQ(Do("POST", "/sensor-update/resume-update", editor_).status, 204);
  std::vector<std::string> keys;
  for (const auto& rec : s_->AuditRecords()) keys.push_back(rec.AsString("key"));
  EXPECT_THAT(keys, ::testing::IsSupersetOf({"SensorSoftwareUpdateTriggerSucceeded",
                                             "SensorSoftwareUpdateCancelSucceeded",
                                             "SensorSoftwareUpdateClearErrorSucceeded",
                                             "SensorSoftwareUpdateResetCompletedFailed",
                                             "SensorSoftwareUpdateUpdateConfigFailed"}))
      << ::testing::PrintToString(keys);
  EXPECT_EQ(keys.size(), 6u) << "resume-update is audited too, as a plain POST: "
                             << ::testing::PrintToString(keys);
}

// In single-sensor mode the per-sensor reads always name the one sensor
// "local", whatever the path holds; the rows of the upgrade facade, which
// such a server does not make, are absent.
class SingleSensorUpdateRoutes : public UpdateRoutes {
 protected:
  // Makes SetUp return before it builds the upgrade facade, so updates_ stays null in these tests.
  bool Single() const override { return true; }
  // The appliance is recorded and linked under the very name the routes use in this mode, so the
  // lookup of "local" finds a connected sensor.
  std::string LinkedUID() const override { return "local"; }
};

// The path names a uid that was never recorded, so a 200 is possible only if the path is ignored.
// The list route answers 404 even to a token that may read.
TEST_F(SingleSensorUpdateRoutes, ReadsNameTheLocalSensor) {
  api_->Script("GET", "/api/updates/updating",
               {testing::sensorsim::Reply::JSON(
                   200, R"({"version":2,"updating":false,"done_downloading":false,"error":false,"error_message":"",)"
                        R"("message":"idle","timestamp":"2026-12-19T10:00:00Z"})")});
  auto r = Do("GET", "/sensor-update/updating/some-other-uid", reader_);
  ASSERT_EQ(r.status, 200) << r.body;
  vxjson::JSONObject o;
  ASSERT_TRUE(vxjson::Decode(r.body, o)) << r.body;
  EXPECT_EQ(o.AsString("uid"), "local");
  EXPECT_EQ(Do("GET", "/sensor-update/status", reader_).status, 404);
}

}  // namespace
}  // namespace tavrin::sensorapi::app
