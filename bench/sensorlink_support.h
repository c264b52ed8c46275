// What the benchmarks over linked simulated sensors share.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "lib/filemgr/filemgr.h"
#include "lib/vxsync/pool.h"
#include "sensorapi/configuration/connprops.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/linkserver.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"

#include "sensordb_support.h"

namespace tavrin::bench {

using sensorapi::configuration::ConnectionPropertiesPtr;
using sensorapi::configuration::NewConnectionProps;
using sensorapi::configuration::SensorDriverPtr;

// One simulated sensor of the kind (software sensor or appliance) linked to
// the server's side over loopback TLS in this process, its driver, and a
// sensor database whose sensor 1 it is. Request bodies are not kept by the
// simulated API. A failure to link is in `failure`.
struct LinkedSensor {
  LinkedSensor(bool soft, std::string_view store_prefix) : store(store_prefix) {
    io.Start();
    if (auto st = server.Start(); !st) failure = st.error().Message();
    api->KeepBodies(false);
    if (failure.empty()) {
      if (soft) {
        server.PairSoftSensors(1);
        api->SetPassword(std::string(tavrin::testing::sensorsim::kSoftPassword));
        auto p = tavrin::testing::sensorsim::DialSoftSensor(io, server.SoftDialFor(0), api);
        if (p) peer = *p;
        else failure = p.error().Message();
      } else {
        agent = std::make_unique<tavrin::testing::sensorsim::ApplianceAgent>(server.ApplianceLink(), io, handlers);
        if (auto st = agent->Connect("app-1", api); !st) failure = st.error().Message();
      }
    }
    if (failure.empty() && !server.WaitConnected(1, std::chrono::seconds(120))) failure = "the sensor did not connect";
    if (failure.empty()) driver = server.Drivers().at(0);
    store.db->Exec("INSERT INTO Sensor (ID, UID) VALUES (1, ?)", {driver ? driver->RemoteIdentity() : "none"});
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
  ConnectionPropertiesPtr Record() {
    auto c = NewConnectionProps(driver.get());
    c->SensorDatabaseID = 1;
    return c;
  }
  domain::FileMgrFile Store(const std::string& kind, const std::string& name, const std::string& bytes) {
    fileapi::StringReader r(bytes);
    auto saved = filemgr::SaveFileIfNotExist(store.db->Config().FileContentPath, r);
    if (!saved) std::abort();
    auto f = store.db->CreateFile(kind, name, "", "bench", "", saved->content);
    if (!f) std::abort();
    return *f;
  }

  tavrin::testing::TempDir dir;
  EmptySensorStore store;
  vxsync::IoPool io{4};
  vxsync::BlockingPool handlers{32, 1 << 12};
  tavrin::testing::sensorsim::LinkServer server{io, handlers, dir / "link"};
  std::unique_ptr<tavrin::testing::sensorsim::ApplianceAgent> agent;
  std::shared_ptr<tavrin::testing::sensorsim::SoftSensorPeer> peer;
  std::shared_ptr<tavrin::testing::sensorsim::FakeSensorAPI> api =
      std::make_shared<tavrin::testing::sensorsim::FakeSensorAPI>();
  SensorDriverPtr driver;
  std::string failure;
};

}  // namespace tavrin::bench
