// What the benchmarks that time a real software sensor's connection to the
// built program share: the sensor's row written beside the running
// program, as a registration leaves it, and its connection request (TLS,
// its admission, the websocket handshake) on the sensor link of a
// ProgramSite.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "lib/sql/sqlite.h"
#include "lib/util/gofmt.h"
#include "testing/sensorsim/softsensor.h"
#include "web/client.h"

#include "program_support.h"

namespace tavrin::bench {

inline constexpr const char* kRealSensorToken = "realsensortoken1";

// A client of the sensor link that trusts its certificate and shows none.
inline web::ClientOptions LinkClient(const ProgramSite& site) {
  web::TLSClientOptions t;
  t.ca_files = {site.ca.cert.string()};
  t.server_name = "localhost";
  auto tls = web::NewClientTLS(t);
  if (!tls) std::abort();
  return {.tls = *tls, .timeout = std::chrono::seconds(30)};
}

// The real sensor "real-1", paired by its token.
inline bool PairRealSensor(const ProgramSite& site) {
  auto db = sql::OpenSQLite(site.data + "/sensor-catalog");
  if (!db) return false;
  bool ok = (*db)
                ->ExecRC(util::Sprintf("INSERT INTO Sensor (UID, Name, TetheringToken, TetheredAPIVersion, GroupID) "
                                       "SELECT 'real-1', 'real-1', %q, '2', MIN(ID) FROM SensorGroup",
                                       kRealSensorToken))
                .has_value() &&
            (*db)
                ->ExecRC(
                    "INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) SELECT 'sensor', "
                    "CAST(ID AS TEXT), 'shared' FROM Sensor WHERE UID = 'real-1'")
                .has_value();
  (*db)->Close();
  return ok;
}

// Once the program `p` of the site answers "/ping" (within `limit`): the
// real sensor paired and the start-up's own tasks left 2 s to settle.
// Empty, or what failed.
inline std::string AwaitStartAndPair(vxsync::IoPool& io, const ProgramSite& site, testing::ChildProcess& p,
                                     std::chrono::seconds limit) {
  if (WaitForFirstPing(io, p, site.WebOrigin(), site.WebClient(std::chrono::seconds(30)),
                       std::chrono::steady_clock::now(), limit) < 0)
    return "no 200 from /ping: " + p.Describe();
  if (!PairRealSensor(site)) return "the real sensor could not be paired";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return "";
}

// The real sensor's k-th connection request (instance "r<k>").
inline testing::sensorsim::SoftDial RealSensor(const ProgramSite& site, int k) {
  testing::sensorsim::SoftDial d;
  d.url = util::Sprintf("wss://127.0.0.1:%d/tavrin/v1/internal/softsensor/websocket", site.link_port);
  d.tls = LinkClient(site).tls;
  d.token = kRealSensorToken;
  d.instance_id = "r" + std::to_string(k);
  return d;
}

}  // namespace tavrin::bench
