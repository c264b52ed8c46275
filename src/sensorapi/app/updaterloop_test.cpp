// The updater loop over a real store: the hand-over of the stored Suricata
// policies to a scripted updater, and each build result the scripted
// updater sends becoming the policy's stored rule file and one policy
// update on a recording queue.
#include "sensorapi/app/updaterloop.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "lib/fileapi/hash.h"
#include "lib/fileapi/io.h"
#include "lib/sql/sql.h"
#include "sensorapi/app/contentstore.h"
#include "sensorapi/app/testsupport/recordingqueue.h"
#include "sensordb/testsupport/suricata.h"
#include "lib/counters/counters.h"
#include "lib/vxsync/eventbus.h"
#include "pkg/queue/nats.h"
#include "pkg/queue/testsupport/fakes.h"
#include "testing/archives.h"
#include "testing/httpserver.h"
#include "testing/logcapture.h"
#include "testing/testing.h"
#include "updater/context/context.h"
#include "updater/manager.h"

namespace tavrin::sensorapi::app {
namespace {

using namespace std::chrono_literals;

// An updater whose builds the test sends.
class ScriptedUpdater final : public updater::Manager {
 public:
  util::Status Remove(int64_t) override { return util::Ok(); }
  // Keeps only the address of the loop's channel, wakes a Send that waits for it, then stays
  // blocked until End. The failure it returns is how a run is ended here, not an error that the
  // tests look for.
  util::Status Run(int, vxsync::Channel<updater::Output>& out) override {
    std::unique_lock l(mu_);
    out_ = &out;
    cv_.notify_all();
    // The wait gives up mu_ while it sleeps, so Set, Send and End can take the lock although Run
    // is still inside this function.
    cv_.wait(l, [&] { return ended_; });
    return util::Fail("updater context ended");
  }
  // The policy is recorded before the refusal is decided, so a refused one appears in sets as
  // well: with refuse set to p2 the record reads p1, p2.
  util::Status Set(updater::storage::PolicyPtr p) override {
    std::lock_guard g(mu_);
    sets.push_back(p);
    if (p->ID == refuse) return util::Fail("refused");
    return util::Ok();
  }
  std::optional<updater::JobStatus> Status(const updater::Context&, int64_t) override { return std::nullopt; }
  util::Status Update(const updater::Context&, int64_t) override { return util::Ok(); }

