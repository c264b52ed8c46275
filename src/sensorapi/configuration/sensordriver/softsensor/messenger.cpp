/*
 * Turns a sensor's HTTP request into a registered driver and takes it away again when its
 * connection ends. handle checks the request, reserves an admission and starts the upgrade; the
 * upgraded socket reaches Accept, which posts the rest to the handler pool: register, start the
 * read loop, tell the connect handler. The end of the read loop leads to the disconnect handler
 * and then to removal. The driver map is guarded by mu_ and the two handlers by muOnFuncs_. Work
 * that may outlive the messenger enters life_ before it touches a member.
 */
#include "sensorapi/configuration/sensordriver/softsensor/messenger.h"

#include <mutex>

#include "lib/logctl/logger.h"
#include "lib/util/duration.h"
#include "lib/messaging/wshttp/wshttp.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "sensorapi/configuration/sensordriver/softsensor/connection/websocket/websocket.h"
#include "sensorapi/configuration/sensordriver/softsensor/token/token.h"
#include "web/router.h"
#include "web/websocket.h"

namespace tavrin::sensorapi::configuration::sensordriver::softsensor {

namespace {

util::Status Refuse(webctx::Context& c, int status, std::string_view text) {
  return c.JSON(status, vxjson::MustEncode(vxjson::JSONValue(text)));
}

// Whether the connect handler has returned and the read loop has ended: the
// disconnect is told only after the connect.
struct Life {
  // mu covers both flags, so whichever side comes second sees the other's flag and tells the
  // disconnect, once: an end before connected is set leaves it to the connect task, a later one
  // does it itself.
  std::mutex mu;
  bool connected = false;
  bool ended = false;
};

}  // namespace

std::string SoftMessenger::APIPassword(const messaging::Config& c) {
  if (!c.SoftSensorAPIPassword.empty()) return c.SoftSensorAPIPassword;
  logctl::Warnf(
      "messaging: soft-sensor-api-password is not set; software sensors are sent the community string as their API "
      "password");
  return c.CommunityString;
}

util::Result<std::unique_ptr<SoftMessenger>> NewMessenger(std::string endpoint, std::string password,
                                                          int64_t reply_timeout_ms, int64_t per_second,
                                                          domain::SoftSensorRepo* db, vxsync::BlockingPool& handlers) {
  if (endpoint.empty()) return util::Fail("endpoint must not be empty");
  if (reply_timeout_ms < 1) return util::Fail("replyTimeout must be positive");
  if (password.empty()) return util::Fail("sensor password must not be empty");
  if (!db) return util::Fail("database object must not be nil");
  if (per_second < 1) return util::Fail("concurrent-conn-requests must be positive");
  return std::make_unique<SoftMessenger>(std::move(endpoint), std::move(password),
                                         std::chrono::milliseconds(reply_timeout_ms), static_cast<double>(per_second),
                                         db, handlers);
}

// db and handlers are not owned and must outlive the messenger.
SoftMessenger::SoftMessenger(std::string endpoint, std::string password, std::chrono::milliseconds reply_timeout,
                             double per_second, domain::SoftSensorRepo* db, vxsync::BlockingPool& handlers)
    : endpoint_(std::move(endpoint)),
      sensorPassword_(std::move(password)),
      replyTimeout_(reply_timeout),
      db_(db),
      handlers_(handlers),
      rateLimiter_(per_second, RateLimiter::Clock::now()) {}

// Stop comes first: closing the connections cuts off a handler blocked in a write, and End then
// waits for whoever is still inside the lifetime. In the other order End could wait for good on a
// peer that never reads.
SoftMessenger::~SoftMessenger() {
  Stop();
  life_->End();
}

void SoftMessenger::ConfigureServerHandler(web::App* app) {
  if (!app) return;
  // The route captures this without entering life_, so no request may arrive here once the
  // messenger is destroyed.
  app->GET(endpoint_, [this](webctx::Context& c) { return handle(c); });
}

void SoftMessenger::SetOnConnect(DriverHandler h) {
  std::unique_lock g(muOnFuncs_);
  onConnect_ = std::move(h);
}

void SoftMessenger::SetOnDisconnect(DriverHandler h) {
  std::unique_lock g(muOnFuncs_);
  onDisconnect_ = std::move(h);
}

// Returns a copy, so the handler runs without muOnFuncs_ held and may itself set handlers; an
// unset one becomes a no-op that callers can call unchecked.
DriverHandler SoftMessenger::getOnConnect() const {
  std::shared_lock g(muOnFuncs_);
  if (onConnect_) return onConnect_;
  return [](const SensorDriverPtr&) {};
}

DriverHandler SoftMessenger::getOnDisconnect() const {
  std::shared_lock g(muOnFuncs_);
  if (onDisconnect_) return onDisconnect_;
  return [](const SensorDriverPtr&) {};
}

util::Result<SoftMessenger::Parsed> SoftMessenger::parseRequest(const webctx::Context& c) {
  Parsed p;
  auto t = token::ParseTokenFromRequest(&c);
  if (!t) return std::unexpected(t.error());
  p.token = std::move(*t);
  p.instance_id = c.QueryParam("id");
  if (p.instance_id.empty()) return util::Fail("'id' is a required query parameter");
  p.api_version = c.QueryParam("apiVersion");
  if (p.api_version.empty()) return util::Fail("'apiVersion' is a required query parameter");
  return p;
}

util::Status SoftMessenger::handle(webctx::Context& c) {
  auto p = parseRequest(c);
  if (!p) {
    refusals_.Errorf("parse", "parse request err: %v", p.error());
    return c.JSON(400, "{}\n");
  }
  if (p->api_version != "2") {
    refusals_.Errorf("version", "unsupported API version: version %s", p->api_version);
    return Refuse(c, 403, "unsupported API version");
  }
  // The credential first: a request without one is refused at once and
  // takes no admission, so that requests with made-up tokens can neither
  // delay the sensors' admissions nor hold a handler thread.
  auto sensor = db_->GetSensorByPairingToken(p->token);
  if (!sensor) {
    refusals_.Errorf("token", "invalid authentication token");
    return Refuse(c, 403, "invalid authentication token");
  }
  // The UID is the outer key of drivers_, and Drivers reads an empty one as all sensors.
  if (sensor->UID.empty()) {
    logctl::Errorf("sensor does not have a UID");
    return Refuse(c, 500, "invalid sensor record");
  }
  const auto now = RateLimiter::Clock::now();
  // Refused if the turn is further off than admissionWait_. At 25 a second, turns lie 40 ms apart,
  // so of many requests at one instant the 126th waits 5 s and the 127th is refused.
  auto wait = rateLimiter_.Reserve(now, admissionWait_);
  if (!wait) {
    logctl::Infof("rate-limiting soft sensor connection request: %v", "rate: Wait(n=1) would exceed context deadline");
    return Refuse(c, 500, "rate limit exceeded");
  }
  // The wait (at most five seconds) is the handshake's: its reply goes out
  // at the admission's turn, on a timer of the connection, and the handler
  // thread returns at once.
  logctl::Debugf("soft sensor connection request of instance %s waits %v for its admission", p->instance_id,
                 util::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(*wait)).String());
  util::Status allowed = web::IsWebSocketUpgrade(c)
                             ? messaging::wshttp::CheckOrigin(c.RequestHeaders().Get("Origin"), c.Host())
                             : util::Status(util::Fail("websocket: the client is not using the websocket protocol"));
  if (!allowed) {
    logctl::Errorf("upgrading websocket: %v", allowed.error());
    return c.JSON(426, "{}\n");
  }
  // The callback can run after this request is over, so it owns copies of the strings and of life_
  // and uses nothing of c.
  auto st = messaging::wshttp::UpgradeSocket(
      c,
      [this, life = life_, id = p->instance_id, uid = sensor->UID, name = sensor->Name](auto ws) mutable {
        if (!ws) {
          logctl::Errorf("upgrading websocket: %v", ws.error());
          return;
        }
        auto in = life->Enter();
        if (!in) return (void)(*ws)->Close();
        Accept(std::move(*ws), std::move(id), std::move(uid), std::move(name));
      },
      now + *wait);
  if (!st) {
    logctl::Errorf("upgrading websocket: %v", st.error());
    if (!c.Committed()) return c.JSON(426, "{}\n");
  }
  return util::Ok();
}

