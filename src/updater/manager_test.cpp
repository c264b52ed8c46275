/*
 * Drives an update manager with a fake clock, so that schedules, deferral and jitter are checked
 * without waiting in real time. Harness runs the manager's loop on a thread of its own; builds
 * come out through a channel that the tests read with Next, while counts of log messages show what
 * the loop decided. The schedule tests set a policy, wait until the loop sleeps on the clock,
 * advance it and then read the next result. Rules come from FakeRetriever, except in the
 * broken-archive test, which uses a real source manager and a local HTTP server.
 */
#include "updater/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "lib/util/random.h"
#include "testing/httpserver.h"
#include "testing/testing.h"

namespace tavrin::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logger::Level;

// Hands out one rule per call; can hold every call until released.
class FakeRetriever final : public SourceRetriever {
 public:
  util::Result<Content> Retrieve(const Context& ctx, const std::optional<suricata::URL>&,
                                 const ResourceHeaders&) override {
    std::unique_lock l(mu_);
    ++calls_;
    ++active_;
    // Taken before the wait, so two calls held at the same time are recorded as 2.
    max_active_ = std::max(max_active_, active_);
    cv_.notify_all();
    // The wait gives up mu_, so further calls can enter and be counted while this one is held. A
    // cancelled context also ends it, which lets a harness stop while still blocked; the call then
    // returns its rule as usual.
    cv_.wait(l, ctx.Token(), [&] { return !block_; });
    --active_;
    auto body = Body::Create({});
    if (!body) return util::Fail(body.error());
    (void)(*body)->Append("alert tcp any any -> any any (msg:\"x\"; sid:" + std::to_string(calls_) + "; rev:1;)");
    return Content{*body, false};
  }
  void Block(bool b) {
    std::lock_guard g(mu_);
    block_ = b;
    cv_.notify_all();
  }
  // Counts calls that have entered, held ones included, so it can return while a build is still
  // stuck in Retrieve.
  void WaitCalls(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard g(mu_);
    return calls_;
  }
  int max_active() {
    std::lock_guard g(mu_);
    return max_active_;
  }

 private:
  std::mutex mu_;
  // The _any variant is needed for the wait that takes a stop token. Callers of WaitCalls and held
  // Retrieve calls share it, hence notify_all.
  std::condition_variable_any cv_;
  bool block_ = false;
  int calls_ = 0, active_ = 0, max_active_ = 0;
};

// The tests look up errors under the source ID "src". FakeRetriever ignores the URL, so nothing is
// fetched from it.
storage::PolicyPtr MakePolicy(int64_t id, std::chrono::nanoseconds interval = 1h,
                              std::chrono::nanoseconds jitter = 0s) {
  auto p = std::make_shared<storage::Policy>();
  p->ID = id;
  suricata::Resource src;
  src.ID = "src";
  src.Type = suricata::ResourceType::Source;
  src.URL = suricata::URL::Parse("https://rules.example/et.rules").value();
  p->Sources = {src};
  p->UpdateInterval = interval;
  p->StartupJitter = jitter;
  return p;
}

// The clock is declared before the manager, which keeps a pointer to it, and so outlives it. The
// destructor joins the runner before any member goes away.
struct Harness {
  tavrin::testing::TempDir dir;
  context::FakeClock clock;
  std::shared_ptr<logger::Observer> obs;
  std::shared_ptr<FakeRetriever> retriever = std::make_shared<FakeRetriever>();
  Context ctx;
  context::CancelFunc cancel;
  std::unique_ptr<UpdateManager> m;
  vxsync::Channel<Output> out{100};
  std::thread runner;
  // Written by the runner thread; read it only after Stop has joined that thread.
  util::Status run_result;

