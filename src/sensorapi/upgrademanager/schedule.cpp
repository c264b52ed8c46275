/*
 * Opens update windows when a schedule's recurrence rule comes due, queues the matching sensors
 * and follows them until the window has a result. Start loads the schedules and restores open
 * windows, then one loop thread sleeps until the next opening, strict end, monitor pass or change
 * notice. An opening queues sensors; later monitor passes refresh their statuses, and the counts
 * decide the result written to the rows. Status calls and retries use the same entries, so locks
 * nest in one order: mu_, then a schedule's mu, then an item's mu.
 */
#include "sensorapi/upgrademanager/schedule.h"

#include <algorithm>
#include <charconv>
#include <future>

#include "domain/errors.h"
#include "lib/logctl/logctl.h"
#include "lib/sql/sql.h"
#include "lib/util/timestamp.h"
#include "lib/vxjson/record.h"

namespace tavrin::sensorapi::upgrademanager {

using domain::UpdateStatus;
using domain::WindowResultStatus;

// ---- counts and results

StatusClass ClassOf(UpdateStatus s) {
  // Idle and Unavailable count as success beside Completed, so a window does not wait for such
  // sensors. A status not named here, such as Available, falls to Incomplete and holds the window
  // open until it changes or the window is stopped.
  switch (s) {
    case UpdateStatus::Idle:
    case UpdateStatus::Unavailable:
    case UpdateStatus::Completed: return StatusClass::Success;
    case UpdateStatus::InProgress:
    case UpdateStatus::InDownloading: return StatusClass::Running;
    case UpdateStatus::Failed:
    case UpdateStatus::DownloadTimeout: return StatusClass::Failure;
    default: return StatusClass::Incomplete;
  }
}

void StatusCount::Add(UpdateStatus s) {
  ++total;
  switch (ClassOf(s)) {
    case StatusClass::Success: ++success; break;
    case StatusClass::Running: ++running; break;
    case StatusClass::Failure: ++failure; break;
    case StatusClass::Incomplete: ++incomplete; break;
  }
}

// The order of the tests matters. With 5 sensors, 3 successes and 2 failures settle all of them
// and give partial success, and 5 failures give failed. With 3 successes, 1 failure and 1
// incomplete the counts are not settled, so stillRunning chooses between running and incomplete.
WindowResultStatus ResultOf(const StatusCount& c, bool stillRunning) {
  if (c.total == 0) return std::string(domain::WindowResultNone);
  if (c.success == c.total) return std::string(domain::WindowResultSuccess);
  if (c.success + c.failure == c.total)
    return std::string(c.failure == c.total ? domain::WindowResultFailed : domain::WindowResultPartialSuccess);
  if (stillRunning) return std::string(domain::WindowResultRunning);
  return std::string(domain::WindowResultIncomplete);
}

// Waiting sensors keep a window running until it is stopped. With 2 incomplete and 0 running the
// answer is true before the stop and false after it; a sensor that is itself running keeps it true
// either way.
bool StillRunning(const StatusCount& c, bool stopped) { return c.running > 0 || (!stopped && c.incomplete > 0); }

// ---- state

struct UpgradeScheduleManager::policyState {
  int64_t policyID = 0;
  // Holds the same item objects as the schedule's updateItems, so one refresh of an item serves
  // the counts of both the policy and the whole window.
  std::vector<UpdateItemPtr> sensors;
  WindowResultStatus status = std::string(domain::WindowResultNone);
  bool isRunning = false;
  bool stopped = false;
  util::TimePoint startedAt{};
  // Set once, when this policy's own sensors are settled, which can be earlier than the end of the
  // whole window.
  std::optional<util::TimePoint> endAt;
};

namespace {

// Counts the statuses already held in the items, with no database or live read, so it can run
// under a schedule's lock. The result is as fresh as the last refreshItem on each item.
StatusCount countCached(const std::vector<UpdateItemPtr>& items) {
  StatusCount c;
  for (const auto& item : items) {
    if (!item) continue;
    std::shared_lock l(item->mu);
    c.Add(item->updateStatus);
  }
  return c;
}

// The five counts as a window row, a run row and a status reply carry them.
template <class R>
void putCounts(R& r, const StatusCount& c) {
  r.TargetCount = c.total;
  r.SuccessCount = c.success;
  r.FailureCount = c.failure;
  r.IncompleteCount = c.incomplete;
  r.RunningCount = c.running;
}

bool noRows(const util::Error& e) { return e.Is(sql::ErrNoRows) || e.Is(domain::ErrNotFound); }

}  // namespace

// One entry per schedule, shared by pointer: a caller that got it from find can go on using it
// after the map has dropped or replaced it.
struct UpgradeScheduleManager::schedule {
  schedule(const domain::UpgradeSchedulePolicy& r, config::RecurrenceSet s)
      : scheduleID(r.ID),
        set(std::move(s)),
        windowDurationMinutes(r.WindowDurationMinutes),
        isActive(r.IsActive),
        mode(r.ScheduleMode) {}

  // Fixed for the entry's life: a changed record makes a new entry.
  const int64_t scheduleID;
  const config::RecurrenceSet set;
  const int64_t windowDurationMinutes;
  const bool isActive;
  const domain::ScheduleMode mode;

  // Guards the fields below; the const ones above need no lock. Code holding this lock must not go
  // on to take the manager's mu_, because GetStatusByPolicyID takes the two in the opposite order
  // and both threads could block for good.
  mutable std::shared_mutex mu;
  std::map<std::string, UpdateItemPtr> updateItems;
  // Key 0 gathers the sensors that belong to no policy.
  std::map<int64_t, policyState> policies;
  // The ID of the window row, which is also the key under which the monitor writes counts and the
  // result.
  int64_t currentRunID = 0;
  bool isRunning = false;
  // Set when a strict window reaches its end. isRunning can still be true then, while updates
  // already begun are followed to their finish.
  bool stopped = false;
  util::TimePoint startedAt{};
  std::optional<util::TimePoint> endAt;
  // Counts the windows opened on the schedule: a strict end meant for an
  // earlier window leaves a later one alone.
  uint64_t window = 0;

