// The software sensor's driver: every call is one request frame over the
// sensor instance's websocket, answered by the response frame with the same
// message id. The driver logs in to the sensor's API as "admin" and sends
// the token it gets with every request; where the software sensor's API
// differs from the appliances', it translates URLs on the way out, answers a
// few requests itself and adjusts replies on the way back.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "sensorapi/configuration/sensordriver/sensordriver.h"
#include "sensorapi/configuration/sensordriver/softsensor/connection/connection.h"

namespace tavrin::sensorapi::configuration::sensordriver::softsensor {

// The software sensor reports its passwords in clear (base64), and the
// server keeps them as "$6$" hashes: a fresh hash at every poll would
// differ every time and cost a crypt run in every comparison. Per
// connection the last hash of each password key is kept with a keyed
// digest of its clear text (never the text) and reported again while the
// text is unchanged.
class PasswordMemo {
 public:
  util::Result<std::string> Hash(std::string_view key, std::string_view clear);
  // Hash runs made (not answered from the memo).
  uint64_t Runs() const { return runs_.load(); }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<std::array<uint8_t, 32>, std::string>, std::less<>> last_;
  std::atomic<uint64_t> runs_{0};
};

inline constexpr std::string_view kContentTypeCollection = "application/json; schema=collection; version=1; cache=none";
inline constexpr std::string_view kContentTypeObject = "application/json; schema=object; version=1; cache=none";
inline constexpr std::chrono::hours kTokenLifetime{9};
inline constexpr std::chrono::seconds kLoginTimeout{30};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class Driver final : public SensorDriver {
 public:
  Driver(std::shared_ptr<connection::Connection> conn, std::string name, std::chrono::milliseconds reply_timeout,
         std::string sensor_password);

  // Test seam: the wall clock of the token's expiry and the metric windows.
  void SetClock(WallClock now) { now_ = std::move(now); }

  CallResult SendFile(const RemoteUserContext* ctx, const URL& u, std::string_view method, std::string_view field,
                      std::string_view file_name, fileapi::Reader& content, const Targets& t);
  const std::shared_ptr<connection::Connection>& Conn() const { return conn_; }

  // ---- SensorDriver
  void Close() override;
  CallResult DeleteURL(const RemoteUserContext* ctx, const URL& u, const Targets& t) override;
  CallResult DoURL(const RemoteUserContext* ctx, const URL& u, std::string_view method, const HeaderMap* headers,
                   fileapi::Reader* body, fileapi::Writer* out) override;
  StatusResult<DownloadBroBundleResponse> DownloadBroBundle(const RemoteUserContext* ctx) override;
  bool Equivalent(const SensorDriver* other) const override;
  httpforwarder::ForwardResult Forward(const RemoteUserContext& ctx, HTTPRequest& req) override;
  StatusResult<std::vector<metadata::BroInput>> GetBroInputFilesStatus(const RemoteUserContext* ctx) override;
  util::Result<vxjson::JSONObject> GetConfiguration(const RemoteUserContext* ctx, const metadata::ConfigMetadata* meta,
                                                    const metadata::ExporterMetadata* exporters) override;
  std::optional<std::any> GetConnProps() const override;
  StatusResult<ResourceFileInfoResponse> GetResourceFilesStatus(const RemoteUserContext* ctx) override;
  StatusResult<std::vector<domain::ServiceStatus>> GetServicesStatus(const RemoteUserContext* ctx) override;
  CallResult GetURL(const RemoteUserContext* ctx, const URL& u, const HeaderMap* headers, const Targets& t) override;
  CallResult OptionsURL(const RemoteUserContext* ctx, const URL& u, const HeaderMap* headers,
                        const Targets& t) override;
  CallResult PostFile(const RemoteUserContext* ctx, const URL& u, std::string_view field, std::string_view param_name,
                      std::string_view param_value, fileapi::Reader& content, const Targets& t) override;
  CallResult PostURL(const RemoteUserContext* ctx, const URL& u, const vxjson::JSONValue* payload,
                     const Targets& t) override;
  CallResult PutConfiguration(const RemoteUserContext* ctx, const vxjson::JSONObject& changes, bool reboot,
                              const Targets& t) override;
  CallResult PutFile(const RemoteUserContext* ctx, const URL& u, std::string_view field, std::string_view param_name,
                     std::string_view param_value, fileapi::Reader& content, const Targets& t) override;
  CallResult PutURL(const RemoteUserContext* ctx, const URL& u, const vxjson::JSONValue* payload,
                    const Targets& t) override;
  std::string RemoteIdentity() const override { return conn_->UID(); }
  Pending<CallResult> StartGetURL(const RemoteUserContext* ctx, const URL& u, const HeaderMap* headers,
                                  Targets t) override;
  Pending<CallResult> StartOptionsURL(const RemoteUserContext* ctx, const URL& u, const HeaderMap* headers,
                                      Targets t) override;
  Pending<util::Result<vxjson::JSONObject>> StartGetConfiguration(const RemoteUserContext* ctx,
                                                                  const metadata::ConfigMetadata* meta,
                                                                  const metadata::ExporterMetadata* exporters) override;
  Pending<StatusResult<std::vector<domain::ServiceStatus>>> StartGetServicesStatus(
      const RemoteUserContext* ctx) override;
  Pending<StatusResult<std::vector<metadata::BroInput>>> StartGetBroInputFilesStatus(
      const RemoteUserContext* ctx) override;
  Pending<StatusResult<ResourceFileInfoResponse>> StartGetResourceFilesStatus(const RemoteUserContext* ctx) override {
    return StartCollectResourceFiles(*this, ctx, "/api/resource_services");
  }
  void SendConfigurationInProgressMessage(bool) override {}
  void SetConnProps(std::any value) override;
  bool SupportsAutoScaling() const override { return true; }
  bool SupportsBanner() const override { return false; }

 private:
  struct Sent {
    int status = 0;
    HeaderMap headers;
    std::string body;
  };
  std::pair<std::string, bool> getAuthToken() const;
  util::Status refreshAuthToken();
  protocol::Request buildRequest(const RemoteUserContext* ctx, const URL& u, std::string_view method,
                                 const HeaderMap* headers, protocol::Body body);
  util::Result<protocol::Response> sendRequest(std::chrono::milliseconds timeout, protocol::Request& req);
  // Registers the reply's channel and writes the request; the wait ends
  // `timeout` after the write.
  util::Result<Pending<util::Result<protocol::Response>>> startRequest(std::chrono::milliseconds timeout,
                                                                       protocol::Request& req);
  // DoURL split at the write: the checks, the login and the write happen
  // here, the wait and the reply's rewrites in Wait.
  Pending<CallResult> StartDo(const RemoteUserContext* ctx, const URL& u, std::string_view method,
                              const HeaderMap* headers, fileapi::Reader* body, fileapi::Writer* out);
  CallResult finishReply(const URL& u, std::string_view method, protocol::Response r, fileapi::Writer* out);
  CallResult Decoded(CallResult r, const Targets& t);
  CallResult JSONBody(const RemoteUserContext* ctx, const URL& u, std::string_view method,
                      const vxjson::JSONValue* payload, const Targets& t);
  std::string getName() const;

  std::shared_ptr<connection::Connection> conn_;
  std::string sensorPassword_;
  mutable std::shared_mutex mu_;
  std::string authToken_;
  std::chrono::system_clock::time_point authTokenExp_{};
  std::optional<std::any> connProps_;
  std::chrono::milliseconds replyTimeout_;
  std::atomic<int> v2Services_{-1};  // -1 unknown, 0 no, 1 yes
  PasswordMemo passwords_;
  mutable std::shared_mutex muName_;
  std::string name_;
  WallClock now_;
};

// The sensor-side URL of a call (path with "/" appended for the listed
// paths, the historic metrics' default window, the renamed upload paths).
URL translateURL(const URL& u, std::chrono::system_clock::time_point now);

// The reply rewrites of a status 200, on the body held in memory; each
// leaves the body as received when it fails.
util::Status fixConfigurationMeta(std::string& body);
util::Status pruneCurrentMetrics(const URL& caller, std::string& body);
util::Status pruneHistoricMetrics(const URL& caller, std::string& body);
util::Status fillName(std::string_view name, std::string& body);

// The sensor's text values as the server's typed configuration values.
// Password values are hashed through the memo when one is given.
util::Status ConvertConfiguration(vxjson::JSONObject& config, const metadata::ConfigMetadata& meta,
                                  const metadata::ExporterMetadata* exporters, PasswordMemo* memo = nullptr);

}  // namespace tavrin::sensorapi::configuration::sensordriver::softsensor