  // Run is called on another thread and may not have started yet, so the channel's address is
  // awaited first. The lock is dropped before the send, so a send that has to wait does not keep
  // Set or End out.
  bool Send(updater::Output o) {
    vxsync::Channel<updater::Output>* out;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return out_ != nullptr; });
      out = out_;
    }
    return out->Send(std::move(o));
  }
  // The flag changes under mu_, otherwise Run could test it, miss the wake-up and sleep on.
  // Calling it again does no harm, which matters because Drain and TearDown both do so.
  void End() {
    std::lock_guard g(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  // Guards sets, out_ and ended_, which are touched from the test's thread and from the loop's.
  std::mutex mu_;
  std::vector<updater::storage::PolicyPtr> sets;
  // No stored policy has the ID -1, so by default nothing is refused. A test sets it before the
  // loop starts.
  int64_t refuse = -1;

 private:
  std::condition_variable cv_;
  vxsync::Channel<updater::Output>* out_ = nullptr;
  bool ended_ = false;
};

using testsupport::RecordingQueue;

// Two rules here and one in kRulesB, with no sid in common, so the two texts have different hashes
// and a stored file can be told apart by its hash alone.
constexpr const char* kRulesA =
    "alert tcp any any -> any 80 (msg:\"a\"; sid:1001; rev:1;)\n"
    "alert tcp any any -> any 81 (msg:\"b\"; sid:1002; rev:1;)\n";
constexpr const char* kRulesB = "alert udp any any -> any 53 (msg:\"c\"; sid:2001; rev:1;)\n";

class UpdaterLoopTest : public sensordb::testsupport::SuricataStoreTest {
 protected:
  void TearDown() override {
    // End has to come before Join, because Join waits for Run and the scripted Run returns only
    // once ended. The loop is then destroyed before the base class tears down the store, since its
    // options hold a plain pointer to it.
    updater_.End();
    if (loop_) loop_->Join();
    loop_.reset();
    SuricataStoreTest::TearDown();
  }
  // A second call in one test replaces the loop, and the destructor of the earlier one joins it.
  // The reference handed out by the first call is dead from then on.
  UpdaterLoop& Loop(bool with_updater = true) {
    UpdaterLoop::Options o;
    o.DB = db_.get();
    o.Queue = &queue_;
    o.Workers = 2;
    // Differs from the one-hour default of Options, so a policy that reaches the updater with 90
    // minutes shows that this option was used.
    o.DefaultInterval = 90min;
    loop_ = std::make_unique<UpdaterLoop>(o);
    if (with_updater) loop_->SetUpdateManager(&updater_);
    return *loop_;
  }
  // The source's address is never fetched, as the scripted updater downloads nothing; it is there
  // so that the policy counts as one with sources.
  int64_t Policy(const std::string& name, bool with_source = true) {
    auto rec = Record(name);
    rec.RulesAutomation = true;
    if (with_source) rec.Sources = {URLSource("feed", "http://127.0.0.1:9/" + name + ".rules", true)};
    return Add(rec);
  }
  // One build's result as the updater hands it over: the rule file open at
  // its start, its hash and its parsed rules.
  updater::Output Build(int64_t id, const std::string& text, std::chrono::system_clock::time_point start) {
    // The counter gives each build a file of its own, even when two builds carry the same text.
    // Closing one stream therefore cannot take away the file of another.
    const auto path = dir_.path() / ("build-" + std::to_string(++builds_) + ".rules");
    std::ofstream(path) << text;
    updater::Output o;
    o.PolicyID = id;
    o.Suricata = std::make_shared<updater::RuleFileStream>(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
    fileapi::StringReader r(text);
    // Hashes the same text that was written to the file, so the result carries the hash its stored
    // file is expected to have.
    o.SuricataSHA256 = fileapi::HexSHA256(&r).value();
    o.Rules = ParseRules(text);
    o.StartUTC = start;
    return o;
  }
  // Empty means that no rule file is attached. A file ID whose record cannot be read also gives
  // empty, but fails the test on the way.
  std::optional<domain::FileMgrFile> RulesFile(int64_t id) {
    auto p = Get(id);
    if (!p.RulesFileID) return std::nullopt;
    auto f = db_->GetFileInfo(*p.RulesFileID);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? std::optional(*f) : std::nullopt;
  }
  // Every result taken has been handled once the updater's run ends.
  void Drain() {
    // This ends the updater for good, so everything a test wants handled has to be sent before it.
    // After Join no worker runs any more, and the store, the queue and the log can be compared
    // without waiting.
    updater_.End();
    loop_->Join();
  }

  // The updater and the queue are declared before loop_, so they outlive it on destruction; the
  // loop holds plain pointers to both.
  ScriptedUpdater updater_;
  RecordingQueue queue_;
  std::unique_ptr<UpdaterLoop> loop_;
  int builds_ = 0;
  // One fixed base for the build start times. Tests add a minute to it, so which build is newer
  // does not depend on how fast the test runs.
  const std::chrono::system_clock::time_point t0_ = std::chrono::system_clock::now();
};

TEST_F(UpdaterLoopTest, WithoutAnUpdaterNothingStarts) {
  auto st = Loop(false).RunUpdateManager();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "update manager not initialized");
  // Here an updater is set, so the refusal comes from the null channel alone.
  EXPECT_FALSE(Loop(true).MonitorUpdaterOutput(nullptr));
}

TEST_F(UpdaterLoopTest, PoliciesWithSourcesAreSentUntilOneIsRefused) {
  testing::LogCapture log;
  const int64_t bare = Policy("bare", false);
  const int64_t p1 = Policy("one"), p2 = Policy("two"), p3 = Policy("three");
  updater_.refuse = p2;
  auto st = Loop().RunUpdateManager();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), util::Sprintf("sending suricata policy %d to the updater: refused", p2));
  // The refusal of p2 ends the hand-over and comes back with the policy's ID put in front of the
  // updater's own message.
  std::vector<int64_t> sent;
  for (const auto& p : updater_.sets) sent.push_back(p->ID);
  EXPECT_EQ(sent, (std::vector<int64_t>{p1, p2})) << "the third is never sent";
  EXPECT_EQ(log.Matching(util::Sprintf("suricata policy %d has no sources", bare)).size(), 1u);
  EXPECT_EQ(log.Matching(util::Sprintf("sending suricata policy %d to the updater", p1)).size(), 1u);
  // The store keeps no interval; the updater would refuse zero.
  EXPECT_EQ(updater_.sets[0]->UpdateInterval, 90min);
  (void)p3;
}

