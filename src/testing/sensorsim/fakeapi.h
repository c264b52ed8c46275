// A programmable stand-in for a sensor's own REST API, behind the simulated
// appliance agent and software-sensor client (and behind a link connection
// held in memory for driver tests). It keeps a little state (configuration,
// version, the API password and its token), answers scripted replies per
// method and path (202 with "Location", 401, 404, delays, anything), and
// records every request it was sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/httpforwarder/records.h"
#include "lib/messaging/messenger.h"
#include "lib/vxjson/value.h"

namespace tavrin::vxsync {
class IoPool;
}

namespace tavrin::testing::sensorsim {

using httpforwarder::HeaderMap;
using httpforwarder::HTTPRequest;
using httpforwarder::HTTPResponse;

struct ReplyHold;

struct Reply {
  int status = 200;
  HeaderMap headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // the answer is held back this long
  // Set by HoldUntil: the answer waits for the hold to open.
  std::shared_ptr<ReplyHold> hold;

  static Reply JSON(int status, std::string body);
  static Reply Accepted(std::string location);
};

// The state a built-in sensor answers a whole poll from. Each text is the
// JSON body of its GET endpoint (an empty one is answered 404); the
// configuration is served and changed as the built-in one.
struct SensorModel {
  std::string services;          // "/api/system/status/services" (and its "v2" form)
  std::string information;       // "/api/system/status/information"
  std::string metadata;          // "/api/configuration/metadata"
  std::string exporterTypes;     // "/api/exporter/types"
  std::string metrics;           // "/api/metrics/current"
  std::string packages;          // "/api/bro/packages"
  std::string inputs;            // "/api/bro/input"
  std::string logs;              // "/api/bro/logs"
  std::string caBundles;         // "/api/ssl/ca-bundles"
  std::string resourceServices;  // "/api/resource_services"
  std::map<std::string, std::string> resources;  // "/api/resource?service=<name>"
  std::string banner;            // "/api/authentication/banner/pre-login"
  std::string capabilities;      // "/api/system/capabilities/features"
  std::string bundle;            // "/api/bro/packages/bundle"; DELETE removes it and the unsigned packages
  std::string updates;           // "/api/updates"
  std::string updating;          // "/api/updates/updating"
  vxjson::JSONObject configuration;
  // File contents by name: an input file is served at
  // "/api/bro/input/<name>" ({"file":{"name","content"}}, base64) for the
  // entries `inputs` lists; a CA bundle at "/api/ssl/ca-bundles/<name>"
  // ({"bundle":{...}}). A PUT of the form file "bundle" to that path stores
  // the bundle, and while any is held "/api/ssl/ca-bundles" lists the held
  // ones (name, SHA-256 checksum) instead of `caBundles`.
  std::map<std::string, std::string> inputFiles, caBundleFiles;

  // A sensor of the usual size: a schema and configuration of `keys` text
  // parameters (with "tavrin.invocation_id"), `metrics` current metrics,
  // a few services, packages, an input file it serves, resource services, log types,
  // exporter types, a banner, capabilities and no pending update.
  static SensorModel Typical(int keys = 957, int metrics = 1605);
  // Adds text parameters to the schema (the configuration holds no value
  // for them until one is set), such as the keys a test's policies set.
  void AddTextParameters(const std::vector<std::string>& keys);
};

class FakeSensorAPI {
 public:
  FakeSensorAPI();

  // Replies for a method ("*": any) and path (query ignored), used in order;
  // the last one keeps answering. Replaces an earlier script of that key.
  void Script(std::string method, std::string path, std::vector<Reply> replies);

  // The built-in sensor: GET "/api/version"; GET/PUT "/api/configuration"
  // (trailing "/" alike); POST "/api/auth/token/login/" (when a password is
  // set: 200 {"auth_token"} for "admin" with it, else 401); with a password
  // set every other request needs "Authorization: Token <token>" (401
  // otherwise). Anything else unscripted is 404.
  void SetConfiguration(vxjson::JSONObject config);
  vxjson::JSONObject Configuration() const;
  void SetPassword(std::string password);
  // The tokens handed out so far are no longer good (a restarted sensor).
  void ForgetTokens();
  void SetVersion(std::string version);
  // Answers the poll's reads from the model (off until called); scripted
  // replies still win.
  void UseModel(SensorModel model);

  // The CA bundles the model holds by name (those pushed to it included).
  std::map<std::string, std::string> CABundles() const;

  // The answer to one request and how long to hold it back.
  Reply Handle(const HTTPRequest& req);
  // Sends an answer Handle gave: at once, after its delay, or when its hold
  // opens (held answers go out on `io` then, without their delay).
  static void Deliver(vxsync::IoPool& io, const Reply& r, std::move_only_function<void()> send);

  // Answers to `method path` (the query and a trailing "/" ignored) wait
  // until a request for `untilMethod untilPath` has come in, or `limit`
  // has passed since the first of them was held. A client asking one
  // request at a time waits the whole limit; one with both in flight at
  // once gets its answer as soon as the second arrives.
  void HoldUntil(std::string method, std::string path, std::string untilMethod, std::string untilPath,
                 std::chrono::milliseconds limit);
  // The bytes of every reply body handed out so far.
  uint64_t BytesSent() const;

  // Whether recorded requests keep their bodies (on by default); off, a
  // benchmark pushing large files does not hold every one it sent.
  void KeepBodies(bool keep);

  std::vector<HTTPRequest> Requests() const;
  size_t Count(std::string_view method, std::string_view path) const;
  void ClearRequests();

  // The link messages other than API calls that the sensor was sent (their
  // topics, in order of arrival).
  void Notice(std::string topic);
  std::vector<std::string> Notices() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> scripts_;
  vxjson::JSONObject config_;
  std::string version_ = "5.0.0";
  std::string password_;
  std::set<std::string> tokens_;  // every token it handed out stays good
  int logins_ = 0;
  std::vector<HTTPRequest> requests_;
  std::vector<std::string> notices_;
  Reply Answer(const HTTPRequest& req);  // with mu_ held
  Reply StoreBundle(const HTTPRequest& req, const std::string& path);  // with mu_ held
  Reply RemoveZeekBundle();                                            // with mu_ held
  bool keepBodies_ = true;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<ReplyHold>> holds_, holdOpeners_;
  std::optional<SensorModel> model_;
  // The model's schema and metrics texts (its own fields left empty), each
  // held once for every sensor serving the same text.
  std::shared_ptr<const std::string> metadata_, metrics_;
  uint64_t bytesSent_ = 0;
};

// The first value of a header, names compared without case.
std::optional<std::string> HeaderValue(const HeaderMap& h, std::string_view name);

// A link connection held in memory whose calls on the topic
// "__1/vantrel/http" are answered by the API (delays as timers on the I/O
// pool); other sends are recorded. Close makes later sends fail with
// ErrClosedSocket.
class LoopConnection : public messaging::Connection {
 public:
  virtual std::vector<messaging::Message> Sent() const = 0;
  virtual bool IsClosed() const = 0;
};
std::shared_ptr<LoopConnection> NewLoopConnection(std::shared_ptr<FakeSensorAPI> api, std::string identity,
                                                  vxsync::IoPool& io);

}  // namespace tavrin::testing::sensorsim
