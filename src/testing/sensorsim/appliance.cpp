/*
 * Runs simulated sensors, each a dialling messenger whose HTTP topic is answered by a
 * FakeSensorAPI. Connect installs the topic handlers and callbacks first, then dials, and stores
 * the sensor only once the dial has succeeded. A request message is decoded, answered by Handle
 * and sent back through Deliver, which may hold it for a while. Link callbacks set two atomic
 * flags per sensor, and Live and Authenticated count these under the agent's mutex. Both pools are
 * held by reference and must outlive the agent.
 */
#include "testing/sensorsim/appliance.h"

#include <atomic>
#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "lib/messaging/imp/messenger.h"
#include "lib/vxsync/io.h"
#include "testing/sensorsim/linkserver.h"
#include "testing/sensorsim/replytimes.h"

namespace tavrin::testing::sensorsim {

// The flags are atomic because link callbacks write them without taking mu_, while the counting
// methods read them.
struct ApplianceAgent::Sensor {
  std::unique_ptr<messaging::imp::AppMessenger> messenger;
  std::shared_ptr<FakeSensorAPI> api;
  std::atomic<bool> live{false};
  std::atomic<bool> authenticated{false};
};

messaging::Config ApplianceDial(std::string address, const CertKey& ca, std::string community, const CertKey* device) {
  messaging::Config c;
  c.CommunityString = std::move(community);
  c.ReconnectInterval = 0;
  c.HTTPOptions.BindAddress = std::move(address);
  c.HTTPOptions.CaCertificatePath = ca.cert.string();
  c.HTTPOptions.SSLHostName = "localhost";
  c.HTTPOptions.DialCompressionLevel = kSimulatorCompressionLevel;
  if (device) {
    c.HTTPOptions.CertificatePath = device->cert.string();
    c.HTTPOptions.KeyPath = device->key.string();
  }
  return c;
}

ApplianceAgent::ApplianceAgent(messaging::Config link, vxsync::IoPool& io, vxsync::BlockingPool& handlers)
    : link_(std::move(link)), io_(io), handlers_(handlers) {}

ApplianceAgent::~ApplianceAgent() { Stop(); }

// A sensor whose messenger can't be made or whose dial fails is dropped here and never reaches
// sensors_, so the counts cover successful dials only.
util::Status ApplianceAgent::Connect(std::string uid, std::shared_ptr<FakeSensorAPI> api) {
  messaging::Config c = link_;
  c.UID = std::move(uid);
  auto m = messaging::imp::NewMessenger(c, true, io_, handlers_);
  if (!m) return std::unexpected(m.error());
  auto s = std::make_shared<Sensor>();
  s->messenger = std::move(*m);
  s->api = std::move(api);
  // The handler captures the pool itself rather than the agent, so it does not depend on `this`.
  vxsync::IoPool& io = io_;
  // Handlers go in before the dial, since the server may send a request as soon as the link is up.
  s->messenger->AddTopicHandler("__1/vantrel/http",
                                [api = s->api, &io](const messaging::ConnectionPtr& conn, messaging::Message m) {
                                  const auto arrived = std::chrono::steady_clock::now();
                                  auto req = HTTPRequest::FromJSON(m.Body);
                                  if (!req) return;
                                  if (!req->Query.empty()) req->URL += "?" + req->Query;
                                  Reply r = api->Handle(*req);
                                  HTTPResponse resp{r.status, r.headers, r.body};
                                  messaging::Message reply;
                                  reply.ReplyingTo = m.MessageID;
                                  // If encoding fails, the reply still goes out with an empty
                                  // body, so the request is not left unanswered.
                                  reply.Body = resp.ToJSON().value_or("");
                                  // Weakly: an answer held back for an ended link is dropped.
                                  FakeSensorAPI::Deliver(io, r,
                                                         [weak = std::weak_ptr<messaging::Connection>(conn),
                                                          reply = std::move(reply), arrived]() mutable {
                                                           auto c = weak.lock();
                                                           if (!c) return;
                                                           const auto handed = std::chrono::steady_clock::now();
                                                           c->AsyncSendMessage(std::move(reply),
                                                                               [arrived, handed](util::Status st) {
                                                                                 // Only successful sends are timed. The first span
                                                                                 // runs from arrival to hand-over and so includes any
                                                                                 // delay or hold; the second is the send itself.
                                                                                 if (st)
                                                                                   AddReplyTime(
                                                                                       handed - arrived,
                                                                                       std::chrono::steady_clock::now() -
                                                                                           handed);
                                                                               });
                                                         });
                                });
  // The server's notices around a storage configuration.
  for (const char* topic : {"/v1/configuration-in-progress-start", "/v1/configuration-in-progress-end"})
    s->messenger->AddTopicHandler(topic, [api = s->api, topic](const messaging::ConnectionPtr&, messaging::Message) {
      api->Notice(topic);
    });
  // The callbacks hold the sensor weakly: it owns the messenger that keeps them, and a strong
  // pointer would form a cycle that never frees either.
  s->messenger->SetOnConnect([s = std::weak_ptr<Sensor>(s)](const messaging::ConnectionPtr&) {
    if (auto p = s.lock()) p->authenticated = true;
  });
  // Set before dialling, so that a link ending at once leaves the flag false instead of having it
  // overwritten with true afterwards.
  s->live = true;
  auto st = s->messenger->ConnectOnce("server", [s = std::weak_ptr<Sensor>(s)] {
    if (auto p = s.lock()) {
      p->live = false;
      p->authenticated = false;
    }
  });
  if (!st) return st;
  // Locked only after the blocking dial, so several Connect calls can dial at the same time and
  // the counts stay readable.
  std::lock_guard g(mu_);
  sensors_.push_back(std::move(s));
  return util::Ok();
}

size_t ApplianceAgent::Live() const {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (const auto& s : sensors_) n += s->live ? 1 : 0;
  return n;
}

size_t ApplianceAgent::Authenticated() const {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (const auto& s : sensors_) n += s->authenticated ? 1 : 0;
  return n;
}

void ApplianceAgent::Stop() {
  std::vector<std::shared_ptr<Sensor>> all;
  {
    // The list is copied so that messengers are stopped without mu_ held. The sensors stay in the
    // list, and the destructor calls Stop on them again after an explicit Stop.
    std::lock_guard g(mu_);
    all = sensors_;
  }
  for (auto& s : all) s->messenger->Stop();
}

}  // namespace tavrin::testing::sensorsim