  std::chrono::nanoseconds length() const { return std::chrono::minutes(windowDurationMinutes); }
  bool strict() const { return mode == domain::ScheduleMode::Strict; }
  // Called with the write lock held.
  void updatePolicies(domain::DBRepo& db, util::TimePoint now);
};

// Relies on the items having been refreshed just before, as MonitorActiveSchedules does, because
// it counts cached statuses. It uses the schedule's stopped flag, so waiting sensors of every
// policy cease to count as running together.
void UpgradeScheduleManager::schedule::updatePolicies(domain::DBRepo& db, util::TimePoint now) {
  for (auto& [id, p] : policies) {
    if (p.sensors.empty()) continue;
    const StatusCount c = countCached(p.sensors);
    const WindowResultStatus status = ResultOf(c, StillRunning(c, stopped));
    const WindowResultStatus previous = p.status;
    p.status = status;
    p.isRunning = status == domain::WindowResultRunning;
    // The first end time is kept; later passes over a settled policy leave it unchanged.
    if (!p.isRunning && !p.endAt) p.endAt = now;
    // The schedule's record carries the result of the policy that changed
    // last.
    if (status != previous) (void)db.UpdateUpgradeSchedulePolicyLastUpdateStatus(scheduleID, now, status);
  }
}

UpgradeScheduleManager::UpgradeScheduleManager(domain::DBRepo& db, UpdateEnqueuer& enqueuer, UpgradeMetrics* metrics,
                                               ScheduleOptions options)
    : db_(db), enqueuer_(enqueuer), metrics_(metrics), options_(std::move(options)) {
  if (!options_.clock) options_.clock = timeapi::SystemClock();
  // A zero or negative interval would make the monitor due on every pass of the loop, which would
  // then spin without sleeping.
  if (options_.monitorInterval <= std::chrono::nanoseconds::zero()) options_.monitorInterval = std::chrono::seconds(60);
  readers_ =
      std::make_unique<vxsync::BlockingPool>(std::max<size_t>(1, options_.readThreads), 1 << 16, "schedule-reads");
}

UpgradeScheduleManager::~UpgradeScheduleManager() {
  Stop();
  // Stop returns early on a manager that never started or whose Start failed, so the pool made in
  // the constructor is stopped here as well.
  readers_->Stop();
}

UpgradeScheduleManager::schedulePtr UpgradeScheduleManager::find(int64_t id) const {
  // Returns a shared pointer and lets go of mu_, so callers can lock the entry or read the
  // database without holding up the map.
  std::shared_lock l(mu_);
  auto it = scheduleMap_.find(id);
  return it == scheduleMap_.end() ? nullptr : it->second;
}

std::unique_lock<std::mutex> UpgradeScheduleManager::stripe(const std::string& uid) {
  // With no lock table configured the returned lock owns nothing, and callers hold it in the same
  // way.
  if (!options_.locks) return {};
  return options_.locks->Lock(uid);
}

// ---- start and stop

util::Status UpgradeScheduleManager::Start() {
  {
    // The flag is claimed before any loading, so a second Start returns Ok at once instead of
    // loading twice and replacing the loop thread.
    std::unique_lock l(mu_);
    if (running_) return util::Ok();
    running_ = true;
  }
  // Gives the claim back, so that a Start that failed on the database can be tried again.
  auto fail = [this](util::Error e) {
    std::unique_lock l(mu_);
    running_ = false;
    return util::Fail(std::move(e));
  };
  auto all = db_.GetAllUpgradeSchedulePolicies();
  if (!all) {
    logctl::Errorf("failed to get all upgrade schedule policies: %v", all.error());
    return fail(all.error());
  }
  for (const auto& r : *all) {
    // Inactive ones too, as a change notice enters them: they open no
    // window, but one left open on them is restored and followed to its end.
    auto set = config::RecurrenceSet::Parse(r.RRule);
    // One unreadable rule costs that schedule alone; the others still load.
    if (!set) {
      logctl::Errorf("failed to convert rrule to rrule.Set: %v", set.error());
      continue;
    }
    auto s = std::make_shared<schedule>(r, std::move(*set));
    std::unique_lock l(mu_);
    scheduleMap_[r.ID] = std::move(s);
  }
  auto policies = db_.GetPoliciesWithUpgradeScheduleID();
  if (!policies) {
    logctl::Errorf("failed to get policyScheduleMap: %v", policies.error());
    return fail(policies.error());
  }
  const util::TimePoint t = now();
  {
    std::unique_lock l(mu_);
    policyScheduleMap_ = std::move(*policies);
    recomputeNextActiveTimeLocked(t);
  }

  endHeap restored;
  auto windows = db_.GetRunningScheduleWindows();
  if (!windows) {
    // Not a reason to fail: without the earlier windows the schedules can still open new ones.
    logctl::Warnf("Unable to restore previous schedule state: %v", windows.error());
  } else {
    for (const auto& [id, w] : *windows) {
      // An incomplete window comes back with isRunning false: its policies can be asked for their
      // status, while the monitor leaves it alone.
      if (w.Status != domain::WindowResultRunning && w.Status != domain::WindowResultIncomplete) continue;
      auto s = find(id);
      if (!s) {
        logctl::Warnf("Schedule %d not found in scheduleMap", id);
        continue;
      }
      std::map<std::string, std::vector<std::string>> snapshot;
      util::Status decoded = vxjson::Decode(w.PolicySensorsSnapshot, snapshot);
      std::map<int64_t, std::vector<std::string>> byPolicy;
      if (decoded) {
        for (auto& [key, uids] : snapshot) {
          int64_t pid = 0;
          // The snapshot's keys are policy IDs written as text, as onActiveTick encodes them. The
          // whole key must be a number: "12" gives 12, while "12x" stops at the x and is refused.
          // One bad key drops the whole window from the restore.
          auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), pid);
          if (ec != std::errc{} || end != key.data() + key.size()) {
            decoded = util::Fail(util::Errorf("policy key %q is not a number", key));
            break;
          }
          byPolicy[pid] = std::move(uids);
        }
      }
      if (!decoded) {
        logctl::Errorf("failed to unmarshal policy sensors snapshot for schedule %d: %v", id, decoded.error());
        continue;
      }
      endItem e;
      e.scheduleID = id;
      for (const auto& [pid, uids] : byPolicy) {
        e.policyIDs.insert(pid);
        e.uids.insert(e.uids.end(), uids.begin(), uids.end());
      }
      e.end = w.WindowStartAt + s->length();
      // A freshly loaded entry has window 0, so the restored window becomes number 1 here and on
      // the entry. The next opening makes it 2, and this end then no longer matches.
      e.window = 1;
      if (s->strict()) {
        // For a 120-minute window begun at 01:00, a start at 02:30 finds 90 minutes elapsed and
        // leaves the end at 03:00. A start at 04:00 finds 180, marks the schedule stopped, and the
        // end is already due on the loop's first pass.
        const auto elapsed = t - w.WindowStartAt;
        if (elapsed >= s->length()) {
          std::unique_lock sl(s->mu);
          s->stopped = true;
          logctl::Infof("Schedule %d window exceeded duration (%v >= %v), marking as stopped", id, elapsed,
                        s->length());
        }
        // Also past its end: the sensors still waiting in the queue are taken
        // back at once, as the end would have done had the server run.
      }
      for (const auto& [pid, uids] : byPolicy) {
        if (uids.empty()) continue;
        std::vector<UpdateItemPtr> items;
        for (const auto& uid : uids) {
          auto r = db_.GetSensorUpdateStatus(uid);
          if (!r) {
            logctl::Warnf("failed to get sensor update status for uid %s: %v", uid, r.error());
            continue;
          }
          // startedAt is not filled in, as the time this sensor was queued is not in the record;
          // refreshItem measures a duration just for items that have one.
          auto item = std::make_shared<UpdateItem>(uid);
          item->updateStatus = r->UpdateStatus;
          item->isOfflineUpdate = r->IsOfflineUpdate;
          items.push_back(std::move(item));
        }
        auto again = find(id);
        if (!again) {
          logctl::Warnf("schedule %d not found in scheduleMap, skipping policy %d restoration", id, pid);
          continue;
        }
        {
          std::unique_lock sl(again->mu);
          for (const auto& item : items) again->updateItems[item->uid] = item;
          policyState p;
          p.policyID = pid;
          p.sensors = std::move(items);
          p.status = w.Status;
          p.isRunning = w.Status == domain::WindowResultRunning;
          p.stopped = again->stopped;
          p.startedAt = w.WindowStartAt;
          again->policies[pid] = std::move(p);
          again->isRunning = w.Status == domain::WindowResultRunning;
          again->currentRunID = w.ID;
          again->startedAt = w.WindowStartAt;
          again->endAt = w.WindowEndAt;
          again->window = 1;
        }
        // Taken after the schedule's lock has been released, to keep to the lock order.
        std::unique_lock l(mu_);
        policyScheduleMap_[pid] = id;
      }
      if (s->strict()) {
        std::shared_lock sl(s->mu);
        // The number is still 0 when no policy with sensors was restored, and then there is
        // nothing to take back at the end.
        if (s->window == 1) restored.push_back(std::move(e));
      }
    }
  }
  std::lock_guard l(lifeMu_);
  // The heap moves into the loop thread, which alone uses it from here on, so it needs no lock.
  loop_ = std::jthread([this, heap = std::move(restored)](std::stop_token st) mutable { run(st, std::move(heap)); });
  return util::Ok();
}