TEST_F(UpdaterLoopTest, ABuildBecomesThePolicysRuleFileAndOnePolicyUpdate) {
  const int64_t id = Policy("live");
  const int64_t sensor_policy = SensorPolicy("edge", id);
  ASSERT_TRUE(Loop().RunUpdateManager());
  // Path and hash are copied out first, because the result is moved into the channel and must not
  // be read afterwards.
  auto first = Build(id, kRulesA, t0_);
  const auto first_path = first.Suricata->Path();
  const std::string sha = first.SuricataSHA256;
  ASSERT_TRUE(updater_.Send(std::move(first)));
  // The same rules again: nothing new stored, nothing published.
  ASSERT_TRUE(updater_.Send(Build(id, kRulesA, t0_ + 1min)));
  Drain();

  auto file = RulesFile(id);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Name, "suricata.rules");
  EXPECT_EQ(file->Hash, sha);
  // Two results went in and one update came out. The second began a minute later, so it was not
  // dropped for its age; its unchanged rules are why it published nothing.
  EXPECT_EQ(queue_.Published(), (std::vector<std::vector<int64_t>>{{sensor_policy}}));
  EXPECT_FALSE(std::filesystem::exists(first_path)) << "the stream was read and closed";
}

TEST_F(UpdaterLoopTest, ARuleFileThatCannotBeStoredKeepsThePreviousOne) {
  testing::LogCapture log;
  const int64_t id = Policy("kept");
  SensorPolicy("edge", id);
  ASSERT_TRUE(Loop().RunUpdateManager());
  ASSERT_TRUE(updater_.Send(Build(id, kRulesA, t0_)));
  // A newer build whose file cannot be read.
  auto bad = Build(id, kRulesB, t0_ + 1min);
  const auto bad_path = bad.Suricata->Path();
  // A descriptor opened only for writing is valid, but every read on it fails. The build is thus
  // accepted as the newer one and fails while its file is being stored.
  bad.Suricata = std::make_shared<updater::RuleFileStream>(::open(bad_path.c_str(), O_WRONLY | O_CLOEXEC), bad_path);
  ASSERT_TRUE(updater_.Send(std::move(bad)));
  Drain();
  auto file = RulesFile(id);
  ASSERT_TRUE(file);
  fileapi::StringReader r(kRulesA);
  EXPECT_EQ(file->Hash, fileapi::HexSHA256(&r).value());
  // The one update belongs to the first build; the failed one must not announce rules that were
  // never stored.
  EXPECT_EQ(queue_.Published().size(), 1u);
  EXPECT_EQ(log.Matching("processing updater output: ").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(bad_path)) << "a refused stream is still closed";
}

TEST_F(UpdaterLoopTest, AnOutputWithoutAStreamStillRecordsItsErrors) {
  const int64_t id = Policy("failing");
  ASSERT_TRUE(Loop().RunUpdateManager());
  updater::Output o;
  o.PolicyID = id;
  // Errors are keyed by the source's stored ID as text, so the ID is read back from the store. The
  // stream pointer stays null, as for a build that produced no file.
  o.SourceErrs[std::to_string(Get(id).Sources.at(0).ID)].push_back(util::Error("connection refused"));
  o.StartUTC = t0_;
  ASSERT_TRUE(updater_.Send(std::move(o)));
  Drain();
  auto errs = db_->GetSuricataErrors(id);
  ASSERT_TRUE(errs) << errs.error().Message();
  EXPECT_EQ(errs->Sources.size(), 1u);
  EXPECT_FALSE(RulesFile(id));
  EXPECT_TRUE(queue_.Published().empty());
}

TEST_F(UpdaterLoopTest, AnOlderBuildHandedOverLaterIsDropped) {
  testing::LogCapture log;
  const int64_t id = Policy("ordered");
  SensorPolicy("edge", id);
  ASSERT_TRUE(Loop().RunUpdateManager());
  auto older = Build(id, kRulesA, t0_);
  const auto older_path = older.Suricata->Path();
  // The build that began at t0 plus one minute arrives first, the one from t0 second. Results of a
  // policy are handled in order of arrival, so the second finds a later start already recorded and
  // is dropped.
  ASSERT_TRUE(updater_.Send(Build(id, kRulesB, t0_ + 1min)));
  ASSERT_TRUE(updater_.Send(std::move(older)));
  Drain();
  auto file = RulesFile(id);
  ASSERT_TRUE(file);
  fileapi::StringReader r(kRulesB);
  EXPECT_EQ(file->Hash, fileapi::HexSHA256(&r).value()) << "the newer build stays";
  EXPECT_EQ(log.Matching(util::Sprintf("dropping an older build of suricata policy %d", id)).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(older_path));
}

