// Counts the statements SQLite starts on every connection of a store, for
// tests that a request's statements do not grow with what it lists. The
// store's background tasks never run, so only requests count.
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

  // The store options that count, added to `o`.
  void AddTo(sensordb::OpenOptions& o) {
    o.on_connect = [this](sqlite3* db) -> util::Status {
      if (sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &Seen, &count) != SQLITE_OK) return util::Fail("no trace");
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
  static int Seen(unsigned, void* counter, void*, void*) {
    static_cast<std::atomic<int64_t>*>(counter)->fetch_add(1);
    return 0;
  }
};

}  // namespace tavrin::sensordb::testsupport
