// The software-sensor messenger: serves the websocket route on the link's
// web server, admits connection requests at a bounded rate, authenticates
// each sensor by its pairing token, and turns every accepted websocket into
// a Driver that it registers by uid and instance id and hands to the
// connect handler; a driver whose connection ended goes to the disconnect
// handler. A newer connection of the same uid and instance replaces the
// older one, whose driver is then reported disconnected at once (and again
// when its read loop ends: the handler must accept both).
//
// The token is checked before anything else: a request without a known
// one is refused at once and takes no admission. The request's handler
// thread only looks the token up; the admission's wait is the handshake's
// (its reply goes out at the admission's turn, on a timer of the
// connection), the read loop runs on the I/O pool, and the handlers run on
// the handler pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "domain/repo.h"
#include "lib/logctl/ratelimited.h"
#include "lib/messaging/config.h"
#include "lib/messaging/wshttp/websocket.h"
#include "lib/vxsync/lifetime.h"
#include "sensorapi/configuration/sensordriver/sensordriver.h"
#include "sensorapi/configuration/sensordriver/softsensor/driver.h"
#include "sensorapi/configuration/sensordriver/softsensor/ratelimit.h"

namespace tavrin::vxsync {
class BlockingPool;
}
namespace tavrin::webctx {
class Context;
}

namespace tavrin::sensorapi::configuration::sensordriver::softsensor {

inline constexpr std::chrono::seconds kAdmissionWait{5};

class SoftMessenger final : public Messenger {
 public:
  // The password the drivers log in with: "soft-sensor-api-password", or
  // the community string (with a warning) when it is not set.
  static std::string APIPassword(const messaging::Config& c);

  SoftMessenger(std::string endpoint, std::string password, std::chrono::milliseconds reply_timeout, double per_second,
                domain::SoftSensorRepo* db, vxsync::BlockingPool& handlers);
  ~SoftMessenger() override;

  void ConfigureServerHandler(web::App* app) override;
  void SetOnConnect(DriverHandler h) override;
  void SetOnDisconnect(DriverHandler h) override;

  util::Status handle(webctx::Context& c);
  // Test seam: the longest admission wait (kAdmissionWait by default).
  void SetAdmissionWait(std::chrono::milliseconds d) { admissionWait_ = d; }

  // Closes every registered connection.
  void Stop();

  // The registered drivers of a uid (all uids when empty).
  std::vector<std::shared_ptr<Driver>> Drivers(std::string_view uid = {}) const;

  struct Parsed {
    std::string token, instance_id, api_version;
  };
  static util::Result<Parsed> parseRequest(const webctx::Context& c);

  // Registers a driver (replacing the one of its uid and instance) /
  // removes exactly this one.
  void addDriver(const std::shared_ptr<Driver>& d);
  void deleteDriver(const std::shared_ptr<Driver>& d);

 private:
  DriverHandler getOnConnect() const;
  DriverHandler getOnDisconnect() const;
  void Accept(std::unique_ptr<messaging::wshttp::WebSocket> ws, std::string instance_id, std::string uid,
              std::string name);

  const std::string endpoint_;
  const std::string sensorPassword_;
  const std::chrono::milliseconds replyTimeout_;
  domain::SoftSensorRepo* db_;
  vxsync::BlockingPool& handlers_;
  RateLimiter rateLimiter_;
  std::chrono::milliseconds admissionWait_ = kAdmissionWait;
  // The refusals before a sensor is known (anyone can ask, as often as
  // they like): each kind logged once per interval, with a count.
  logctl::RateLimitedLog refusals_;
  mutable std::shared_mutex muOnFuncs_;
  DriverHandler onConnect_, onDisconnect_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, std::shared_ptr<Driver>>, std::less<>> drivers_;
  // Entered by the upgrade's hand-off and the connections' callbacks, which
  // can come after the messenger is gone; ended by the destructor.
  std::shared_ptr<vxsync::Lifetime> life_ = std::make_shared<vxsync::Lifetime>();
};

// The checks of the settings, in order: "endpoint must not be empty",
// "replyTimeout must be positive", "sensor password must not be empty",
// "database object must not be nil".
util::Result<std::unique_ptr<SoftMessenger>> NewMessenger(std::string endpoint, std::string password,
                                                          int64_t reply_timeout_ms, int64_t per_second,
                                                          domain::SoftSensorRepo* db, vxsync::BlockingPool& handlers);

}  // namespace tavrin::sensorapi::configuration::sensordriver::softsensor
