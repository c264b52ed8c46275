// The runner's admission, time limits and shutdown, and the hand-over of a
// run's file or error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "connectors/runs/runs.h"
#include "lib/fileapi/hash.h"
#include "testing/testing.h"

namespace tavrin::connectors::runs {
namespace {

namespace fs = std::filesystem;
using ui::models::Clock;
using ui::models::Context;

// The tests read the lists without taking mu: HandOver runs on the test's own thread, and its call
// to the processor is over by the time it returns.
class Recorder : public ui::models::AppConnectorOutputProcessor {
 public:
  util::Status Process(const ui::models::AppConnectorOutput& out) override {
    std::lock_guard g(mu);
    outputs.push_back(out);
    return util::Ok();
  }
  util::Status ProcessError(const ui::models::AppConnectorOutputError& out) override {
    std::lock_guard g(mu);
    errors.push_back(out);
    return util::Fail("the processor is unwell");  // only logged by the run
  }
  std::mutex mu;
  std::vector<ui::models::AppConnectorOutput> outputs;
  std::vector<ui::models::AppConnectorOutputError> errors;
};

// Two workers let key "8" run while the run of "7" is held at the gate, so a refusal can only come
// from the key and not from a busy pool.
TEST(Runner, OneRunPerKeyUntilItEnds) {
  Runner runner(2, 4);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> ran{0};
  auto work = [&](const Context&) {
    gate.wait();
    ++ran;
  };
  const std::string key = RunKey("CrowdStrike-V1", "7");
  EXPECT_EQ(key, RunKey("crowdstrike-v1", "7"));
  ASSERT_TRUE(runner.Start(key, std::chrono::minutes(1), work));
  auto again = runner.Start(RunKey("crowdstrike-v1", "7"), std::chrono::minutes(1), work);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrRunInProgress));
  EXPECT_TRUE(runner.Start(RunKey("crowdstrike-v1", "8"), std::chrono::minutes(1), work));
  release.set_value();
  // Waits on the key and not on the counter: the work raises ran before it returns, so a count
  // alone would not show that the key is free again.
  ASSERT_TRUE(testing::Eventually([&] { return !runner.Running(key); }));
  EXPECT_TRUE(runner.Start(key, std::chrono::minutes(1), work));
  // Shutdown waits for the runs still going, which makes the count final. It also has to come
  // before the test's end, because the work refers to locals that are destroyed before the runner.
  // The three runs are the first of "7", the one of "8" and the second of "7"; the refused one
  // never ran.
  runner.Shutdown();
  EXPECT_EQ(ran.load(), 3);
}

// With one worker, "second" stays queued for as long as "first" waits at the gate.
TEST(Runner, AQueuedRunsLimitStartsWhenItStarts) {
  Runner runner(1, 4);
  std::promise<void> release;
  auto gate = release.get_future().share();
  ASSERT_TRUE(runner.Start("first", std::chrono::minutes(1), [&](const Context&) { gate.wait(); }));
  std::promise<std::optional<Clock::time_point>> deadline;
  const auto limit = std::chrono::milliseconds(300);
  ASSERT_TRUE(runner.Start("second", limit, [&](const Context& ctx) { deadline.set_value(ctx.Deadline()); }));
  // Taken before the gate opens, so "second" cannot have started earlier and its deadline must be
  // at least this time plus 300 ms. A limit counted from queueing would give a deadline before
  // that, since "second" was queued before this moment.
  const auto released = Clock::now();
  release.set_value();
  auto got = deadline.get_future().get();
  ASSERT_TRUE(got);
  EXPECT_GE(*got, released + limit);
}

// The single worker is taken by "a", so "b" is still queued when the shutdown begins. Both limits
// are an hour, so a context that ends during the test was ended by the shutdown and not by its
// deadline.
TEST(Runner, ShutdownEndsRunningAndQueuedRunsEachOnce) {
  auto runner = std::make_unique<Runner>(1, 4);
  std::promise<void> started;
  std::atomic<int> ended_by_stop{0}, calls{0};
  ASSERT_TRUE(runner->Start("a", std::chrono::hours(1), [&](const Context& ctx) {
    ++calls;
    started.set_value();
    // Waits for the context, as a request bound to it would.
    if (!ctx.SleepFor(std::chrono::hours(1)) && ctx.Err() && ctx.Err()->Is(ui::models::ErrCanceled)) ++ended_by_stop;
  }));
  ASSERT_TRUE(runner->Start("b", std::chrono::hours(1), [&](const Context& ctx) {
    ++calls;
    // A queued run is still called at shutdown, but finds its context ended from the start and has
    // nothing to wait for.
    if (ctx.Done()) ++ended_by_stop;
  }));
  // Without this wait the shutdown could come while "a" is still queued, and no running work would
  // be tested.
  started.get_future().wait();
  runner->Shutdown();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(ended_by_stop.load(), 2);
  EXPECT_FALSE(runner->Start("c", std::chrono::hours(1), [](const Context&) {}));
  // The destructor shuts down a second time, which has to be harmless after the explicit call.
  runner.reset();
}