void SoftMessenger::Accept(std::unique_ptr<messaging::wshttp::WebSocket> ws, std::string instance_id, std::string uid,
                           std::string name) {
  auto conn = std::make_shared<connection::websocket::Conn>(instance_id, uid, std::move(ws));
  logctl::Infof("sensor %s instance %s connected via websocket", uid, instance_id);
  auto d = std::make_shared<Driver>(conn, std::move(name), replyTimeout_, sensorPassword_);
  auto life = std::make_shared<Life>();
  // Each step enters the messenger's lifetime first: a connection that
  // ends after the messenger has gone finds nothing to report to.
  auto ended = [this, alive = life_, d] {
    // The handler is told before the removal, so the driver is still in Drivers while it runs. For
    // a driver already replaced, deleteDriver finds another in its place and removes nothing.
    auto in = alive->Enter();
    if (!in) return;
    getOnDisconnect()(d);
    deleteDriver(d);
  };
  auto st = handlers_.Post([this, alive = life_, conn, d, life, ended]() mutable {
    auto in = alive->Enter();
    if (!in) return (void)conn->Close();
    // Registered before the read loop starts, so that an early end finds it to remove and Stop can
    // close it while the connect handler runs.
    addDriver(d);
    conn->ReadLoop([this, alive, life, ended]() mutable {
      std::lock_guard g(life->mu);
      life->ended = true;
      if (!life->connected) return;
      auto in = alive->Enter();
      if (!in) return;
      // This runs where the read loop ended, so the handler pool is tried first; if it takes
      // nothing, the disconnect runs here. ended makes its own entry, hence the Leave before it.
      if (handlers_.TryPost(ended)) return;
      in.Leave();
      ended();
    });
    getOnConnect()(d);
    bool run_end = false;
    {
      std::lock_guard g(life->mu);
      life->connected = true;
      run_end = life->ended;
    }
    if (run_end) ended();
  });
  if (!st) {
    logctl::Warnf("sensor %s instance %s: no handler thread, closing: %v", uid, instance_id, st.error());
    (void)conn->Close();
  }
}

