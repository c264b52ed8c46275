// What the benchmarks of one linked sensor share: a simulated sensor of
// either kind connected over the real link (loopback TLS, in this process)
// and a sensor database holding its row (ID 1). Built only with tests on
// (the simulators are test support).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "lib/vxsync/pool.h"
#include "sensorapi/configuration/connprops.h"
#include "sensorapi/configuration/sensordriver/sensordriver.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/linkserver.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"

#include "sensordb_support.h"

namespace tavrin::bench {

// Connects one sensor (a software sensor when `soft`, else an appliance);
// `prepare` sets the simulated API up before the link starts. A failure is
// kept in `failure` for the benchmark to report.
struct LinkedSensor {
  LinkedSensor(bool soft, std::string_view store_prefix, size_t handler_threads,
               const std::function<void(testing::sensorsim::FakeSensorAPI&)>& prepare = {})
      : store(store_prefix), handlers(handler_threads, 1 << 12) {
    io.Start();
    if (prepare) prepare(*api);
    if (auto st = server.Start(); !st) failure = st.error().Message();
    if (failure.empty()) {
      if (soft) {
        server.PairSoftSensors(1);
        api->SetPassword(std::string(testing::sensorsim::kSoftPassword));
        auto p = testing::sensorsim::DialSoftSensor(io, server.SoftDialFor(0), api);
        if (p) peer = *p;
        else failure = p.error().Message();
      } else {
        agent = std::make_unique<testing::sensorsim::ApplianceAgent>(server.ApplianceLink(), io, handlers);
        if (auto st = agent->Connect("app-1", api); !st) failure = st.error().Message();
      }
    }
    if (failure.empty() && !server.WaitConnected(1, std::chrono::seconds(120))) failure = "the sensor did not connect";
    if (!failure.empty()) return;
    driver = server.Drivers().at(0);
    store.db->Exec("INSERT INTO Sensor (ID, UID) VALUES (1, ?)", {driver->RemoteIdentity()});
  }
  ~LinkedSensor() {
    driver.reset();
    if (peer) peer->Close();
    if (agent) agent->Stop();
    server.Stop();
    for (int i = 0; i < 6000 && server.Connected() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    handlers.Stop();
    io.Stop();
    io.Join();
  }
  LinkedSensor(const LinkedSensor&) = delete;
  LinkedSensor& operator=(const LinkedSensor&) = delete;

  // A connection record of the sensor's row.
  sensorapi::configuration::ConnectionPropertiesPtr Record() {
    auto c = sensorapi::configuration::NewConnectionProps(driver.get());
    c->SensorDatabaseID = 1;
    return c;
  }

  testing::TempDir dir;
  EmptySensorStore store;
  vxsync::IoPool io{4};
  vxsync::BlockingPool handlers;
  testing::sensorsim::LinkServer server{io, handlers, dir / "link"};
  std::unique_ptr<testing::sensorsim::ApplianceAgent> agent;
  std::shared_ptr<testing::sensorsim::SoftSensorPeer> peer;
  std::shared_ptr<testing::sensorsim::FakeSensorAPI> api = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  sensorapi::configuration::sensordriver::SensorDriverPtr driver;
  std::string failure;
};

}  // namespace tavrin::bench
