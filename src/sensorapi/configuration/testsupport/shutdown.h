// The order a configuration manager over real pools ends in, for tests and
// benchmarks: the manager stopped, then the pools its callbacks run on,
// then the manager destroyed (no callback can reach it any more), then the
// store's background tasks.
#pragma once

#include <memory>

#include "lib/vxsync/io.h"
#include "lib/vxsync/pool.h"
#include "sensorapi/configuration/manager.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensorapi::configuration::testsupport {

inline void StopManagerAndPools(std::unique_ptr<Manager>& m, vxsync::BlockingPool& handlers, vxsync::IoPool& io,
                                sensordb::SensorDB* db) {
  if (m) m->Stop();
  handlers.Stop();
  io.Stop();
  io.Join();
  m.reset();
  if (db) db->StopBackgroundTasks();
}

}  // namespace tavrin::sensorapi::configuration::testsupport