void UpgradeScheduleManager::Stop() {
  {
    // mu_ is released before the join below: the loop takes mu_ on each pass, and holding it here
    // would leave both threads waiting.
    std::unique_lock l(mu_);
    if (!running_) return;
    running_ = false;
  }
  std::lock_guard l(lifeMu_);
  if (loop_.joinable()) {
    // The request also cuts short a sleep, through the stop callback in run. The pool is stopped
    // after the join, so a monitor pass under way can finish its reads.
    loop_.request_stop();
    loop_.join();
  }
  readers_->Stop();
  logctl::Infof("UpgradeScheduleManager stopped");
}

util::Status UpgradeScheduleManager::ScheduleChangeNotify(int64_t scheduleID) {
  std::unique_lock l(mu_);
  pendingScheduleIDs_.insert(scheduleID);
  // One notice carries every change since the loop last looked.
  signalled_ = true;
  // Wakes the pass now sleeping. signalled_ covers a notice that comes while the loop is busy: the
  // next pass sees the flag and does not sleep at all.
  wake_.request_stop();
  return util::Ok();
}

// ---- the loop

std::optional<util::TimePoint> UpgradeScheduleManager::recomputeNextActiveTimeLocked(util::TimePoint now) {
  // Needs mu_ held for writing, since it replaces nextActives_. If schedules 3 and 7 are next due
  // at 02:00 and 5 at 03:00, it returns 02:00 and stores 3 and 7. With no active schedule due
  // again it stores an empty list and returns nothing.
  std::optional<util::TimePoint> best;
  std::vector<int64_t> actives;
  for (const auto& [id, s] : scheduleMap_) {
    if (!s->isActive) continue;
    auto next = s->set.NextAfter(now);
    if (!next) continue;
    if (!best || *next < *best) {
      best = next;
      actives = {id};
    } else if (*next == *best) {
      actives.push_back(id);
    }
  }
  nextActives_ = std::move(actives);
  return best;
}

