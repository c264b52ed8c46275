// One connected sensor of the parameter's kind for the configuration
// manager's tests: a simulated appliance over the appliance agent or a
// software sensor over its websocket, both against the link server on
// loopback TLS and answering from a programmable sensor API; its driver
// with a fresh connection record; a real sensor database whose sensor 1
// (tenant "t1") is this sensor.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/config.h"
#include "lib/filemgr/filemgr.h"
#include "lib/vxsync/pool.h"
#include "sensorapi/configuration/connprops.h"
#include "sensordb/testsupport/testsupport.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/linkserver.h"
#include "testing/sensorsim/softsensor.h"

namespace tavrin::sensorapi::configuration::testsupport {

enum class Kind { Appliance, Soft };

inline std::string KindName(const ::testing::TestParamInfo<Kind>& p) {
  return p.param == Kind::Appliance ? "Appliance" : "SoftSensor";
}

struct Seen {
  std::string method, path, query, body;
  httpforwarder::HeaderMap headers;
};

class SensorLinkTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    io_.Start();
    ASSERT_TRUE(server_.Start());
    if (GetParam() == Kind::Appliance) {
      agent_ = std::make_unique<testing::sensorsim::ApplianceAgent>(server_.ApplianceLink(), io_, handlers_);
      ASSERT_TRUE(agent_->Connect("app-1", api_));
    } else {
      server_.PairSoftSensors(1);
      api_->SetPassword(std::string(testing::sensorsim::kSoftPassword));
      auto peer = testing::sensorsim::DialSoftSensor(io_, server_.SoftDialFor(0), api_);
      ASSERT_TRUE(peer) << peer.error().Message();
      peer_ = *peer;
    }
    ASSERT_TRUE(server_.WaitConnected(1, std::chrono::seconds(120)));
    driver_ = server_.Drivers().at(0);
    props_ = NewConnectionProps(driver_.get());
    driver_->SetConnProps(props_);
    db_ = sensordb::testsupport::OpenFreshStore(dir_, sensordb::testsupport::StoreConfig(dir_),
                                                sensordb::testsupport::StoreOptions());
    ASSERT_NE(db_, nullptr);
    db_->Exec("INSERT INTO Sensor (ID, UID) VALUES (1, ?)", {driver_->RemoteIdentity()});
    db_->Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('sensor', '1', 't1')");
    props_->SensorDatabaseID = 1;
    status_.ConfigurationApplyStatus = std::string(ApplyStatusSuccess);
    api_->ClearRequests();
  }
  void TearDown() override {
    driver_.reset();
    props_.reset();
    if (peer_) peer_->Close();
    if (agent_) agent_->Stop();
    server_.Stop();
    for (int i = 0; i < 6000 && server_.Connected() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    handlers_.Stop();
    io_.Stop();
    io_.Join();
    if (db_) db_->StopBackgroundTasks();
  }

  bool Soft() const { return GetParam() == Kind::Soft; }
  // A stored file of the store in the content store and the database.
  domain::FileMgrFile AddFile(const std::string& store, const std::string& name, std::string bytes,
                              const std::string& tenant = "t1") {
    fileapi::StringReader r(std::move(bytes));
    auto saved = filemgr::SaveFileIfNotExist(db_->Config().FileContentPath, r);
    EXPECT_TRUE(saved) << saved.error().Message();
    if (!saved) return {};
    auto f = db_->CreateFile(store, name, "", "tester", tenant, saved->content);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? *f : domain::FileMgrFile{};
  }
  // The software driver adds a "/" to some paths; scripts cover both.
  void Script(const std::string& method, const std::string& path, std::vector<testing::sensorsim::Reply> replies) {
    api_->Script(method, path, replies);
    api_->Script(method, path + "/", replies);
  }
  // The requests the sensor saw, without the software sensor's login.
  std::vector<Seen> Requests() {
    std::vector<Seen> out;
    for (const auto& r : api_->Requests()) {
      Seen s{r.Method, r.URL, r.Query, r.Body, r.Headers};
      if (auto q = s.path.find('?'); q != std::string::npos) {
        s.query = s.path.substr(q + 1);
        s.path.resize(q);
      }
      if (s.path.size() > 1 && s.path.back() == '/') s.path.pop_back();
      if (s.path == "/api/auth/token/login") continue;
      out.push_back(std::move(s));
    }
    return out;
  }

  testing::TempDir dir_;
  vxsync::IoPool io_{2};
  vxsync::BlockingPool handlers_{8, 1 << 12};
  testing::sensorsim::LinkServer server_{io_, handlers_, dir_ / "link"};
  std::unique_ptr<testing::sensorsim::ApplianceAgent> agent_;
  std::shared_ptr<testing::sensorsim::SoftSensorPeer> peer_;
  std::shared_ptr<testing::sensorsim::FakeSensorAPI> api_ = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  SensorDriverPtr driver_;
  ConnectionPropertiesPtr props_;
  std::unique_ptr<sensordb::SensorDB> db_;
  ApplyStatusProps status_;
};

}  // namespace tavrin::sensorapi::configuration::testsupport
