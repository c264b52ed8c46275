// The appliance sensor's driver: every REST call becomes one message on the
// link's topic "__1/vantrel/http" whose JSON body is the HTTPRequest; the
// reply message carries the HTTPResponse. A 202 with "Location" is followed
// by polling that location until the sensor's background work ends.
//
// The exchanges, the polling and the start-up wait run as coroutines on the
// I/O pool, their pauses as timers; the SensorDriver operations are the
// blocking forms of them for handler threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/messaging/messenger.h"
#include "sensorapi/configuration/sensordriver/sensordriver.h"

namespace tavrin::vxsync {
class IoPool;
}

namespace tavrin::sensorapi::configuration::sensordriver::classicsensor {

inline constexpr std::string_view kHTTPTopic = "__1/vantrel/http";
inline constexpr std::string_view kDriverProperty = "classic_driver_pointer";
inline constexpr std::string_view kConfigPropertiesProperty = "vantrel_config_properties";
inline constexpr std::string_view kBoundaryPrefix = "bg7jUkrkQIzLGxC9";
inline constexpr int64_t kDefaultMaxBodySize = 2863311531LL;
inline constexpr int kWaitForServicesAttempts = 24;

// A pause of the polling or of the start-up wait: calls `done` once the
// time has passed (a timer by default; tests may answer at once).
using PauseFunc = std::function<void(std::chrono::milliseconds, std::move_only_function<void()> done)>;

struct Options {
  int64_t maxBodySize = 0;               // 0: kDefaultMaxBodySize
  int64_t sleepIntervalMS = 0;           // 0: 4,500
  int64_t maxTimeMS = 0;                 // 0: 600,000
  int64_t maxTimeMSOfOfflineErrors = 0;  // 0: 15,000
  PauseFunc pause;                       // empty: a timer on the I/O pool
};

class ClassicSensor final : public SensorDriver, public std::enable_shared_from_this<ClassicSensor> {
 public:
  struct Impl;

  // The driver of one authenticated link connection; stores itself on the
  // connection (weakly) under kDriverProperty. `forwarder` supplies the
  // user headers (may be null: none are added).
  static std::shared_ptr<ClassicSensor> New(const httpforwarder::Server* forwarder, messaging::ConnectionPtr conn,
                                            vxsync::IoPool& io, Options o = {});
  // The driver stored on the connection, or null.
  static std::shared_ptr<ClassicSensor> GetDriver(const messaging::ConnectionPtr& conn);

  ~ClassicSensor() override;

  // Waits until "/api/version" answers 200 (24 attempts 5 s apart); the
  // link's closed-connection error ends it at once.
  util::Status WaitForServices();
  void AsyncWaitForServices(std::move_only_function<void(util::Status)> done);

  // The multipart upload behind PostFile and PutFile.
  CallResult SendFile(const RemoteUserContext* ctx, const URL& u, std::string_view method, std::string_view field,
                      std::string_view param_name, std::string_view param_value, fileapi::Reader& content,
                      const Targets& t);

  // The same exchange as Forward without blocking: `done` runs on an I/O
  // thread with the reply (a 202 followed to its end) and must not block.
  void AsyncDo(const RemoteUserContext* ctx, HTTPRequest req, std::move_only_function<void(CallResult)> done);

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
  std::string RemoteIdentity() const override;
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
  void SendConfigurationInProgressMessage(bool start) override;
  void SetConnProps(std::any value) override;
  bool SupportsAutoScaling() const override { return false; }
  bool SupportsBanner() const override { return true; }

  ClassicSensor(std::unique_ptr<Impl> impl);  // use New

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::sensorapi::configuration::sensordriver::classicsensor