std::vector<int64_t> UpgradeScheduleManager::NextActives() const {
  std::shared_lock l(mu_);
  return nextActives_;
}

// Each pass handles changes first, then ended windows, then openings, then the monitor, so an
// opening works with the newest records. The heap keeps the soonest end at its front.
void UpgradeScheduleManager::run(std::stop_token st, endHeap heap) {
  const endLater later;
  std::make_heap(heap.begin(), heap.end(), later);
  std::optional<util::TimePoint> next;
  {
    std::unique_lock l(mu_);
    next = recomputeNextActiveTimeLocked(now());
  }
  util::TimePoint nextMonitor = now() + options_.monitorInterval;
  while (!st.stop_requested()) {
    // A stop source cannot be reset once used, so each pass makes a new one. wake_ shares its
    // state, which is how a notice reaches this sleep. Flag and source are handled under one lock,
    // so no notice falls between them.
    std::stop_source wake;
    bool signalled = false;
    {
      std::unique_lock l(mu_);
      signalled = signalled_;
      wake_ = wake;
    }
    if (!signalled) {
      util::TimePoint deadline = nextMonitor;
      if (next) deadline = std::min(deadline, *next);
      if (!heap.empty()) deadline = std::min(deadline, heap.front().end);
      // Refers to the local wake; it is destroyed at the end of this block, before wake is.
      std::stop_callback cut(st, [&wake] { wake.request_stop(); });
      options_.clock->SleepUntil(deadline, wake.get_token());
    }
    if (st.stop_requested()) break;
    const util::TimePoint t = now();

    std::set<int64_t> changed;
    {
      std::unique_lock l(mu_);
      if (signalled_) {
        changed.swap(pendingScheduleIDs_);
        signalled_ = false;
      }
    }
    if (!changed.empty()) {
      applyChanges(changed);
      std::unique_lock l(mu_);
      next = recomputeNextActiveTimeLocked(t);
    }

    std::vector<endItem> ended;
    while (!heap.empty() && heap.front().end <= t) {
      std::pop_heap(heap.begin(), heap.end(), later);
      ended.push_back(std::move(heap.back()));
      heap.pop_back();
    }
    if (!ended.empty()) onWindowEnd(ended);

    if (next && *next <= t) {
      onActiveTick(t, heap);
      // onActiveTick appends ends without keeping heap order, so it is rebuilt before the front is
      // read again.
      std::make_heap(heap.begin(), heap.end(), later);
      // Occurrences that passed meanwhile are not caught up.
      std::unique_lock l(mu_);
      next = recomputeNextActiveTimeLocked(t);
    }

    if (nextMonitor <= t) {
      MonitorActiveSchedules();
      // Steps from the due time, not from now, so small delays do not add up. With a 60 s interval
      // and a pass due at 100 s, running it at 105 s sets the next to 160 s. Running it at 170 s
      // finds 160 already past and sets 230 s.
      nextMonitor += options_.monitorInterval;
      if (nextMonitor <= t) nextMonitor = t + options_.monitorInterval;
    }
  }
}

void UpgradeScheduleManager::applyChanges(const std::set<int64_t>& ids) {
  // A record that is gone removes the entry. A failed read or a rule that does not parse leaves
  // the old entry in force until another notice arrives.
  for (int64_t id : ids) {
    auto r = db_.GetUpgradeSchedulePolicy(id);
    if (!r) {
      if (r.error().Is(sql::ErrNoRows)) {
        std::unique_lock l(mu_);
        scheduleMap_.erase(id);
      } else {
        logctl::Errorf("failed to get upgrade schedule policy: scheduleID=%d, error=%v", id, r.error());
      }
      continue;
    }
    auto set = config::RecurrenceSet::Parse(r->RRule);
    if (!set) {
      logctl::Errorf("failed to convert rrule to rrule.Set: scheduleID=%d, error=%v", id, set.error());
      continue;
    }
    auto fresh = std::make_shared<schedule>(*r, std::move(*set));
    // A window open on the old entry stays followed: its sensors are queued
    // and its rows say "running" until the monitor ends it.
    if (auto old = find(id)) {
      std::shared_lock ol(old->mu);
      // Copies pointers, so the old and new entries refer to the same items and a status refresh
      // shows in both.
      fresh->updateItems = old->updateItems;
      fresh->policies = old->policies;
      fresh->currentRunID = old->currentRunID;
      fresh->isRunning = old->isRunning;
      fresh->stopped = old->stopped;
      fresh->startedAt = old->startedAt;
      fresh->endAt = old->endAt;
      // Ends waiting in the heap name a schedule ID and a window number. Carrying the number over
      // lets them still match the new entry; they keep the end time worked out at the opening,
      // even if the duration has changed.
      fresh->window = old->window;
    }
    std::unique_lock l(mu_);
    scheduleMap_[id] = std::move(fresh);
  }
}

util::Result<int64_t> UpgradeScheduleManager::globalScheduleID() {
  // Zero means that no global schedule is set: no global group, no policy on it, or no schedule on
  // the policy. Other read errors are returned as errors, since onActiveTick treats zero as leave
  // to open the ordinary schedules.
  auto g = db_.GetGlobalGroup();
  if (!g) {
    if (noRows(g.error())) return int64_t{0};
    return util::Fail(g.error());
  }
  const int64_t policy = g->PolicyID.value_or(0);
  if (policy == 0) return int64_t{0};
  auto p = db_.GetPolicyByID(policy);
  if (!p) {
    if (noRows(p.error())) return int64_t{0};
    return util::Fail(p.error());
  }
  return p->UpgradeScheduleID.value_or(0);
}