TEST_F(UpdaterLoopTest, AFailedPublishIsLoggedAndTheFileStays) {
  testing::LogCapture log;
  const int64_t id = Policy("unpublished");
  const int64_t sensor_policy = SensorPolicy("edge", id);
  // The queue turns down one publish and accepts the next, which lets the second build of this
  // test succeed.
  queue_.refusals = 1;
  ASSERT_TRUE(Loop().RunUpdateManager());
  ASSERT_TRUE(updater_.Send(Build(id, kRulesA, t0_)));
  // Polls the store instead of draining, because Drain would end the updater and a second build
  // has still to be sent.
  ASSERT_TRUE(testing::Eventually([&] {
    auto errs = db_->GetSuricataErrors(id);
    return errs && !errs->Output.empty();
  }));
  EXPECT_TRUE(RulesFile(id));
  EXPECT_EQ(log.Matching("syncing policy change by suricata event: broker down").size(), 1u);
  // The policy's status shows why its sensors lag behind the stored file.
  EXPECT_EQ(db_->GetSuricataErrors(id)->Output,
            std::vector<std::string>{"unable to send the rule set to the sensors: broker down"});
  EXPECT_TRUE(queue_.Published().empty());

  // The next build has the same rules, yet sends what the first owed.
  ASSERT_TRUE(updater_.Send(Build(id, kRulesA, t0_ + 1min)));
  Drain();
  // Unchanged rules alone would publish nothing, so this update comes from the sensor policies
  // still owed from the first build. Once it is sent, the error shown with the policy is cleared
  // too.
  EXPECT_EQ(queue_.Published(), (std::vector<std::vector<int64_t>>{{sensor_policy}}));
  EXPECT_TRUE(db_->GetSuricataErrors(id)->Output.empty());
}

// Without a job queue (single-sensor mode) a build's update is applied at
// once.
TEST_F(UpdaterLoopTest, WithoutAQueueTheUpdateIsAppliedAtOnce) {
  const int64_t id = Policy("direct");
  const int64_t sensor_policy = SensorPolicy("edge", id);
  std::mutex mu;
  std::vector<std::vector<int64_t>> applied;
  UpdaterLoop::Options o;
  o.DB = db_.get();
  o.Workers = 1;
  // Called on a worker thread, hence the lock. It captures locals of this test, so the Drain below
  // has to finish before they go out of scope; that also makes the unlocked read of applied
  // afterwards correct.
  o.Direct = [&](const std::vector<int64_t>& ids) {
    std::lock_guard g(mu);
    applied.push_back(ids);
    return util::Ok();
  };
  loop_ = std::make_unique<UpdaterLoop>(o);
  loop_->SetUpdateManager(&updater_);
  ASSERT_TRUE(loop_->RunUpdateManager());
  ASSERT_TRUE(updater_.Send(Build(id, kRulesA, t0_)));
  Drain();
  EXPECT_EQ(applied, (std::vector<std::vector<int64_t>>{{sensor_policy}}));
}

// A build's rule file is attached without writing back the record loaded
// when the build's storing began: an operator's edit in between stays.
TEST_F(UpdaterLoopTest, AttachingTheRuleFileKeepsAnEditMadeMeanwhile) {
  const int64_t id = Policy("edited");
  // Loaded before the edit, so this object holds the old description when the rule file is
  // attached. Writing its whole record back would undo the operator's change.
  StoredSuricataPolicy build(*db_);
  ASSERT_TRUE(build.Load(id));
  auto edit = Get(id);
  edit.Description = "changed by an operator";
  edit.UpdatedBy = "operator";
  ASSERT_TRUE(db_->UpdateSuricataPolicy(edit));
  const int64_t source_id = Get(id).Sources.at(0).ID;
  const auto file = AddFile("suricata", "suricata.rules", kRulesA, "t1");
  ASSERT_TRUE(build.StoreRulesFile(file.ID));
  const auto after = Get(id);
  EXPECT_EQ(after.RulesFileID, file.ID);
  EXPECT_EQ(after.Description, "changed by an operator");
  EXPECT_EQ(after.Sources.at(0).ID, source_id);
  // A policy deleted between loading and storing has to give a "no rows" error, not a silent
  // success on a record that is gone.
  StoredSuricataPolicy gone(*db_);
  ASSERT_TRUE(gone.Load(id));
  ASSERT_TRUE(db_->DeleteSuricataPolicy(id));
  auto st = gone.StoreRulesFile(file.ID);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(sql::ErrNoRows)) << st.error().Message();
}

