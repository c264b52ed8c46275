// Many sensors' desired states recomputed at once, as a policy edit that
// reaches all of them asks. Computing a sensor's intended configuration is
// the expensive half and only reads, so each batch is computed in read
// transactions (readers and writers go on meanwhile), its shares at once on
// a few compute threads (and the recompute's own thread when it has nothing
// to store), and only stored under the write lock, in order, by the
// recompute's thread, while the compute threads read the next batch; a
// batch that another writer overtook while it was computed is computed
// again under the write lock. The reads of each pair of policies are shared
// by all their sensors for as long as no other writer has changed the
// store.

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "lib/logctl/logctl.h"
#include "lib/vxsync/pool.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

// Sensors per write transaction: the write lock is given back between
// batches, so every other writer waits for one batch at most.
constexpr size_t kRecomputeBatch = 100;
// Threads that compute a batch's sensors beside the recompute's own, each
// in a read transaction of its own (a read connection each): the
// computation is the recompute's CPU-bound half, its writes stay on the
// recompute's thread, in order. One fewer than the CPUs the process may
// use, so that the storing thread keeps one, and at most kMaxComputeThreads:
// each holds a read connection for its share of a batch, and a batch of 100
// sensors split further gives shares too small to pay for their reads.
constexpr size_t kMaxComputeThreads = 7;
size_t ComputeThreads() { return std::max<size_t>(1, vxsync::ThreadsForCPUs(kMaxComputeThreads + 1) - 1); }
// How long one write transaction of a batch may hold the write lock before
// it commits and lets the others in; the rest of the batch follows in the
// next one.
constexpr auto kWriteHold = std::chrono::milliseconds(20);
// How often a batch's sensors that another writer overtook are read again
// outside the write lock before the rest are computed under it: computed
// there, they would keep every other writer waiting (a policy layer read
// anew alone takes longer than a round's hold), but a sensor written at
// every turn must still be stored.
constexpr int kRereads = 2;

// One sensor's computed state, waiting to be stored: what it changes of
// the stored desired configuration where the computation read that (the
// whole configuration then goes on the thread that made it, not on the
// storing one), else the whole computed configuration.
struct Computed {
  bool ready = false;  // else computed again inside the write transaction
  int64_t id = 0;      // the sensor's, once ready
  std::optional<DesiredChange> change;
  IntendedConfig intended;
  vxjson::BoolMap pkgs;
};

}  // namespace

std::vector<util::Status> SensorDB::UpdateSensorsDesiredState(const std::vector<std::string>& uids,
                                                              const std::string& user) {
  std::vector<util::Status> out(uids.size(), util::Ok());
  UpdateSensorsDesiredStateEach(uids, user, [&](size_t i, const util::Status& st) { out[i] = st; });
  return out;
}

