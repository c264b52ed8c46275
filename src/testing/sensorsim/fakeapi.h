// A programmable stand-in for a sensor's own REST API, behind the simulated
// appliance agent and software-sensor client (and behind a link connection
// held in memory for driver tests). It keeps a little state (configuration,
// version, the API password and its token), answers scripted replies per
// method and path (202 with "Location", 401, 404, delays, anything), and
// records every request it was sent.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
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

struct Reply {
  int status = 200;
  HeaderMap headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // the answer is held back this long

  static Reply JSON(int status, std::string body);
  static Reply Accepted(std::string location);
};

// What a simulated sensor answers a whole poll from, once the model is on
// (FakeSensorAPI::EnableModel): one member per resource the server reads.
// A member that is absent (nullopt) answers 404; the lists and objects
// answer as they are, empty ones too.
struct SensorModel {
  vxjson::JSONObject configMetadata;                // GET "/api/configuration/metadata"
  std::optional<vxjson::JSONObject> exporterTypes;  // GET "/api/exporter/types"
  vxjson::JSONObject information;                   // GET "/api/system/status/information"
  vxjson::JSONArray services;                       // GET "/api/system/status/services" and "/api/v2/..."
  std::optional<vxjson::JSONObject> banner;         // GET "/api/authentication/banner/pre-login"
  std::optional<vxjson::JSONObject> capabilities;   // GET "/api/system/capabilities/features"
  vxjson::JSONArray inputs;                         // GET "/api/bro/input"
  // Service name to its resource file (null: the service has none):
  // GET "/api/resource_services" lists the names, GET "/api/resource"
  // with "service=<name>" answers the file or 404.
  vxjson::JSONObject resources;
  vxjson::JSONArray logs;                  // GET "/api/bro/logs"
  vxjson::JSONArray caBundles;             // GET "/api/ssl/ca-bundles"
  vxjson::JSONObject metrics;              // GET "/api/metrics/current"
  vxjson::JSONArray historicOptions;       // OPTIONS "/api/metrics/historic"
  // GET "/api/bro/packages": each package's "metadata" member is sent only
  // with the query "include_metadata=1".
  vxjson::JSONArray packages;
  std::optional<vxjson::JSONObject> bundle;  // GET "/api/bro/packages/bundle"
  vxjson::JSONArray updates;                 // GET "/api/updates"
  vxjson::JSONObject updating;               // GET "/api/updates/updating"
  std::optional<vxjson::JSONArray> apiList;  // GET "/api"
  // "<exporter type>/<icon name>" to the reply of GET
  // "/api/exporter/types/<type>/icon" with "type=<icon name>".
  std::map<std::string, Reply> icons;
  // GET "/api/configuration" answers every value as text, as a software
  // sensor does: booleans and numbers in their JSON text, password-type
  // values (by configMetadata) that are not "$6$" hashes in base64.
  bool textConfiguration = false;
};

// The simulated sensor of the server's tests and benchmarks: the 957
// parameters of the embedded release metadata with their default values
// ("tavrin.enable" on, as on a sensor this server manages), the 1,605
// metrics of the endpoint catalogue's current-metrics entry, two running
// services, a system information record, two packages with metadata, one
// exporter type with an icon, a login banner, capabilities, one input
// file, one resource service with a file, two log types, one CA bundle and
// a bundle; no pending updates.
SensorModel SimulatedSensor(bool text_configuration = false);
vxjson::JSONObject SimulatedConfiguration();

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
  void SetVersion(std::string version);

  // Off by default: without a model only the built-in answers above exist.
  // With one, every request the model covers is answered from it (after
  // the password check); scripted replies still win.
  void EnableModel(SensorModel model);
  // Changes the model under the API's lock.
  void UpdateModel(const std::function<void(SensorModel&)>& change);

  // The answer to one request and how long to hold it back.
  Reply Handle(const HTTPRequest& req);
  // The body bytes of every answer so far.
  uint64_t BytesAnswered() const;

  // Whether recorded requests keep their bodies (on by default); off, a
  // benchmark pushing large files does not hold every one it sent.
  void KeepBodies(bool keep);

  std::vector<HTTPRequest> Requests() const;
  size_t Count(std::string_view method, std::string_view path) const;
  void ClearRequests();

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> scripts_;
  vxjson::JSONObject config_;
  Reply Answer(const HTTPRequest& req);  // under mu_
  std::optional<SensorModel> model_;
  uint64_t bytesAnswered_ = 0;
  std::string version_ = "5.0.0";
  std::string password_;
  std::set<std::string> tokens_;  // every token it handed out stays good
  int logins_ = 0;
  std::vector<HTTPRequest> requests_;
  bool keepBodies_ = true;
};

// The model's answer to one request, none when the model does not cover it.
std::optional<Reply> AnswerFromModel(const SensorModel& m, const vxjson::JSONObject& config, std::string_view method,
                                     std::string_view path, std::string_view query);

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
