// The REST API over the real configuration manager with one simulated
// appliance linked over loopback TLS and recorded in the store, for the
// handlers whose replies depend on a live sensor: changes applied to it,
// the 202 "Location" of a connected sensor and the 200 of one that is not.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "domain/defaultmeta.h"
#include "lib/httpforwarder/forwarder.h"
#include "sensorapi/app/testsupport/apiserver.h"
#include "sensorapi/configuration/manager.h"
#include "testing/sensorsim/appliance.h"
#include "testing/sensorsim/linkserver.h"

namespace tavrin::sensorapi::app::testsupport {

class LinkedSensor {
 public:
  // Starts the API and links the appliance `uid` of tenant `tenant`,
  // answering from `model`; returns once its first poll has settled.
  // `prepare` may change the services further before the object is made.
  LinkedSensor(std::string uid, std::string tenant, testing::sensorsim::SensorModel model,
               std::function<void(Services&)> prepare = {})
      : uid_(std::move(uid)) {
    using namespace std::chrono_literals;
    if (!domain::InitDefaultMeta()) throw std::runtime_error("no default metadata");
    io_.Start();
    if (auto st = link_.Start(); !st) throw std::runtime_error(st.error().Message());
    server_ = std::make_unique<APIServer>([this, prepare](Services& sv) {
      auto* db = dynamic_cast<sensordb::SensorDB*>(sv.DB);
      namespace cfg = sensorapi::configuration;
      cfg::ManagerOptions o;
      o.sensorQueryInterval = 0ms;  // polls only at connect and on request
      o.threads = 2;
      o.reapplyWait = 300ms;
      mgr_ = std::make_unique<cfg::Manager>(*db, nullptr, io_, handlers_, std::move(o));
      fwd_ = NewForwarder(*sv.Config);
      mgr_->SetForwarder(fwd_.get());
      sv.Manager = mgr_.get();
      sv.ConfigManager = mgr_.get();
      sv.Connections = &mgr_->Connected();
      if (prepare) prepare(sv);
    });
    domain::SensorCatalogItem item;
    item.UID = item.Name = uid_;
    item.TenantID = std::move(tenant);
    item.TetheredAPIVersion = "1";
    item.CreatedBy = item.UpdatedBy = "tester";
    item.GroupID = 0;
    if (auto st = server_->DB().CreateSensor(item); !st) throw std::runtime_error(st.error().Message());
    sensor_->UseModel(std::move(model));
    agent_ = std::make_unique<testing::sensorsim::ApplianceAgent>(link_.ApplianceLink(), io_, handlers_);
    if (auto st = agent_->Connect(uid_, sensor_); !st) throw std::runtime_error(st.error().Message());
    if (!link_.WaitConnected(1, 120s)) throw std::runtime_error("the appliance did not link");
    driver_ = link_.Drivers().at(0);
    mgr_->OnSensorConnect(driver_);
    if (!testing::Eventually([&] { return Settled(); })) throw std::runtime_error("the first poll did not settle");
    sensor_->ClearRequests();
  }
  ~LinkedSensor() {
    using namespace std::chrono_literals;
    server_->API().DetachConfigManager();
    mgr_->Stop();
    agent_->Stop();
    link_.Stop();
    for (int i = 0; i < 6000 && link_.Connected() > 0; ++i) std::this_thread::sleep_for(10ms);
    server_.reset();
    driver_.reset();
    mgr_.reset();
    handlers_.Stop();
    io_.Stop();
    io_.Join();
  }

  APIServer& Server() { return *server_; }
  testing::sensorsim::FakeSensorAPI& Sensor() { return *sensor_; }
  sensorapi::configuration::Manager& Manager() { return *mgr_; }
  const std::string& UID() const { return uid_; }
  std::shared_ptr<sensorapi::configuration::ConnectionProperties> Props() {
    return sensorapi::configuration::GetConnProps(driver_.get());
  }
  // Polled once and not applying.
  bool Settled() {
    auto p = Props();
    if (!p) return false;
    std::shared_lock lock(p->Lock);
    return !p->updateInProgress && !p->Live().empty();
  }
  // The manager forgets the link (the sensor reads as not connected) and
  // takes it back.
  void Disconnect() { mgr_->OnSensorDisconnect(driver_); }
  void Reconnect() {
    mgr_->OnSensorConnect(driver_);
    if (!testing::Eventually([&] { return Settled(); })) ADD_FAILURE() << "the poll did not settle";
  }

 private:
  std::string uid_;
  testing::TempDir dir_;
  vxsync::IoPool io_{2};
  vxsync::BlockingPool handlers_{8, 1 << 12};
  testing::sensorsim::LinkServer link_{io_, handlers_, dir_ / "link"};
  std::unique_ptr<testing::sensorsim::ApplianceAgent> agent_;
  std::shared_ptr<testing::sensorsim::FakeSensorAPI> sensor_ = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  std::unique_ptr<sensorapi::configuration::Manager> mgr_;
  std::unique_ptr<httpforwarder::Server> fwd_;
  std::unique_ptr<APIServer> server_;
  sensorapi::configuration::SensorDriverPtr driver_;
};

}  // namespace tavrin::sensorapi::app::testsupport