// On real parts: the rule updater fetching a plain rule file and a tar.gz
// from a loopback rule server, the job queue on its own broker whose
// consumer applies the update to the sensors of the sensor policy.
TEST_F(UpdaterLoopTest, TheRealUpdaterBuildsFromALoopbackServerAndTheBrokerDeliversTheUpdate) {
  if (pkg::queue::FindBrokerProgram().empty()) {
    if (tavrin::testing::PeersRequired()) FAIL() << "nats-server is required";
    GTEST_SKIP() << "nats-server not installed";
  }
  const std::string archive = tavrin::testing::TarGz(
      {{"rules/b.rules", "alert udp any any -> any 53 (msg:\"from the archive\"; sid:4001; rev:1;)\n"}});
  tavrin::testing::HttpServer rules([&](const tavrin::testing::HttpRequest& r) {
    tavrin::testing::HttpResponse out;
    if (r.target == "/a.rules") {
      out.body = kRulesA;
    } else if (r.target == "/b.tar.gz") {
      out.body = archive;
    } else {
      out.status = 404;
    }
    return out;
  });
  auto rec = Record("real");
  rec.RulesAutomation = true;
  rec.Sources = {URLSource("plain", rules.url() + "/a.rules", true),
                 URLSource("archive", rules.url() + "/b.tar.gz", true)};
  const int64_t id = Add(rec);
  const int64_t sensor_policy = SensorPolicy("edge", id);

  // The queue on its own broker.
  pkg::queue::NatsServiceConfig qc;
  ASSERT_TRUE(vxjson::Decode("{}", qc));
  ASSERT_TRUE(qc.Validate((dir_.path() / "queue-data").string()));
  qc.Logging = false;
  auto sensors = std::make_shared<pkg::queue::testsupport::FakeSensors>();
  // Ties the sensor policy to one sensor, so a delivered update shows up as a call for "edge-1".
  sensors->by_policy = {{sensor_policy, {"edge-1"}}};
  auto applier = std::make_shared<pkg::queue::testsupport::FakeApplier>();
  counters::MemoryRegistry registry;
  vxsync::MultiSubsEventBus bus;
  auto queue = pkg::queue::NatsClient::NewNatsClientWithEmbededServer(qc, &registry, sensors, applier, bus.Subscribe());
  ASSERT_TRUE(queue) << queue.error().Message();
  ASSERT_TRUE((*queue)->Subscribe());

  // The updater as start-up makes it.
  auto [ctx, cancel] = updater::context::WithCancel(updater::Context());
  auto source = updater::SourceManagerer({});
  ASSERT_TRUE(source) << source.error().Message();
  auto real = updater::NewUpdateManager(ctx, {std::move(*source), updater::MemoryPolicyStorer(),
                                              updater::OutputDir(dir_.path() / "out"),
                                              updater::WorkDir(dir_.path() / "work")});
  ASSERT_TRUE(real) << real.error().Message();

  UpdaterLoop::Options o;
  o.DB = db_.get();
  o.Queue = queue->get();
  o.Workers = 2;
  // A local loop, declared after the queue and the updater and so destroyed before them. The
  // fixture's loop_ stays null here, which TearDown allows for.
  UpdaterLoop loop(o);
  loop.SetUpdateManager(real->get());
  ASSERT_TRUE(loop.RunUpdateManager());
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return applier->CallsFor("edge-1") >= 1; }))
      << "the policy update reached the sensor";
  // Ends the context the updater runs under. Without it Run would not return and Join would wait
  // forever.
  cancel();
  loop.Join();

  auto file = RulesFile(id);
  ASSERT_TRUE(file);
  // The content store names a file by its hash. Finding both sids in it proves that the plain file
  // and the archive were merged into one rule file.
  const std::string stored =
      tavrin::testing::ReadFile(std::filesystem::path(db_->Config().FileContentPath) / file->Hash);
  EXPECT_NE(stored.find("sid:1001"), std::string::npos) << stored;
  EXPECT_NE(stored.find("sid:4001"), std::string::npos) << stored;
  EXPECT_EQ(applier->CallsFor("edge-1"), 1u);
  (*queue)->Close();
}

}  // namespace
}  // namespace tavrin::sensorapi::app