// An exception leaving the work must both free its key and leave the pool able to run more. With
// one worker, the second run of "a" would be refused or never start otherwise.
TEST(Runner, AFaultInARunDoesNotStopTheRunner) {
  Runner runner(1, 4);
  ASSERT_TRUE(runner.Start("a", std::chrono::minutes(1), [](const Context&) { throw std::runtime_error("bug"); }));
  ASSERT_TRUE(testing::Eventually([&] { return !runner.Running("a"); }));
  std::promise<void> ran;
  ASSERT_TRUE(runner.Start("a", std::chrono::minutes(1), [&](const Context&) { ran.set_value(); }));
  ran.get_future().wait();
}

TEST(SideTask, RunsOnceBesideTheCallerAndIsDoneAtWait) {
  // A side task that waits for its caller runs beside it.
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::promise<void> started;
  std::atomic<int> runs{0};
  SideTask beside([&] {
    started.set_value();
    gate.wait();
    ++runs;
  });
  // Checked before Wait is called, since Wait would run unclaimed work on this thread; a start
  // seen here can only be a worker's.
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The gate must open before Wait, which would otherwise block on work that is itself waiting for
  // this thread.
  go.set_value();
  beside.Wait();
  EXPECT_EQ(runs.load(), 1);
  beside.Wait();  // a second wait is none

  // Many at once: each runs exactly once, whether a worker or the waiting
  // task took it.
  std::atomic<int> count{0};
  {
    std::vector<std::unique_ptr<SideTask>> tasks;
    for (int i = 0; i < 200; ++i) tasks.push_back(std::make_unique<SideTask>([&] { ++count; }));
    for (auto& t : tasks) t->Wait();
    EXPECT_EQ(count.load(), 200);
  }
  {
    SideTask dropped([&] { ++count; });  // its destructor waits
  }
  EXPECT_EQ(count.load(), 201);
}

// Each case writes the same header and row, then checks that exactly one of the two lists got one
// entry and what became of the file.
TEST(HandOver, FileOrErrorExactlyOnce) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::optional<util::Error> error;
    FailedFile failed = FailedFile::Remove;
  };
  for (const Case& c : std::vector<Case>{{"success", std::nullopt},
                                         {"success, a failed file would be kept", std::nullopt, FailedFile::Keep},
                                         {"failure", util::Error("vendor said no")},
                                         {"failure, the file kept", util::Error("vendor said no"), FailedFile::Keep}}) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    RunFields run{.EntityID = "5", .Feature = ui::models::features::Input, .DataProcessor = &rec};
    auto out = CreateOutputFile(dir.path().string(), "vendor-hosts-*.tsv", {"mac", "ip"});
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_TRUE(fs::path(out->Path).filename().string().starts_with("vendor-hosts-"));
    EXPECT_TRUE(out->Path.ends_with(".tsv"));
    EXPECT_EQ(fs::status(out->Path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(out->Writer->WriteHeader());
    ASSERT_TRUE(out->Writer->WriteRecord({{"ip", std::string("10.0.0.1")}, {"mac", std::string("aa")}}));
    // Copied because HandOver takes the output by mutable reference, and the checks below need the
    // path afterwards.
    const std::string path = out->Path;
    HandOver(run, *out, c.error, "hosts_data.tsv", {}, c.failed);
    if (!c.error) {
      ASSERT_EQ(rec.outputs.size(), 1u);
      EXPECT_TRUE(rec.errors.empty());
      EXPECT_EQ(rec.outputs[0].Filepath, path);
      EXPECT_EQ(rec.outputs[0].CustomFilename, "hosts_data.tsv");
      EXPECT_EQ(rec.outputs[0].EntityID, "5");
      const std::string content = testing::ReadFile(path);
      // The columns were given as mac, ip but are written as ip, mac, and the row's values follow
      // the header's order. Finding the whole text here also shows that the writer was flushed
      // before the hand-over.
      EXPECT_EQ(content, "#fields\tip\tmac\n10.0.0.1\taa\n");
      fileapi::StringReader r(content);
      // The digest covers the whole file, header line included, so it is compared with one
      // computed from the bytes read back.
      EXPECT_EQ(rec.outputs[0].Sha256, *fileapi::HexSHA256(&r));
    } else {
      EXPECT_TRUE(rec.outputs.empty());
      ASSERT_EQ(rec.errors.size(), 1u);
      EXPECT_EQ(rec.errors[0].Error->Message(), "vendor said no");
      if (c.failed == FailedFile::Remove) {
        EXPECT_FALSE(fs::exists(path));
      } else {
        // Closed with the rows written so far flushed into it.
        EXPECT_EQ(testing::ReadFile(path), "#fields\tip\tmac\n10.0.0.1\taa\n");
      }
    }
  }
}

}  // namespace
}  // namespace tavrin::connectors::runs