util::Result<std::vector<UpgradeScheduleManager::updateSensor>> UpgradeScheduleManager::getUpdateSensors(
    int64_t scheduleID, bool global) {
  // Columns and values correspond by position, so the two lists must change together. They select
  // sensors with automatic and scheduled updates both on and an update available.
  static const std::vector<std::string> columns = {"UpdatesAuto", "ScheduleUpdate", "ImageUpdateStatus"};
  const std::vector<sql::Value> values = {true, true, static_cast<int64_t>(UpdateStatus::Available)};
  auto found = db_.GetSensorsByScheduleID(scheduleID, columns, values, {}, global);
  if (!found) return util::Fail(found.error());
  std::vector<updateSensor> out;
  out.reserve(found->size());
  for (const auto& s : *found)
    out.push_back({scheduleID, s.UID, s.UpdatesViaTavrin, s.PolicyID.value_or(0), s.UpdatedAt});
  return out;
}

void UpgradeScheduleManager::onActiveTick(util::TimePoint t, endHeap& heap) {
  // Works in two steps: first it opens a window for each chosen schedule, then it queues the
  // sensors of all of them in one common order.
  std::vector<int64_t> actives;
  {
    std::shared_lock l(mu_);
    actives = nextActives_;
  }
  auto running = [](const schedule& s) {
    std::shared_lock l(s.mu);
    return s.isRunning;
  };
  // The global policy's schedule, read once for the tick; a failed read
  // opens nothing.
  auto global = globalScheduleID();
  std::vector<std::pair<schedulePtr, bool>> chosen;
  for (int64_t id : actives) {
    auto s = find(id);
    if (!s || !global) continue;
    if (*global == id) {
      // The global schedule alone; like any other it never opens a window
      // over one still open.
      chosen.clear();
      if (!running(*s)) chosen.emplace_back(s, true);
      break;
    }
    // With a global schedule set, the others open nothing, even at times when the global one is
    // not due. If it is 4, a tick for 2 and 4 opens 4 alone, and a tick for 2 and 3 opens none.
    if (*global != 0) continue;
    if (s->isActive && !running(*s)) chosen.emplace_back(s, false);
  }

  std::vector<updateSensor> all;
  for (const auto& [s, isGlobal] : chosen) {
    const int64_t id = s->scheduleID;
    auto sensors = getUpdateSensors(id, isGlobal);
    if (!sensors) {
      logctl::Errorf("failed to get update sensors: scheduleID=%d, error=%v", id, sensors.error());
      continue;
    }
    uint64_t window = 0;
    {
      // Clears what the previous window left behind. The number goes up even if no sensor matches,
      // so an end still in the heap for the earlier window is ignored.
      std::unique_lock sl(s->mu);
      s->updateItems.clear();
      s->policies.clear();
      s->endAt.reset();
      s->startedAt = t;
      window = ++s->window;
    }
    all.insert(all.end(), sensors->begin(), sensors->end());
    // No matching sensors means no rows and isRunning left false, so the schedule is free to open
    // at its next occurrence.
    if (sensors->empty()) continue;

    std::map<std::string, std::vector<std::string>> snapshot;
    endItem e;
    e.scheduleID = id;
    for (const auto& u : *sensors) {
      snapshot[std::to_string(u.policyID)].push_back(u.uid);
      e.policyIDs.insert(u.policyID);
      e.uids.push_back(u.uid);
    }
    vxjson::EncodeOptions opts;
    opts.trailing_newline = false;
    std::string text = "{}";
    if (auto enc = vxjson::Encode(snapshot, opts)) {
      text = std::move(*enc);
    } else {
      logctl::Errorf("failed to marshal policy sensors snapshot: scheduleID=%d, error=%v", id, enc.error());
    }
    // A window in another mode gets no end and lasts until its sensors settle. The end is pushed
    // before the rows are written because the sensors are queued below even if a row fails, and
    // they must still be taken back in time.
    if (s->strict()) {
      e.end = t + s->length();
      e.window = window;
      heap.push_back(std::move(e));
    }

    // Every sensor counts as waiting until the first monitor pass.
    StatusCount waiting;
    // For 12 sensors this gives total 12 and incomplete 12, with the other counts at zero.
    waiting.total = waiting.incomplete = static_cast<int64_t>(sensors->size());
    domain::UpgradeScheduleWindow w;
    w.ScheduleID = id;
    w.WindowStartAt = t;
    putCounts(w, waiting);
    w.Status = std::string(domain::WindowResultRunning);
    w.PolicySensorsSnapshot = text;
    auto wid = db_.AddUpgradeScheduleWindow(w);
    if (!wid) {
      logctl::Errorf("failed to add upgrade schedule window: scheduleID=%d, error=%v", id, wid.error());
      continue;
    }
    domain::UpgradeScheduleRun run;
    run.ScheduleID = id;
    run.StartedAt = t;
    putCounts(run, waiting);
    run.Status = std::string(domain::ScheduleRunRunning);
    run.LastWindowID = *wid;
    if (auto st = db_.UpdateUpgradeScheduleWindowRuns(id, std::string(domain::ScheduleRunStateStart), run); !st) {
      logctl::Errorf("failed to update upgrade schedule window runs: scheduleID=%d, error=%v", id, st.error());
      continue;
    }
    // isRunning is set after both rows are written, because the monitor updates those rows for a
    // running schedule and needs the window's ID to do so.
    std::unique_lock sl(s->mu);
    s->currentRunID = *wid;
    s->isRunning = true;
    s->stopped = false;
  }

  // The sensors whose records changed least recently go first.
  std::stable_sort(all.begin(), all.end(),
                   [](const updateSensor& a, const updateSensor& b) { return a.lastUpdateAt < b.lastUpdateAt; });
  for (const auto& u : all) {
    auto got = enqueuer_.EnqueueUpdateWithUpdateItem(u.uid, u.isOfflineUpdate, true);
    if (!got) logctl::Warnf("failed to enqueue update: uid=%s, error=%v", u.uid, got.error());
    UpdateItemPtr item = got ? *got : nullptr;
    // A sensor that could not be queued still gets an item, so it stays in the window's counts;
    // its status is then read by UID like the others.
    if (!item) {
      item = std::make_shared<UpdateItem>(u.uid);
      item->isOfflineUpdate = u.isOfflineUpdate;
    }
    {
      std::unique_lock il(item->mu);
      // The starting point for the update duration that refreshItem reports.
      item->startedAt = now();
    }
    schedulePtr s;
    {
      std::unique_lock l(mu_);
      // A sensor outside any policy is counted in the window but has no
      // policy status to ask for.
      if (u.policyID != 0) policyScheduleMap_[u.policyID] = u.scheduleID;
      if (auto it = scheduleMap_.find(u.scheduleID); it != scheduleMap_.end()) s = it->second;
    }
    if (!s) {
      logctl::Warnf("schedule not found: scheduleID=%d", u.scheduleID);
      continue;
    }
    std::unique_lock sl(s->mu);
    s->updateItems[u.uid] = item;
    // The policy's first sensor creates the state and later ones join it.
    auto [it, made] = s->policies.try_emplace(u.policyID);
    policyState& p = it->second;
    if (made) {
      p.policyID = u.policyID;
      p.startedAt = s->startedAt;
    }
    p.isRunning = true;
    p.stopped = false;
    p.status = std::string(domain::WindowResultRunning);
    p.sensors.push_back(item);
  }
}

