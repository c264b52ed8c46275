/*
 * Schedules rule builds and runs them on worker threads. One updater thread per policy puts jobs
 * into two shared one-job slots; workers take them, build, and send each result to the caller's
 * channel. Run starts the workers, then the updaters of the stored policies, and then opens the
 * gate that Set, Remove, Update and Status wait at. Update does not touch the job slots itself: it
 * leaves a ticket with the policy's updater, which submits the priority job. Updater bookkeeping,
 * build state and each ticket queue have their own locks, and threads are joined with none of
 * these held.
 */
#include "updater/manager.h"

#include <deque>

#include "lib/util/gofmt.h"
#include "lib/util/random.h"
#include "lib/vxsync/pool.h"
#include "updater/storage/filesystem/cache.h"
#include "updater/storage/memory/memory.h"

namespace tavrin::updater {

namespace lg = ::tavrin::updater::logger;
namespace fs = std::filesystem;

// The regular and the priority queue, one waiting job each. A worker that
// finds both full takes one of them at random.
class UpdateManager::JobQueues {
 public:
  // Blocks while the slot of the job's kind is full. After a stop request the result still depends
  // on the slot: false if it is full, otherwise the job is stored.
  bool Submit(Job job, std::stop_token st) {
    std::unique_lock l(mu_);
    auto& slot = job.priority ? priority_ : regular_;
    if (!cv_.wait(l, st, [&] { return !slot.has_value(); })) return false;
    slot = std::move(job);
    // Submitters and workers wait on the same condition variable, so waking just one could pick a
    // thread that cannot proceed.
    cv_.notify_all();
    return true;
  }
  // Returns nothing only when a stop was requested and both slots are empty; a job still waiting
  // at that moment is handed out.
  std::optional<Job> Take(std::stop_token st) {
    std::unique_lock l(mu_);
    if (!cv_.wait(l, st, [&] { return regular_ || priority_; })) return std::nullopt;
    bool take_priority = priority_.has_value();
    if (regular_ && priority_) {
      uint8_t coin = 0;
      (void)util::SecureRandomBytes({&coin, 1});
      take_priority = (coin & 1) != 0;
    }
    auto& slot = take_priority ? priority_ : regular_;
    std::optional<Job> j = std::move(slot);
    // Moving out of an optional leaves it engaged, so without the reset the slot would still count
    // as full.
    slot.reset();
    cv_.notify_all();
    return j;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Job> regular_, priority_;
};

// A policy's update queue: a hand-over of the contexts of Update calls.
struct UpdateManager::UpdateQueue {
  // Lives on the stack of the waiting Update call, and the queue holds only a pointer to it. Its
  // pointer must therefore leave offers before that call returns; `taken` is guarded by mu.
  struct Ticket {
    Context ctx;
    bool taken = false;
  };
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Ticket*> offers;
};

// ---- options ----

UpdateManagerOption LoggerUM(std::optional<logger::Logger> log) {
  return [log](UpdateManager& m) {
    logger::Logger base;
    if (log) {
      // If New fails, base stays the default logger, which writes nothing; the manager is still
      // usable.
      base = *log;
    } else if (auto made = logger::New()) {
      base = made->second;
    }
    m.log_ = base.Named("update-manager");
  };
}

UpdateManagerOption OutputDir(fs::path dir) {
  return
      [dir](UpdateManager& m) { m.output_dir_ = dir.empty() ? storage::filesystem::TempDirectory() / "output" : dir; };
}

UpdateManagerOption WorkDir(fs::path dir) {
  return [dir](UpdateManager& m) { m.work_dir_ = dir.empty() ? storage::filesystem::TempDirectory() : dir; };
}

UpdateManagerOption MemoryPolicyStorer() {
  return [](UpdateManager& m) { m.policy_store_ = std::make_shared<storage::memory::PolicyStorage>(); };
}

UpdateManagerOption PolicyStore(std::shared_ptr<storage::PolicyStorer> store) {
  return [store](UpdateManager& m) { m.policy_store_ = store; };
}

util::Result<UpdateManagerOption> SourceManagerer(std::vector<SourceManagerOption> options) {
  // Built here and not when the option is applied, so a failure reaches the caller as an error.
  // The manager also takes over this source manager's archive limits.
  auto sm = NewSourceManager(std::move(options));
  if (!sm) return util::Fail(sm.error());
  std::shared_ptr<SourceRetriever> r = *sm;
  ArchiveLimits limits = (*sm)->limits();
  return UpdateManagerOption([r, limits](UpdateManager& m) {
    m.source_manager_ = r;
    m.limits_ = limits;
  });
}

UpdateManagerOption Retriever(std::shared_ptr<SourceRetriever> retriever) {
  return [retriever](UpdateManager& m) { m.source_manager_ = retriever; };
}

UpdateManagerOption ClockUM(context::Clock* clock) {
  // The pointer is not owned: the clock must outlive the manager and its updater threads. Null
  // selects the system clock.
  return [clock](UpdateManager& m) { m.clock_ = clock ? clock : &context::SystemClock(); };
}

UpdateManagerOption ArchiveLimitsUM(ArchiveLimits limits) {
  return [limits](UpdateManager& m) { m.limits_ = limits; };
}

UpdateManager::UpdateManager(const Context& ctx)
    : ctx_(ctx), jobs_(std::make_unique<JobQueues>()), clock_(&context::SystemClock()) {}

util::Result<std::unique_ptr<UpdateManager>> NewUpdateManager(const Context& ctx,
                                                              std::vector<UpdateManagerOption> options) {
  if (auto e = ctx.Err()) return util::Fail(*e);
  std::unique_ptr<UpdateManager> m(new UpdateManager(ctx));
  // Defaults go first so that the caller's options, applied in order, replace them.
  LoggerUM(std::nullopt)(*m);
  MemoryPolicyStorer()(*m);
  OutputDir({})(*m);
  WorkDir({})(*m);
  for (auto& o : options) o(*m);
  // Done after the options, so that the default source manager gets the logger they chose and is
  // not built when they supply a retriever.
  if (!m->source_manager_) {
    auto opt = SourceManagerer({LoggerSM(m->log_)});
    if (!opt) return util::Fail(util::Errorf("applying Source Manager: %w", opt.error()));
    (*opt)(*m);
  }
  return m;
}

// The updater threads use this object and do not watch their jthread's own stop token, so they
// must be cancelled and joined while the members still exist.
UpdateManager::~UpdateManager() { StopAllUpdaters(); }

// ---- the ready gate ----

util::Status UpdateManager::WaitReady(const Context& c) {
  // The merged token wakes the wait when either the caller or the manager ends. Set and Remove
  // pass an empty context, so for them only the gate or the manager's end matters.
  auto [both, cancel] = context::Merge(c, ctx_);
  std::unique_lock l(ready_mu_);
  ready_cv_.wait(l, both.Token(), [&] { return ready_; });
  cancel();
  if (auto e = ctx_.Err()) return util::Fail(util::Errorf("canceled update manager context: %w", *e));
  // A caller that has given up is told so even when the gate is open.
  if (auto e = c.Err()) return util::Fail(*e);
  if (!ready_) return util::Fail(context::ErrCanceled);
  return util::Ok();
}

// ---- updaters ----

void UpdateManager::StopUpdater(int64_t id) {
  UpdaterEntry old;
  {
    std::unique_lock l(mu_policy_updater_);
    auto it = policy_updaters_.find(id);
    if (it == policy_updaters_.end()) return;
    it->second.cancel();
    old = std::move(it->second);
    policy_updaters_.erase(it);
  }
  // Joined outside the lock; the updater ends promptly once cancelled.
}

void UpdateManager::StopAllUpdaters() {
  // Every updater is cancelled before the first is joined, so they wind down together. The joins
  // happen when this map is destroyed at the end, after the lock is released.
  std::map<int64_t, UpdaterEntry> all;
  {
    std::unique_lock l(mu_policy_updater_);
    for (auto& [id, e] : policy_updaters_) e.cancel();
    all.swap(policy_updaters_);
  }
}

void UpdateManager::StartUpdater(const Context& ctx, storage::PolicyPtr policy) {
  const int64_t id = policy->ID;
  // The old updater is joined before the new one starts, so a policy never has two submitting.
  // Calls for one id do not overlap: Set holds set_mu_, and Run calls this before opening the
  // gate.
  StopUpdater(id);
  auto [c, cancel] = context::WithCancel(ctx);
  std::unique_lock l(mu_policy_updater_);
  // The ticket queue survives a restart of the updater, so an Update call already waiting on it is
  // served by the new thread.
  auto& q = policy_updater_channels_[id];
  if (!q) q = std::make_shared<UpdateQueue>();
  UpdaterEntry e;
  e.cancel = cancel;
  e.queue = q;
  e.thread = std::jthread([c, policy, q, this] {
    vxsync::NameThisThread(util::Sprintf("rules-%d", policy->ID));
    // An exception leaving a thread's function would terminate the process; here it ends only this
    // policy's updater.
    try {
      RunPolicyUpdate(c, policy, *q, *jobs_, log_, *clock_);
    } catch (const std::exception& ex) {
      log_.Error("policy updater failed", lg::Int("policy", policy->ID), lg::String("error", ex.what()));
    } catch (...) {
      log_.Error("policy updater failed", lg::Int("policy", policy->ID), lg::String("error", "unknown exception"));
    }
  });
  policy_updaters_[id] = std::move(e);
}

void RunPolicyUpdate(const Context& ctx, storage::PolicyPtr policy, UpdateManager::UpdateQueue& updates,
                     UpdateManager::JobQueues& jobs, const logger::Logger& manager_log, context::Clock& clock) {
  const auto log = manager_log.Named("manager/policy-update").With({lg::Int("policy", policy->ID)});
  if (policy->StartupJitter > std::chrono::nanoseconds::zero()) {
    // Truncated to whole seconds: a jitter of 1.5 s gives s = 1, whose only draw is 0, so there is
    // no wait.
    const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(policy->StartupJitter).count();
    int64_t n = 0;
    // Under one second the range is empty: no wait.
    if (s > 0) {
      // Uniform in [0, s): draws above the largest multiple of s are redrawn.
      const uint64_t limit = UINT64_MAX - UINT64_MAX % static_cast<uint64_t>(s);
      for (;;) {
        uint64_t r = 0;
        if (auto st = util::SecureRandomBytes({reinterpret_cast<uint8_t*>(&r), sizeof r}); !st) {
          log.Warn("generating random jitter", lg::Err(st.error()));
          n = 0;
          break;
        }
        // With s = 10 the limit is 18446744073709551610, so the six highest draws are redrawn;
        // keeping them would make 0 to 5 slightly more likely than 6 to 9.
        if (r < limit) {
          n = static_cast<int64_t>(r % static_cast<uint64_t>(s));
          break;
        }
      }
    }
    log.Debug("startup jitter", lg::Duration("duration", std::chrono::seconds(n)));
    if (n > 0) {
      std::unique_lock l(updates.mu);
      // The constant false keeps requests from cutting the jitter short; their tickets stay in
      // offers until the loop below.
      clock.WaitUntil(l, updates.cv, ctx.Token(), clock.Now() + std::chrono::seconds(n), [] { return false; });
    }
    if (ctx.Done()) return;
  }
  auto interval = policy->UpdateInterval;
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::hours(1);
  log.Debug("start policy update", lg::Duration("interval", interval));
  struct Stop {
    const logger::Logger& log;
    ~Stop() { log.Debug("stop policy update"); }
  } stop{log};

  if (!jobs.Submit({ctx, policy, false}, ctx.Token())) return;
  log.Debug("submitted job");
  // Counted from the moment the submission succeeded, so time spent on a full slot shifts the
  // schedule and does not pile up builds. With a one-hour interval, a job accepted at 10:05 puts
  // the next at 11:05.
  auto next = clock.Now() + interval;
  while (!ctx.Done()) {
    std::unique_lock l(updates.mu);
    bool asked = clock.WaitUntil(l, updates.cv, ctx.Token(), next, [&] { return !updates.offers.empty(); });
    if (ctx.Done()) return;
    if (asked) {
      auto* t = updates.offers.front();
      updates.offers.pop_front();
      t->taken = true;
      // Copied before unlocking: once `taken` is set and the lock is free, Update may return and
      // its ticket is gone, so t must not be used after that.
      Context requested = t->ctx;
      updates.cv.notify_all();
      l.unlock();
      // Waiting for the slot follows the updater's context, since the requester's call may already
      // have returned.
      if (!jobs.Submit({requested, policy, true}, ctx.Token())) return;
      log.Debug("submitted priority job");
    } else if (clock.Now() >= next) {
      l.unlock();
      if (!jobs.Submit({ctx, policy, false}, ctx.Token())) return;
      log.Debug("submitted job");
    } else {
      // Woken with neither a request nor a due time: wait again for the same `next`.
      continue;
    }
    // A priority build also restarts the interval. With one hour and a build due at 11:00, a
    // request submitted at 10:40 moves it to 11:40.
    next = clock.Now() + interval;
  }
}

// ---- operations ----

util::Status UpdateManager::Set(storage::PolicyPtr policy) {
  if (!policy) return util::Fail("nil policy");
  log_.Debug("setting policy", lg::Int("policy", policy->ID));
  if (auto s = WaitReady(Context()); !s) return s;
  if (policy->Sources.empty()) return util::Fail(util::Sprintf("policy %d contains no Suricata sources", policy->ID));
  if (auto s = policy->Validate(); !s) return s;
  // Keeps storing and restarting one step against other Set and Remove calls, so the running
  // updater matches the stored record. If storing fails, the previous updater goes on.
  std::lock_guard g(set_mu_);
  if (auto s = policy_store_->Set(ctx_, policy); !s) return s;
  StartUpdater(ctx_, policy);
  return util::Ok();
}

util::Status UpdateManager::Remove(int64_t id) {
  log_.Debug("removing policy", lg::Int("id", id));
  if (auto s = WaitReady(Context()); !s) return s;
  std::lock_guard g(set_mu_);
  StopUpdater(id);
  {
    std::unique_lock l(mu_policy_updater_);
    // From here Update reports the id as nonexistent. Jobs already queued or building hold their
    // own policy pointer and are not withdrawn.
    policy_updater_channels_.erase(id);
  }
  return policy_store_->Remove(ctx_, id);
}

util::Status UpdateManager::Update(const Context& ctx, int64_t id) {
  if (auto s = WaitReady(ctx); !s) return s;
  std::shared_ptr<UpdateQueue> q;
  {
    std::shared_lock l(mu_policy_updater_);
    auto it = policy_updater_channels_.find(id);
    // The copied pointer keeps the queue alive should Remove erase the map entry while this call
    // waits.
    if (it != policy_updater_channels_.end()) q = it->second;
  }
  if (!q) return util::Fail(util::Sprintf("nonexistent policy %d", id));
  auto [both, cancel] = context::Merge(ctx, ctx_);
  UpdateQueue::Ticket t{ctx};
  std::unique_lock l(q->mu);
  q->offers.push_back(&t);
  q->cv.notify_all();
  q->cv.wait(l, both.Token(), [&] { return t.taken; });
  // Checked before the contexts, so a ticket taken just as one of them ended still counts as
  // success.
  if (t.taken) {
    log_.Debug("priority policy update triggered", lg::Int("id", id));
    return util::Ok();
  }
  // Still under q->mu: the updater must not find a pointer to a ticket whose call has returned.
  std::erase(q->offers, &t);
  if (auto e = ctx_.Err()) return util::Fail(util::Errorf("manager context: %w", *e));
  return util::Fail(ctx.Err().value_or(context::ErrCanceled));
}

std::optional<JobStatus> UpdateManager::Status(const Context& ctx, int64_t id) {
  // An empty result covers a failed wait as well as a policy that is not being built, including
  // one whose job is only queued.
  if (!WaitReady(ctx)) return std::nullopt;
  std::lock_guard g(mu_processing_);
  auto it = processing_policy_jobs_.find(id);
  if (it == processing_policy_jobs_.end()) return std::nullopt;
  return it->second;
}

// ---- running ----

util::Status UpdateManager::Run(int workers, vxsync::Channel<Output>& out) {
  if (auto e = ctx_.Err()) return util::Fail(*e);
  uint32_t idle = 0;
  // Swaps 0 for 1 in one atomic step, so of two concurrent calls one is refused; Reset puts 0 back
  // on every way out.
  if (!running_.compare_exchange_strong(idle, 1)) return util::Fail("update manager already running");
  struct Reset {
    std::atomic<uint32_t>& r;
    ~Reset() { r.store(0); }
  } reset{running_};
  log_.Debug("starting update manager");
  auto [run, cancel_run] = context::WithCancel(ctx_);
  struct CancelRun {
    context::CancelFunc& f;
    ~CancelRun() { f(); }
  } cancel_guard{cancel_run};

  auto policies = policy_store_->GetAll(run);
  if (!policies) return util::Fail(util::Errorf("get all policies: %w", policies.error()));
  if (auto s = storage::filesystem::MakeDirs(output_dir_, 0750); !s)
    return util::Fail(util::Errorf("creating output directory: %q: %w", output_dir_.string(), s.error()));

  int n = workers;
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one worker.
  if (n < 1) n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::jthread> threads;
  threads.reserve(static_cast<size_t>(n));
  for (int i = 1; i <= n; ++i) {
    fs::path dir = work_dir_ / util::Sprintf("worker-%02d", i);
    if (auto s = storage::filesystem::MakeDirs(dir, 0750); !s) {
      // Must come before the joins: the guard would cancel only at return, and the workers already
      // started would keep waiting for jobs.
      cancel_run();
      threads.clear();  // joins the workers already started
      return util::Fail(util::Errorf("starting workers: %w",
                                     util::Errorf("creating worker directory %q: %w", dir.string(), s.error())));
    }
    threads.emplace_back([this, i, run, &out] {
      vxsync::NameThisThread(util::Sprintf("rule-worker-%d", i));
      Worker(i, run, out);
    });
  }
  for (const auto& p : *policies) {
    // Stores other than the manager's own may hold policies that Set would refuse.
    if (auto v = p->Validate(); !v) {
      log_.Error("skipping invalid policy", lg::Int("policy", p->ID), lg::Err(v.error()));
      continue;
    }
    StartUpdater(run, p);
  }
  {
    // Opened last, so Set and Remove cannot interleave with the loop above, which starts updaters
    // without set_mu_.
    std::lock_guard g(ready_mu_);
    ready_ = true;
    ready_cv_.notify_all();
  }
  threads.clear();  // waits for every worker
  cancel_run();
  // Updaters started by Set hang on ctx_ and not on run, so cancelling run alone would not end
  // them.
  StopAllUpdaters();
  {
    std::lock_guard g(mu_processing_);
    // Drops jobs that were deferred behind a build when the workers stopped, so none is carried
    // into another Run.
    pending_.clear();
    building_.clear();
  }
  return util::Ok();
}

namespace {

// A build that throws ends as a failed build of its policy, reported in its
// output like any other failure, and the worker goes on.
Output ProcessGuarded(const Context& ctx, const BuildEnv& env, const storage::Policy& p) {
  std::string what;
  try {
    return Process(ctx, env, p);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  env.log.Error("building policy", lg::Int("policy", p.ID), lg::String("error", what));
  Output o;
  o.PolicyID = p.ID;
  o.SourceErrs[""].push_back(util::Errorf("building policy %d: %s", p.ID, what));
  return o;
}

}  // namespace

void UpdateManager::Worker(int id, const Context& run, vxsync::Channel<Output>& out) {
  const auto log = log_.Named("manager/worker").With({lg::Int("worker", id)});
  log.Debug("start worker");
  fs::path dir = work_dir_ / util::Sprintf("worker-%02d", id);
  const fs::path tmp = storage::filesystem::TempDirectory();
  if (auto s = storage::filesystem::MakeDirs(dir, 0750); !s) {
    log.Error("creating work directory", lg::Err(s.error()));
    dir = tmp;
    log.Warn("using work directory", lg::String("directory", dir.string()));
  }
  log.Debug("using work directory", lg::String("directory", dir.string()));
  BuildEnv env{log, source_manager_.get(), output_dir_, dir, limits_};

  bool stop = false;
  while (!stop) {
    auto job = jobs_->Take(run.Token());
    if (!job) break;
    const int64_t pid = job->policy->ID;
    log.Debug(job->priority ? "priority job" : "regular job", lg::Int("policy", pid));
    {
      std::lock_guard g(mu_processing_);
      // The worker does not wait for the other build but takes the next job. If two more jobs for
      // the policy arrive meanwhile, the second overwrites the first and one extra build follows.
      if (building_.contains(pid)) {
        // Built once after the running build, with the newest record.
        pending_[pid] = std::move(*job);
        log.Debug("policy build in progress, job deferred", lg::Int("policy", pid));
        continue;
      }
      building_.insert(pid);
    }
    for (;;) {
      const auto started = clock_->WallNow();
      {
        std::lock_guard g(mu_processing_);
        processing_policy_jobs_[pid] = JobStatus{job->policy, started};
      }
      // Runs under Run's context, not the job's, so a requester that gives up does not stop the
      // build.
      Output o = ProcessGuarded(run, env, *job->policy);
      o.StartUTC = started;
      {
        std::lock_guard g(mu_processing_);
        // Status stops reporting the policy before its result is sent, but building_ keeps it
        // claimed, so no later build can overtake this result.
        processing_policy_jobs_.erase(pid);
      }
      if (!out.Send(std::move(o), run.Token())) {
        log.Debug("context canceled while sending output", lg::Int("policy", pid));
        stop = true;
      } else {
        log.Debug("job complete", lg::Int("policy", pid));
      }
      // Held across both the lookup and the release of the claim: a job deferred between the two
      // would stay in pending_ with no worker to pick it up.
      std::lock_guard g(mu_processing_);
      auto next = pending_.find(pid);
      if (stop || next == pending_.end()) {
        building_.erase(pid);
        break;
      }
      // The claim in building_ stays in place, so this worker goes straight into the next round.
      job = std::move(next->second);
      pending_.erase(next);
      log.Debug("building deferred job", lg::Int("policy", pid));
    }
  }
  log.Debug("stop worker");
  // The fallback is the shared temporary directory, which must not be deleted with the worker.
  if (dir != tmp) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) {
      log.Error("removing work directory", lg::String("error", ec.message()), lg::String("directory", dir.string()));
    } else {
      log.Debug("removed work directory", lg::String("directory", dir.string()));
    }
  }
}

}  // namespace tavrin::updater
