// Counts the statements SQLite starts on every connection of a store, for
// tests that a request's statements do not grow with what it lists, and
// the rows those statements stepped through in whole-table scans, for
// tests that a read does not walk rows it does not return. The store's
// background tasks never run, so only requests count.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "lib/vxsync/periodic.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb::testsupport {

struct StatementCounter {
  std::atomic<int64_t> count{0};
  std::atomic<int64_t> scan_steps{0};

  // The store options that count, added to `o`.
  void AddTo(sensordb::OpenOptions& o) {
    o.on_connect = [this](sqlite3* db) -> util::Status {
      if (sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &Seen, this) != SQLITE_OK)
        return util::Fail("no trace");
      return util::Ok();
    };
    o.start_task = [](std::chrono::nanoseconds, std::function<void()>) {
      return vxsync::StartPeriodicTask(std::chrono::hours(24), [] {});
    };
  }
  // The same as a function of the options (an in-process API server's
  // `store` argument).
  std::function<void(sensordb::OpenOptions&)> Options() {
    return [this](sensordb::OpenOptions& o) { AddTo(o); };
  }

 private:
  static int Seen(unsigned type, void* self, void* stmt, void*) {
    auto* c = static_cast<StatementCounter*>(self);
    if (type == SQLITE_TRACE_STMT) {
      c->count.fetch_add(1);
    } else {
      // A run has ended: its scan steps, reset for the statement's next run.
      c->scan_steps.fetch_add(
          sqlite3_stmt_status(static_cast<sqlite3_stmt*>(stmt), SQLITE_STMTSTATUS_FULLSCAN_STEP, 1));
    }
    return 0;
  }
};

}  // namespace tavrin::sensordb::testsupport