void UpgradeScheduleManager::onWindowEnd(const std::vector<endItem>& ended) {
  for (const auto& e : ended) {
    auto s = find(e.scheduleID);
    if (!s) {
      logctl::Warnf("schedule not found: scheduleID=%d", e.scheduleID);
      continue;
    }
    {
      // Its window already ended and a later one opened: that one keeps its
      // queued sensors and its own end.
      std::shared_lock sl(s->mu);
      if (s->window != e.window) continue;
    }
    for (const auto& uid : e.uids) {
      // Held for one sensor at a time and released at the end of each round. A cancel that fails
      // is logged and the remaining sensors are still handled.
      auto hold = stripe(uid);
      auto r = db_.UpdateSensorUpdateQueuedItem(uid, domain::UpdateActionCancel,
                                                std::string(configuration::UpgradeManagerUser));
      if (!r) logctl::Errorf("failed to update sensor update queued item for uid %s: %v", uid, r.error());
    }
    std::unique_lock sl(s->mu);
    // isRunning stays set. The monitor goes on following the sensors still running and closes the
    // window once there are none; the waiting ones no longer hold it open.
    s->stopped = true;
    for (int64_t pid : e.policyIDs)
      if (auto it = s->policies.find(pid); it != s->policies.end()) it->second.stopped = true;
  }
}

// ---- following the windows

std::optional<UpdateStatus> UpgradeScheduleManager::refreshItem(UpdateItem& item) {
  // Called from pool threads and from callers of countUpdateItemStatuses, so the item's lock is
  // held just around its fields and not during the reads.
  UpdateStatus current;
  {
    std::shared_lock l(item.mu);
    current = item.updateStatus;
  }
  domain::SensorUpdating r;
  auto live = enqueuer_.GetUpdating(item.uid);
  // A connected sensor's live record comes first, with the stored one as the fallback. If neither
  // can be read the cached status stays as it was and the caller gets nothing.
  if (!live.err && live.connected) {
    r = std::move(live.record);
  } else if (auto stored = db_.GetSensorUpdateStatus(item.uid)) {
    r = std::move(*stored);
  } else {
    logctl::Errorf("failed to get updating sensor: uid=%s, error=%v", item.uid, stored.error());
    return std::nullopt;
  }
  // Leaving early on an unchanged status avoids the write lock and keeps a finished update from
  // being measured again on later passes.
  if (r.UpdateStatus == current) return r.UpdateStatus;
  std::optional<double> took;
  {
    std::unique_lock l(item.mu);
    item.updateStatus = r.UpdateStatus;
    if (r.UpdateStatus == UpdateStatus::Completed || r.UpdateStatus == UpdateStatus::Failed) {
      const auto at = util::ParseTimestamp(r.Timestamp);
      item.endedAt = at.time;
      // Needs a start time, a readable end time and a metrics sink. A start at 02:00:00 and a
      // record stamped 02:07:30 give 450 seconds.
      if (!at.IsZero() && metrics_ && item.startedAt != util::TimePoint{})
        took = std::chrono::duration<double>(item.endedAt - item.startedAt).count();
    }
  }
  // took is set just when metrics_ is not null, so no second check is needed. The call is made
  // after the item's lock is released.
  if (took) metrics_->ObserveUpdateDuration(item.uid, *took);
  return r.UpdateStatus;
}