void SensorDB::UpdateSensorsDesiredStateEach(const std::vector<std::string>& uids, const std::string& user,
                                             const StoredFn& stored) {
  std::vector<util::Status> out(uids.size(), util::Ok());
  PolicySnapshots shared;
  std::call_once(compute_pool_once_, [&] {
    const size_t threads = ComputeThreads();
    compute_pool_ = std::make_unique<vxsync::BlockingPool>(threads, threads, "recompute");
  });
  const size_t compute_threads = compute_pool_->Threads();
  // The reads of each share of a batch, kept across batches as `shared` is
  // (share 0 is this thread's, the others the compute threads').
  std::vector<std::unique_ptr<PolicySnapshots>> share_snapshots;
  for (size_t i = 0; i <= compute_threads; ++i) share_snapshots.push_back(std::make_unique<PolicySnapshots>());
  // The store as this recompute last left it: any other write since then
  // may have changed a policy, and the shared reads start over.
  std::optional<uint64_t> left_at;
  // Write holds of this recompute that have ended: what a batch's reads
  // find changed by this recompute alone.
  uint64_t own_holds = 0;
  // Set when a write round found another writer had overtaken this
  // recompute while the compute threads were reading the next batch: their
  // reads are dropped before the batch after it.
  bool shares_stale = false;
  // What the recompute cost the store's writers and itself, for its log
  // line: the write transactions, their waits for the write lock and their
  // holds, and the sensors computed again under the lock because another
  // writer had overtaken their reads.
  struct Costs {
    size_t transactions = 0, overtaken_batches = 0, computed_again = 0, overtaken_by_others = 0, read_again = 0,
           given_back = 0;
    std::chrono::steady_clock::duration waited{}, held{}, longest_wait{}, longest_hold{}, reading{}, telling{},
        rereading{};
  } costs;
  const auto began = std::chrono::steady_clock::now();
  const uint64_t writes_before = lock_.WritesEnded();

  // One batch: computed without the write lock, each share of it in a read
  // transaction of its own, on the compute threads (and this thread when it
  // has nothing to store meanwhile). Writers go on meanwhile: one that ends
  // after `read_at` was taken may have changed what a share read, and the
  // write rounds see it in the count of ended writes and compute again.
  struct Batch {
    size_t at = 0, end = 0;
    std::vector<Computed> computed;
    uint64_t read_at = 0;    // ended writes when its reads began
    uint64_t own_holds = 0;  // of them, this recompute's
    std::vector<std::future<void>> running;
    void Wait() {
      for (auto& r : running)
        if (r.valid()) r.wait();
    }
  };
  // The shares refer to this frame: it is never left before they end.
  std::optional<Batch> computing;
  struct WaitAll {
    std::optional<Batch>& batch;
    ~WaitAll() {
      if (batch) batch->Wait();
    }
  } wait_all{computing};

  auto compute_share = [&](Batch& b, size_t from, size_t to, PolicySnapshots& snapshots) {
    SensorConfigSide& side = configSide("recomputing a sensor's desired state");
    auto read = sql::RunInReadTx(*db_, [&](sql::SmarterTx& tx) {
      for (size_t i = from; i < to; ++i) {
        Computed& c = b.computed[i - b.at];
        if (c.ready) continue;  // read again: only those a writer overtook
        // A sensor whose computation fails here is computed again in the
        // write transaction, where its failure is the one to report.
        auto st = sql::RecoverErrors([&] {
          const int64_t id = getSensorID(tx, uids[i]);
          c.id = id;
          c.intended = side.getIntendedConfig(*this, tx, id, snapshots);
          c.pkgs = side.getIntendedPkgs(*this, tx, id);
          if (c.intended.stored_desired) {
            c.change = desiredChangeOf(*crypter_, id, user, *c.intended.stored_desired, c.intended.config);
            c.intended = IntendedConfig{vxjson::JSONObject::New(), std::move(c.intended.filters), std::nullopt};
          }
          c.ready = true;
        });
        if (!st) c = Computed{};
      }
    });
    if (!read) logctl::Warnf("recomputing sensors %d to %d: reading: %v", from + 1, to, read.error());
  };
  // Starts computing the batch at `at`; with `here` this thread computes a
  // share of it too and the batch is computed when this returns.
  auto start = [&](size_t at, bool here) {
    (void)configSide("recomputing a sensor's desired state");
    Batch& b = computing.emplace();
    b.at = at;
    b.end = std::min(uids.size(), at + kRecomputeBatch);
    b.computed.resize(b.end - at);
    b.read_at = lock_.WritesEnded();
    b.own_holds = own_holds;
    // No share is being computed now: their reads may be dropped. Writes of
    // one sensor's own rows leave every policy read as it was.
    if ((left_at && *left_at != b.read_at && !own_row_writes_.OnlyOwnRowsBetween(*left_at, b.read_at, 0)) ||
        shares_stale) {
      shared.Clear();
      for (auto& snapshots : share_snapshots) snapshots->Clear();
      shares_stale = false;
    }
    const size_t threads = here ? compute_threads + 1 : compute_threads;
    const size_t shares = std::min(b.end - at, threads);
    const size_t per_share = (b.end - at + shares - 1) / shares;
    const size_t first_pooled = here ? 1 : 0;
    for (size_t s = first_pooled; s < shares; ++s) {
      const size_t from = std::min(b.end, at + s * per_share), to = std::min(b.end, from + per_share);
      PolicySnapshots& snapshots = *share_snapshots[here ? s : s + 1];
      if (from < to)
        b.running.push_back(
            compute_pool_->Submit([&compute_share, &b, from, to, &snapshots] { compute_share(b, from, to, snapshots); }));
    }
    if (here) compute_share(b, at, std::min(b.end, at + per_share), *share_snapshots[0]);
  };
  // Waits for the batch being computed and takes it over. A share the
  // pool could not take left its sensors not ready: they are computed in
  // the write transaction.
  auto finish = [&]() -> Batch {
    Batch& b = *computing;
    for (auto& r : b.running) {
      try {
        r.get();
      } catch (const std::exception& e) {
        logctl::Warnf("recomputing sensors %d to %d: a share was not computed: %v", b.at + 1, b.end, e.what());
      }
    }
    b.running.clear();
    Batch taken = std::move(b);
    computing.reset();
    return taken;
  };

  if (!uids.empty()) start(0, true);
  while (computing) {
    const auto waits_for_reads = std::chrono::steady_clock::now();
    Batch b = finish();
    costs.reading += std::chrono::steady_clock::now() - waits_for_reads;
    const size_t at = b.at, end = b.end;
    std::vector<Computed>& computed = b.computed;

    // The next batch is read while this one is stored, unless it names a
    // sensor of this one again: its reads would miss what this one stores.
    bool next_now = false;
    if (end < uids.size()) {
      std::unordered_set<std::string_view> here(uids.begin() + static_cast<std::ptrdiff_t>(at),
                                                uids.begin() + static_cast<std::ptrdiff_t>(end));
      const size_t next_end = std::min(uids.size(), end + kRecomputeBatch);
      next_now = std::none_of(uids.begin() + static_cast<std::ptrdiff_t>(end),
                              uids.begin() + static_cast<std::ptrdiff_t>(next_end),
                              [&](const std::string& uid) { return here.contains(uid); });
      if (next_now) start(end, false);
    }

    // Stored, at most the batch per write transaction and each write
    // transaction ended once it has held the lock for kWriteHold; sensors
    // that another writer overtook since they were computed are computed
    // again under the write lock. Writes this recompute ended since the
    // batch's reads began are its own, of other sensors than the batch's.
    // A writer that changed only one sensor's own rows (a poll's report,
    // flags, desired values) overtook that sensor alone; any other write
    // may have changed every sensor's inputs.
    uint64_t since = b.read_at;                     // ended writes the batch's state is known to hold after
    uint64_t own_since = own_holds - b.own_holds;  // of the writes ended after `since`, this recompute's
    int rereads = 0;
    bool reread = false;
    for (size_t next = at; next < end;) {
      if (reread) {
        // Read in a transaction of its own, on this thread; a write that
        // ends meanwhile is seen by the next round, as any other.
        reread = false;
        const auto reading = std::chrono::steady_clock::now();
        compute_share(b, next, end, shared);
        costs.rereading += std::chrono::steady_clock::now() - reading;
      }
      const auto asked = std::chrono::steady_clock::now();
      WriteHold hold(lock_);
      const auto started = std::chrono::steady_clock::now();
      if (const uint64_t now = lock_.WritesEnded(); now != since + own_since) {
        const auto sensors = own_row_writes_.OnlyOwnRowsBetween(since, now, own_since);
        size_t overtaken = 0;
        for (size_t i = next; i < end; ++i) {
          Computed& c = computed[i - at];
          if (sensors && !(c.ready && std::binary_search(sensors->begin(), sensors->end(), c.id))) continue;
          if (c.ready) ++overtaken;
          c = Computed{};
        }
        if (next == at && rereads == 0) ++costs.overtaken_batches;
        if (!sensors) {
          ++costs.overtaken_by_others;
          shared.Clear();
          shares_stale = true;
        }
        if (overtaken > 0 && rereads < kRereads) {
          // Given back without a write; the hold still ends as one.
          ++rereads;
          costs.read_again += overtaken;
          reread = true;
          since = lock_.WritesEnded() + 1;
          own_since = 0;
          ++own_holds;
          ++costs.given_back;
          costs.waited += started - asked;
          continue;
        }
        costs.computed_again += overtaken;
      }
      // The committed tenant of each sensor this transaction takes, read as
      // it comes to it (not the whole rest of the batch in every round),
      // in the write transaction: the write lock keeps it while the change
      // runs, and nothing of the change writes it. A reader's read would
      // take a new snapshot after every commit, and drop its map with it.
      std::vector<std::optional<std::string>> tenants(end - at);
      auto read_tenant = [&](sql::DBAccess& tx, size_t i) {
        auto tenant = getSensorTenantID(tx, uids[i]);
        if (!tenant) {
          out[i] = util::Fail(tenant.error());
          tenants[i - at].reset();
        } else {
          out[i] = util::Ok();
          tenants[i - at] = std::move(*tenant);
        }
      };
      auto store_one = [&](sql::DBAccess& tx, size_t i) {
        const int64_t id = getSensorID(tx, uids[i]);
        setSensorCalculatingDesiredStateFlag(tx, id, *tenants[i - at], user);
        if (const Computed& c = computed[i - at]; c.ready && c.change)
          storeSensorDesiredStateByID(tx, id, user, *c.change, c.intended.filters, c.pkgs);
        else if (c.ready)
          storeSensorDesiredStateByID(tx, id, user, c.intended, c.pkgs);
        else
          updateSensorDesiredStateByID(tx, id, user, shared);
        setSensorApplyingDesiredStateFlag(tx, id, *tenants[i - at], user);
        tx.Exec("UPDATE Sensor SET UpdatedBy = ?, UpdatedAt = CURRENT_TIMESTAMP WHERE ID = ?", {user, id});
      };
      size_t reached = next;  // one past the last sensor this transaction took
      auto batch = sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
        while (reached < end) {
          const size_t i = reached++;
          read_tenant(tx, i);
          if (tenants[i - at]) store_one(tx, i);
          if (std::chrono::steady_clock::now() - started >= kWriteHold) break;
        }
        tx.Commit();
        return util::Ok();
      });
      if (!batch) {
        // Rolled back whole: each sensor alone, so that the failure stays
        // with the sensor it belongs to. The shared reads were made through
        // the rolled-back transaction, but it wrote no policy: they hold.
        logctl::Warnf("recomputing sensors %d to %d together: %v; one at a time", next + 1, reached, batch.error());
        for (size_t i = next; i < reached; ++i) {
          if (!tenants[i - at]) continue;
          out[i] = sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
            store_one(tx, i);
            tx.Commit();
            return util::Ok();
          });
        }
      }
      next = reached;
      const auto held = std::chrono::steady_clock::now() - started, waited = started - asked;
      ++costs.transactions;
      costs.waited += waited;
      costs.held += held;
      costs.longest_wait = std::max(costs.longest_wait, waited);
      costs.longest_hold = std::max(costs.longest_hold, held);
      // This hold ends as one more write: the next round sees it.
      since = lock_.WritesEnded() + 1;
      own_since = 0;
      ++own_holds;
    }
    left_at = since;
    // The batch is committed: its sensors go on (to be applied) while the
    // next batch is read.
    const auto tells = std::chrono::steady_clock::now();
    for (size_t i = at; i < end; ++i) stored(i, out[i]);
    costs.telling += std::chrono::steady_clock::now() - tells;
    if (!next_now && end < uids.size()) start(end, true);
  }
  if (!uids.empty()) {
    auto ms = [](std::chrono::steady_clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    };
    // What the recompute cost the store's other writers and why it took
    // as long as it did: a recompute that waits behind the cycles' writes,
    // or computes sensors again under the lock, shows it here.
    logctl::Infof(
        "recomputed %d sensors' desired states in %.1f ms: %d write transactions, waited %.1f ms for the write "
        "lock (longest %.1f), held it %.1f ms (longest %.1f); %d of %d batches overtaken, %d write transactions "
        "overtaken by writes of more than one sensor's own rows; %d sensors read again outside the lock (%.1f ms, "
        "%d holds given back), %d computed again under it; %.1f ms waiting for batches' reads, %.1f ms handing "
        "stored batches on; %d other writes meanwhile",
        uids.size(), ms(std::chrono::steady_clock::now() - began), costs.transactions, ms(costs.waited),
        ms(costs.longest_wait), ms(costs.held), ms(costs.longest_hold), costs.overtaken_batches,
        (uids.size() + kRecomputeBatch - 1) / kRecomputeBatch, costs.overtaken_by_others, costs.read_again,
        ms(costs.rereading), costs.given_back, costs.computed_again,
        ms(costs.reading), ms(costs.telling), lock_.WritesEnded() - writes_before - own_holds);
  }
}

}  // namespace tavrin::sensordb
