// Many sensors' desired states recomputed at once, as a policy edit that
// reaches all of them asks. Computing a sensor's intended configuration is
// the expensive half and only reads, so each batch is computed in read
// transactions (readers and writers go on meanwhile), its shares at once on
// the recompute's thread and on a few compute threads, and only stored
// under the write lock, in order, by the recompute's thread; a batch that a
// writer overtook while it was computed is computed again under the write
// lock. The reads of each pair of policies are shared by all their sensors
// for as long as no other writer has changed the store.

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>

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
// recompute's thread, in order.
constexpr size_t kComputeThreads = 3;
// How long one write transaction of a batch may hold the write lock before
// it commits and lets the others in; the rest of the batch follows in the
// next one.
constexpr auto kWriteHold = std::chrono::milliseconds(20);

// One sensor's computed state, waiting to be stored.
struct Computed {
  bool ready = false;  // else computed again inside the write transaction
  IntendedConfig intended;
  vxjson::BoolMap pkgs;
};

}  // namespace

std::vector<util::Status> SensorDB::UpdateSensorsDesiredState(const std::vector<std::string>& uids,
                                                              const std::string& user) {
  std::vector<util::Status> out(uids.size(), util::Ok());
  PolicySnapshots shared;
  std::call_once(compute_pool_once_, [&] {
    compute_pool_ = std::make_unique<vxsync::BlockingPool>(kComputeThreads, kComputeThreads, "recompute");
  });
  // The reads of each share of a batch, kept across batches as `shared` is.
  std::vector<std::unique_ptr<PolicySnapshots>> share_snapshots;
  for (size_t i = 0; i <= kComputeThreads; ++i) share_snapshots.push_back(std::make_unique<PolicySnapshots>());
  auto clear_shared = [&] {
    shared.Clear();
    for (auto& s : share_snapshots) s->Clear();
  };
  // The store as this recompute last left it: any other write since then
  // may have changed a policy, and the shared reads start over.
  std::optional<uint64_t> left_at;
  for (size_t at = 0; at < uids.size(); at += kRecomputeBatch) {
    const size_t end = std::min(uids.size(), at + kRecomputeBatch);
    std::vector<Computed> computed(end - at);
    uint64_t read_at = 0;

    // 1. Computed without the write lock, each share of the batch in a
    // read transaction of its own, on this thread and on the compute
    // threads. Writers go on meanwhile: one that ends after `read_at` was
    // taken may have changed what a share read, and step 2 sees it in the
    // count of ended writes and computes the batch again.
    {
      ReadHold hold(lock_);
      read_at = lock_.WritesEnded();
      if (left_at && *left_at != read_at) clear_shared();
      SensorConfigSide& side = configSide("recomputing a sensor's desired state");
      auto compute_share = [&](size_t from, size_t to, PolicySnapshots& snapshots) {
        auto read = sql::RunInReadTx(*db_, [&](sql::SmarterTx& tx) {
          for (size_t i = from; i < to; ++i) {
            Computed& c = computed[i - at];
            // A sensor whose computation fails here is computed again in the
            // write transaction, where its failure is the one to report.
            auto st = sql::RecoverErrors([&] {
              const int64_t id = getSensorID(tx, uids[i]);
              c.intended = side.getIntendedConfig(*this, tx, id, snapshots);
              c.pkgs = side.getIntendedPkgs(*this, tx, id);
              c.ready = true;
            });
            if (!st) c = Computed{};
          }
        });
        if (!read) logctl::Warnf("recomputing sensors %d to %d: reading: %v", from + 1, to, read.error());
      };
      const size_t shares = std::min(end - at, kComputeThreads + 1);
      const size_t per_share = (end - at + shares - 1) / shares;
      std::vector<std::future<void>> running;
      // The shares refer to this frame: it is never left before they end.
      struct WaitAll {
        std::vector<std::future<void>>& running;
        ~WaitAll() {
          for (auto& r : running)
            if (r.valid()) r.wait();
        }
      } wait_all{running};
      for (size_t s = 1; s < shares; ++s) {
        const size_t from = std::min(end, at + s * per_share), to = std::min(end, from + per_share);
        if (from < to)
          running.push_back(compute_pool_->Submit([&, from, to, s] { compute_share(from, to, *share_snapshots[s]); }));
      }
      compute_share(at, std::min(end, at + per_share), *share_snapshots[0]);
      // A share the pool could not take left its sensors not ready: they
      // are computed in the write transaction.
      for (auto& r : running) {
        try {
          r.get();
        } catch (const std::exception& e) {
          logctl::Warnf("recomputing sensors %d to %d: a share was not computed: %v", at + 1, end, e.what());
        }
      }
    }

    // 2. Stored, at most the batch per write transaction and each write
    // transaction ended once it has held the lock for kWriteHold; sensors
    // that another writer overtook since they were computed are computed
    // again under the write lock.
    uint64_t expect = read_at;
    for (size_t next = at; next < end;) {
      WriteHold hold(lock_);
      if (lock_.WritesEnded() != expect) {
        for (size_t i = next; i < end; ++i) computed[i - at] = Computed{};
        clear_shared();
      }
      const auto started = std::chrono::steady_clock::now();
      // The committed tenant of each sensor this transaction takes, read as
      // it comes to it (not the whole rest of the batch in every round);
      // the write lock keeps it while the change runs.
      std::vector<std::optional<std::string>> tenants(end - at);
      auto read_tenant = [&](size_t i) {
        auto tenant = getSensorTenantID(uids[i]);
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
        if (const Computed& c = computed[i - at]; c.ready)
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
          read_tenant(i);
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
      // This hold ends as one more write: the next round sees it.
      expect = lock_.WritesEnded() + 1;
    }
    left_at = expect;
  }
  return out;
}

}  // namespace tavrin::sensordb