StatusCount UpgradeScheduleManager::countUpdateItemStatuses(const std::vector<UpdateItemPtr>& items) {
  // Submits one read per item and then waits for them all, so it must not be called from a
  // readers_ thread: with a pool of one, the reads could not begin. Each task holds its item by
  // shared pointer, which keeps it alive if the schedule drops it.
  std::vector<UpdateItemPtr> present;
  std::vector<std::future<std::optional<UpdateStatus>>> reads;
  for (const auto& item : items) {
    if (!item) continue;
    present.push_back(item);
    reads.push_back(readers_->Submit([this, item] { return refreshItem(*item); }));
  }
  StatusCount c;
  for (size_t i = 0; i < reads.size(); ++i) {
    std::optional<UpdateStatus> s;
    try {
      s = reads[i].get();
    } catch (const std::exception&) {
      // The pool stopped: read here.
      s = refreshItem(*present[i]);
    }
    // A sensor that could not be read is left out of every count, the total included.
    if (s) c.Add(*s);
  }
  return c;
}

std::optional<domain::UpgradeScheduleRunState> UpgradeScheduleManager::checkAndUpdateScheduleStatus(schedule& s) {
  std::vector<UpdateItemPtr> items;
  bool stopped = false;
  int64_t runID = 0;
  {
    // An open window is followed to its end even when the schedule was made
    // inactive meanwhile: its sensors are queued and its rows say running.
    std::shared_lock l(s.mu);
    // The lock covers just the copying of items and flags; the status reads below can be slow and
    // would otherwise block whoever needs this entry.
    if (s.updateItems.empty() || !s.isRunning) {
      // A shared lock cannot be turned into an exclusive one, so it is released first; asking for
      // the second while holding the first would block this thread.
      l.unlock();
      std::unique_lock w(s.mu);
      s.isRunning = false;
      return std::nullopt;
    }
    for (const auto& [uid, item] : s.updateItems) items.push_back(item);
    stopped = s.stopped;
    runID = s.currentRunID;
  }
  const int64_t id = s.scheduleID;
  const StatusCount c = countUpdateItemStatuses(items);
  // No sensor could be read on this pass. The window stays open and the next pass tries again.
  if (c.total == 0) return std::nullopt;
  domain::UpgradeScheduleWindow counts;
  putCounts(counts, c);
  if (auto st = db_.UpdateUpgradeScheduleWindowCounts(runID, counts); !st)
    logctl::Errorf("failed to UpdateUpgradeScheduleWindowCounts: scheduleID=%d, error=%v", id, st.error());

  domain::UpgradeScheduleRunState state = std::string(domain::ScheduleRunStateRunning);
  domain::UpgradeScheduleRunStatus runStatus = std::string(domain::ScheduleRunRunning);
  // With 7 successes, 2 failures and 1 incomplete the window stays open. Once it is stopped the
  // same counts make cut true, and it closes with the result incomplete. With 8 successes and 2
  // failures done is true, and the result is partial success.
  const bool done = c.running == 0 && c.incomplete == 0;
  const bool cut = c.running == 0 && c.incomplete > 0 && stopped;
  if (done || cut) {
    const WindowResultStatus result = ResultOf(c, false);
    // The run row has a coarser status than the window: failed if every sensor failed, completed
    // for any other ending, a cut window included.
    runStatus = std::string(done && c.failure == c.total ? domain::ScheduleRunFailed : domain::ScheduleRunCompleted);
    const util::TimePoint t = now();
    if (auto st = db_.UpdateUpgradeScheduleWindowResult(runID, result, t); !st) {
      if (done)
        logctl::Errorf("failed to UpdateUpgradeScheduleWindowResult: scheduleID=%d, currentRunID=%d, error=%v", id,
                       runID, st.error());
      else
        logctl::Errorf(
            "failed to UpdateUpgradeScheduleWindowResult (stopped): scheduleID=%d, currentRunID=%d, error=%v", id,
            runID, st.error());
    }
    {
      std::unique_lock l(s.mu);
      s.isRunning = false;
      if (!s.endAt) s.endAt = t;
    }
    state = std::string(domain::ScheduleRunStateEnd);
  }
  domain::UpgradeScheduleRun run;
  run.ScheduleID = id;
  putCounts(run, c);
  run.Status = runStatus;
  if (auto st = db_.UpdateUpgradeScheduleWindowRuns(id, state, run); !st)
    logctl::Errorf("failed to UpdateUpgradeScheduleWindowRuns: scheduleID=%d, windowStatus=%s, error=%v", id, state,
                   st.error());
  return state;
}

void UpgradeScheduleManager::MonitorActiveSchedules() {
  // Copies the IDs first so that mu_ is not held during the database work; an entry removed
  // meanwhile is skipped.
  std::vector<int64_t> ids;
  {
    std::shared_lock l(mu_);
    for (const auto& [id, s] : scheduleMap_) ids.push_back(id);
  }
  for (int64_t id : ids) {
    auto s = find(id);
    if (!s) continue;
    auto state = checkAndUpdateScheduleStatus(*s);
    if (!state) continue;
    std::unique_lock l(s->mu);
    if (*state == domain::ScheduleRunStateEnd) s->isRunning = false;
    // Comes after the status check, which has just refreshed the items. It also runs on the pass
    // that ends the window, so each policy gets its final result then.
    s->updatePolicies(db_, now());
  }
}

std::optional<ScheduleView> UpgradeScheduleManager::View(int64_t scheduleID) const {
  auto s = find(scheduleID);
  if (!s) return std::nullopt;
  // One shared lock covers the whole copy, so the view's fields belong to the same moment.
  std::shared_lock l(s->mu);
  ScheduleView v;
  v.active = s->isActive;
  v.running = s->isRunning;
  v.stopped = s->stopped;
  v.mode = s->mode;
  v.currentRunID = s->currentRunID;
  v.startedAt = s->startedAt;
  v.endAt = s->endAt;
  for (const auto& [uid, item] : s->updateItems) v.uids.push_back(uid);
  for (const auto& [pid, p] : s->policies) {
    v.policies[pid] = p.status;
    v.policiesStopped[pid] = p.stopped;
  }
  return v;
}

// ---- the operators' operations

