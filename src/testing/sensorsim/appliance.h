// The appliance agent: simulated appliance sensors on the link, each one a
// dialling messenger of its own (identity by "X-Uid") that serves the topic
// "__1/vantrel/http" from a FakeSensorAPI. All of them share the caller's
// I/O and handler pools: no thread per sensor.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/messaging/config.h"
#include "lib/util/error.h"
#include "testing/sensorsim/fakeapi.h"
#include "testing/tlsfiles.h"

namespace tavrin::vxsync {
class IoPool;
class BlockingPool;
}  // namespace tavrin::vxsync
namespace tavrin::messaging::imp {
class AppMessenger;
}

namespace tavrin::testing::sensorsim {

// The messaging block of appliances dialling the link server at `address`
// ("127.0.0.1:port", server name "localhost") trusting `ca`, showing
// `device` as their client certificate when given; no reconnection.
messaging::Config ApplianceDial(std::string address, const CertKey& ca, std::string community,
                                const CertKey* device = nullptr);

class ApplianceAgent {
 public:
  // `link`: the sensors' messaging block (bind address of the server, CA,
  // "ssl-hostname", community string); each sensor gets its own "uid".
  ApplianceAgent(messaging::Config link, vxsync::IoPool& io, vxsync::BlockingPool& handlers);
  ~ApplianceAgent();

  // Dials and authenticates one sensor (the call blocks for the dial).
  util::Status Connect(std::string uid, std::shared_ptr<FakeSensorAPI> api);
  // Connections still up.
  size_t Live() const;
  // Connections that passed the challenge-response with the server.
  size_t Authenticated() const;
  void Stop();

 private:
  struct Sensor;
  messaging::Config link_;
  vxsync::IoPool& io_;
  vxsync::BlockingPool& handlers_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Sensor>> sensors_;
};

}  // namespace tavrin::testing::sensorsim