void SoftMessenger::addDriver(const std::shared_ptr<Driver>& d) {
  const std::string uid = d->Conn()->UID(), instance = d->Conn()->InstanceID();
  std::unique_lock g(mu_);
  auto& inner = drivers_[uid];
  if (auto it = inner.find(instance); it != inner.end()) {
    auto older = it->second;
    older->Close();
    // Runs with mu_ held, so a disconnect handler must not call Drivers, Stop or anything else
    // that locks mu_. The older driver is reported here before the newer one's connect.
    getOnDisconnect()(older);
  }
  inner[instance] = d;
}

void SoftMessenger::deleteDriver(const std::shared_ptr<Driver>& d) {
  const std::string uid = d->Conn()->UID(), instance = d->Conn()->InstanceID();
  std::unique_lock g(mu_);
  auto outer = drivers_.find(uid);
  if (outer == drivers_.end()) return;
  auto it = outer->second.find(instance);
  // Compared by pointer: the late end of a replaced connection must not remove its successor under
  // the same uid and instance.
  if (it == outer->second.end() || it->second != d) return;
  outer->second.erase(it);
  if (outer->second.empty()) drivers_.erase(outer);
}

std::vector<std::shared_ptr<Driver>> SoftMessenger::Drivers(std::string_view uid) const {
  std::shared_lock g(mu_);
  // A snapshot: the shared pointers keep the drivers alive after the lock is released, even if
  // they are removed meanwhile.
  std::vector<std::shared_ptr<Driver>> out;
  for (const auto& [u, inner] : drivers_)
    if (uid.empty() || u == uid)
      for (const auto& [i, d] : inner) out.push_back(d);
  return out;
}

void SoftMessenger::Stop() {
  // Works on a snapshot, without mu_, which the ending connections need for their removal. The
  // entries go only as the read loops end, so Drivers may still list them on return.
  for (auto& d : Drivers()) d->Close();
}

}  // namespace tavrin::sensorapi::configuration::sensordriver::softsensor