util::Result<domain::UpgradeScheduleWindowStatusResult> UpgradeScheduleManager::GetStatusByPolicyID(int64_t policyID) {
  auto policy = db_.GetPolicyByID(policyID);
  // Any failure to read the policy reaches the caller as ErrNotFound; the cause goes to the log.
  if (!policy) {
    logctl::Warnf("GetStatusByPolicyID got GetPolicyByID error %d: %v", policyID, policy.error());
    return util::Fail(domain::ErrNotFound);
  }
  domain::UpgradeScheduleWindowStatusResult reply;
  reply.PolicyID = policyID;
  reply.ScheduleID = policy->UpgradeScheduleID.value_or(0);
  reply.Status = std::string(domain::WindowResultNone);
  reply.RunState = std::string(domain::WindowRunStateIdle);
  // From here on, each missing link (no schedule, no mapping, no entry, no state for the policy)
  // returns this idle reply with no result, not an error.
  if (reply.ScheduleID == 0) return reply;

  std::vector<UpdateItemPtr> items;
  bool stopped = false;
  {
    std::shared_lock l(mu_);
    auto m = policyScheduleMap_.find(policyID);
    if (m == policyScheduleMap_.end()) return reply;
    auto it = scheduleMap_.find(m->second);
    if (it == scheduleMap_.end()) return reply;
    const auto& s = *it->second;
    // Taken while mu_ is held, which sets the order for both locks. Both are released before the
    // sensors are read below.
    std::shared_lock sl(s.mu);
    auto p = s.policies.find(policyID);
    if (p == s.policies.end()) return reply;
    items = p->second.sensors;
    stopped = s.stopped;
    reply.ID = s.currentRunID;
    if (p->second.startedAt != util::TimePoint{}) reply.WindowStartAt = p->second.startedAt;
    reply.WindowEndAt = p->second.endAt;
  }
  const StatusCount c = countUpdateItemStatuses(items);
  // Reads current statuses rather than the monitor's last result. With 3 successes and 1 waiting
  // sensor the reply says running; once the schedule is stopped, the same counts give incomplete
  // and idle.
  const bool still = StillRunning(c, stopped);
  putCounts(reply, c);
  reply.Status = ResultOf(c, still);
  reply.RunState = std::string(still ? domain::WindowRunStateRunning : domain::WindowRunStateIdle);
  return reply;
}

util::Result<std::vector<domain::UpgradeScheduleWindowStatusResult>> UpgradeScheduleManager::GetStatusByPolicy(
    const std::vector<WindowResultStatus>& statuses) {
  const std::set<WindowResultStatus> wanted(statuses.begin(), statuses.end());
  std::vector<int64_t> ids;
  {
    std::shared_lock l(mu_);
    // The IDs are copied and the lock released because GetStatusByPolicyID locks mu_ itself, and a
    // thread must not lock a shared mutex it already holds.
    for (const auto& [pid, sid] : policyScheduleMap_) ids.push_back(pid);
  }
  std::vector<domain::UpgradeScheduleWindowStatusResult> out;
  for (int64_t pid : ids) {
    auto r = GetStatusByPolicyID(pid);
    if (!r) {
      logctl::Errorf("failed to get status by policyID: policyID=%d, error=%v", pid, r.error());
      continue;
    }
    // An empty list of statuses asks for every policy.
    if (wanted.empty() || wanted.contains(r->Status)) out.push_back(std::move(*r));
  }
  return out;
}

util::Status UpgradeScheduleManager::RetryFailedScheduleUpdates(int64_t policyID) {
  // A policy with no schedule entry or no window state has nothing to retry and returns Ok, as
  // does one without failed sensors.
  std::vector<UpdateItemPtr> items;
  {
    std::shared_lock l(mu_);
    auto m = policyScheduleMap_.find(policyID);
    if (m == policyScheduleMap_.end()) return util::Ok();
    auto it = scheduleMap_.find(m->second);
    if (it == scheduleMap_.end()) return util::Ok();
    const auto& s = *it->second;
    std::shared_lock sl(s.mu);
    auto p = s.policies.find(policyID);
    if (p == s.policies.end()) return util::Ok();
    items = p->second.sensors;
  }
  std::set<std::string> failed;
  domain::UIDList uids;
  for (const auto& item : items) {
    if (!item) continue;
    // Goes by the stored status, not the cached one, which can be as old as the last refresh.
    auto r = db_.GetSensorUpdateStatus(item->uid);
    if (!r) {
      logctl::Warnf("Failed to get sensor update status for %s: %v", item->uid, r.error());
      continue;
    }
    if (r->UpdateStatus == UpdateStatus::Failed && failed.insert(item->uid).second) uids.push_back(item->uid);
  }
  if (uids.empty()) return util::Ok();
  // The stored status goes back to available before anything is queued. If this write fails,
  // nothing is queued and the error is returned.
  if (auto st = db_.UpdateSensorUpdateStatusByUIDs(uids, UpdateStatus::Failed, UpdateStatus::Available); !st) {
    logctl::Errorf("Failed to update sensor status for retry: %v", st.error());
    return st;
  }
  for (const auto& item : items) {
    if (!item || !failed.contains(item->uid)) continue;
    bool offline = false;
    {
      std::shared_lock l(item->mu);
      offline = item->isOfflineUpdate;
    }
    // The returned item is not kept. The policy's existing item is refreshed by UID, so it picks
    // up the new attempt's status. A sensor that cannot be queued is logged and the others go on.
    if (auto r = enqueuer_.EnqueueUpdateWithUpdateItem(item->uid, offline, true); !r)
      logctl::Warnf("Failed to enqueue update for %s: %v", item->uid, r.error());
  }
  return util::Ok();
}

}  // namespace tavrin::sensorapi::upgrademanager