  // Sources come from the fake unless a real retriever is given.
  explicit Harness(std::shared_ptr<SourceRetriever> real = nullptr) {
    auto [c, cancel_fn] = context::WithCancel(Context());
    ctx = c;
    cancel = cancel_fn;
    auto [lgr, o] = logger::NewObserver();
    obs = o;
    std::shared_ptr<SourceRetriever> from = real ? real : std::shared_ptr<SourceRetriever>(retriever);
    m = NewUpdateManager(
            ctx, {LoggerUM(lgr), Retriever(from), ClockUM(&clock), OutputDir(dir / "out"), WorkDir(dir / "work")})
            .value();
  }
  ~Harness() { Stop(); }
  void Start(int workers) {
    runner = std::thread([this, workers] { run_result = m->Run(workers, out); });
    // Waits for the ready gate.
    (void)m->Status(Context(), -1);
  }
  // Cancels first, because Run returns only once its context has ended and the join would
  // otherwise hang. A second call finds nothing to join, so a test may stop early and leave the
  // destructor to call it again.
  void Stop() {
    cancel();
    if (runner.joinable()) runner.join();
  }
  // The 30 seconds are real time, not the fake clock's. On a timeout the test is marked failed and
  // gets an empty Output instead of hanging.
  Output Next() {
    auto o = out.ReceiveFor(30s);
    EXPECT_TRUE(o.has_value()) << "no build result";
    return o ? std::move(*o) : Output{};
  }
  size_t Logged(std::string_view msg) { return obs->Count(Level::Debug, msg); }
};

TEST(UpdateManager, RunGuardsAndWorkerDirectories) {
  Harness h;
  h.Start(3);
  for (auto name : {"worker-01", "worker-02", "worker-03"})
    EXPECT_TRUE(fs::is_directory(h.dir / "work" / name)) << name;
  EXPECT_TRUE(fs::is_directory(h.dir / "out"));
  EXPECT_EQ(h.m->Run(1, h.out).error().Message(), "update manager already running");
  h.Stop();
  EXPECT_TRUE(h.run_result);
  EXPECT_FALSE(fs::exists(h.dir / "work" / "worker-01"));
  // The context has ended, so this call returns instead of blocking the test thread, and the error
  // is the cancellation, not "already running".
  auto again = h.m->Run(1, h.out);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(context::ErrCanceled));
  EXPECT_THAT(h.m->Set(MakePolicy(1)).error().Message(), ::testing::StartsWith("canceled update manager context: "));

  auto [ended, cancel] = context::WithCancel(Context());
  cancel();
  EXPECT_FALSE(NewUpdateManager(ended));
}

TEST(UpdateManager, SimultaneousRunsStartOnce) {
  Harness h;
  std::atomic<int> refused{0}, ran{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      auto s = h.m->Run(1, h.out);
      if (s) ++ran;
      if (!s && s.error().Message() == "update manager already running") ++refused;
    });
  // The refused calls return at once while the one that started runs on.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (refused.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  (void)h.m->Status(Context(), -1);  // the one that started is up
  // Cancelled only after the refusals are in: a call that came later would report the cancellation
  // and not be counted as refused. Without it the join would wait forever for the running call.
  h.cancel();
  for (auto& t : ts) t.join();
  EXPECT_EQ(refused.load(), 3);
  // ran is raised after Run returns, so it can be read only after the joins.
  EXPECT_EQ(ran.load(), 1);
}

TEST(UpdateManager, PolicyOperationsAndTheirErrors) {
  Harness h;
  // Set before Run waits at the gate and goes through once Run is up.
  std::thread early([&] { EXPECT_TRUE(h.m->Set(MakePolicy(5))); });
  h.Start(1);
  early.join();

  auto none = std::make_shared<storage::Policy>(*MakePolicy(6));
  none->Sources.clear();
  EXPECT_EQ(h.m->Set(none).error().Message(), "policy 6 contains no Suricata sources");
  // An interval of 30s is below the minimum. The refused policy is not kept: updating 8 fails just
  // like updating 9, which was never set.
  auto fast = MakePolicy(8, 30s);
  auto refused = h.m->Set(fast);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(storage::ErrMinUpdateInterval));
  EXPECT_EQ(h.m->Update(Context(), 8).error().Message(), "nonexistent policy 8");
  EXPECT_EQ(h.m->Update(Context(), 9).error().Message(), "nonexistent policy 9");

  EXPECT_EQ(h.Next().PolicyID, 5);
  EXPECT_TRUE(h.m->Update(Context(), 5));
  EXPECT_EQ(h.Next().PolicyID, 5);
  EXPECT_TRUE(h.m->Remove(5));
  EXPECT_EQ(h.m->Update(Context(), 5).error().Message(), "nonexistent policy 5");
  // Removing a policy that is already gone succeeds.
  EXPECT_TRUE(h.m->Remove(5));

  auto [ended, cancel] = context::WithCancel(Context());
  cancel();
  EXPECT_TRUE(h.m->Update(ended, 5).error().Is(context::ErrCanceled));
  EXPECT_FALSE(h.m->Status(ended, 5));
}

// On the fake clock the first build is at 0 and a request comes at 30 minutes. The hour then
// counts from the request, so 60 minutes brings nothing and 90 minutes brings the next scheduled
// build.
TEST(UpdateManager, ScheduleFollowsTheIntervalAndRestartsOnRequest) {
  Harness h;
  h.Start(2);
  ASSERT_TRUE(h.m->Set(MakePolicy(7)));
  auto first = h.Next();
  EXPECT_EQ(first.PolicyID, 7);
  ASSERT_NE(first.Suricata, nullptr);
  // The policy ID names the directory, padded to three digits: 7 gives "007".
  EXPECT_EQ(first.Suricata->Path().parent_path(), h.dir / "out" / "007");
  EXPECT_EQ(first.SuricataSHA256.size(), 64u);

  // A job's result can arrive before the loop logs its submission: the
  // count is read once the loop waits again.
  h.clock.BlockUntilWaiters(1);
  EXPECT_EQ(h.Logged("submitted job"), 1u);
  h.clock.Advance(30min);
  h.clock.BlockUntilWaiters(1);
  EXPECT_EQ(h.Logged("submitted job"), 1u);

  ASSERT_TRUE(h.m->Update(Context(), 7));
  EXPECT_EQ(h.Next().PolicyID, 7);

  // The request restarted the timer: nothing one hour after the first job.
  h.clock.BlockUntilWaiters(1);
  EXPECT_EQ(h.Logged("submitted priority job"), 1u);
  h.clock.Advance(30min);
  h.clock.BlockUntilWaiters(1);
  EXPECT_EQ(h.Logged("submitted job"), 1u);
  h.clock.Advance(30min);
  EXPECT_EQ(h.Next().PolicyID, 7);
  h.clock.BlockUntilWaiters(1);
  EXPECT_EQ(h.Logged("submitted job"), 2u);
}

// A download that libarchive cannot read (a gzip stream cut inside its
// header, a gzip of garbage) fails its source; the manager reports it in the
// build's output and goes on building.
TEST(UpdateManager, BrokenArchiveDownloadsFailTheirSourceAndTheManagerRunsOn) {
  // The length is given because the bytes hold zeros; without it the string would end after three
  // bytes.
  const std::string truncated("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x00\x03\x00", 12);
  tavrin::testing::HttpServer server([&](const tavrin::testing::HttpRequest& req) {
    if (req.target == "/cut.tar.gz") return tavrin::testing::HttpResponse{200, {}, truncated};
    return tavrin::testing::HttpResponse{200, {}, "alert tcp any any -> any any (msg:\"x\"; sid:1; rev:1;)"};
  });
  auto [lgr, o] = logger::NewObserver();
  auto sources = NewSourceManager({LoggerSM(lgr)}).value();
  Harness h(sources);
  // With one worker, the second build runs on the same worker that met the broken archive.
  h.Start(1);
  // Both policies have ID 3, so the second Set replaces the first one's URL.
  auto from = [&](const std::string& path) {
    auto p = std::make_shared<storage::Policy>(*MakePolicy(3));
    p->Sources[0].URL = suricata::URL::Parse(server.url() + path).value();
    return p;
  };
  ASSERT_TRUE(h.m->Set(from("/cut.tar.gz")));
  auto broken = h.Next();
  EXPECT_EQ(broken.PolicyID, 3);
  ASSERT_EQ(broken.SourceErrs["src"].size(), 1u);
  EXPECT_EQ(broken.SourceErrs["src"][0].Message(),
            server.url() + "/cut.tar.gz: gzip reader: unknown libarchive failure");
  EXPECT_EQ(broken.Suricata, nullptr);

  // Still running: the same policy pointed at a good source builds.
  ASSERT_TRUE(h.m->Set(from("/good.rules")));
  auto good = h.Next();
  EXPECT_TRUE(good.SourceErrs.empty());
  EXPECT_NE(good.Suricata, nullptr);
  h.Stop();
  EXPECT_TRUE(h.run_result);
}

TEST(UpdateManager, StatusDuringABuildAndBuildsOfOnePolicyNeverOverlap) {
  Harness h;
  // Blocked before the start, so the first build cannot finish before Status is asked about it.
  h.retriever->Block(true);
  h.Start(3);
  EXPECT_FALSE(h.m->Status(Context(), 7));
  ASSERT_TRUE(h.m->Set(MakePolicy(7)));
  h.retriever->WaitCalls(1);
  auto st = h.m->Status(Context(), 7);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Policy->ID, 7);
  EXPECT_EQ(st->StartUTC, h.clock.WallNow());

  // Two requests during the build: one build after it, not two at once.
  ASSERT_TRUE(h.m->Update(Context(), 7));
  ASSERT_TRUE(h.m->Update(Context(), 7));
  while (h.Logged("policy build in progress, job deferred") < 2) std::this_thread::yield();
  // Released only after both requests were logged as deferred; sooner, the first build could end
  // before they arrive and they would start builds of their own.
  h.retriever->Block(false);
  EXPECT_EQ(h.Next().PolicyID, 7);
  EXPECT_EQ(h.Next().PolicyID, 7);
  EXPECT_EQ(h.retriever->max_active(), 1);
  // One Set and two Updates give two builds, and each build makes one call for its single source.
  EXPECT_EQ(h.retriever->calls(), 2);
  EXPECT_EQ(h.Logged("building deferred job"), 1u);
  EXPECT_EQ(h.out.Size(), 0u);
}

util::Status FourSource(std::span<uint8_t> out) {
  std::memset(out.data(), 0, out.size());
  out[0] = 4;  // little-endian 4
  return util::Ok();
}

TEST(UpdateManager, StartupJitterDelaysTheFirstBuild) {
  Harness h;
  h.Start(1);
  // Replaced before Set, since the delay is drawn while the policy is being taken on, and put back
  // only once the loop waits on the clock, when the draw is done.
  auto old = util::SetRandomSourceForTesting(FourSource);
  ASSERT_TRUE(h.m->Set(MakePolicy(3, 1h, 10s)));
  h.clock.BlockUntilWaiters(1);
  util::SetRandomSourceForTesting(old);
  auto jitter = h.obs->Find(Level::Debug, "startup jitter");
  ASSERT_EQ(jitter.size(), 1u);
  EXPECT_EQ(jitter[0].Field("duration"), "4s");
  // The drawn delay is 4s: after 3s nothing may be submitted, and one second more starts the
  // build.
  h.clock.Advance(3s);
  h.clock.BlockUntilWaiters(1);
  EXPECT_EQ(h.Logged("submitted job"), 0u);
  h.clock.Advance(1s);
  EXPECT_EQ(h.Next().PolicyID, 3);

  // Under one second there is nothing to draw: no wait.
  ASSERT_TRUE(h.m->Set(MakePolicy(4, 1h, 500ms)));
  EXPECT_EQ(h.Next().PolicyID, 4);
}

}  // namespace
}  // namespace tavrin::updater
