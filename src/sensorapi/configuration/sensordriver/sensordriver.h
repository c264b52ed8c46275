// The one way the server talks to a connected sensor's REST API: the
// SensorDriver interface that the appliance driver (ClassicSensor) and the
// software-sensor driver implement, its null test, the decode targets of a
// reply and the driver source (Messenger) of the software sensors.
//
// Every operation may be called from any handler thread at the same time as
// every other; each blocks its caller until the reply has come or the wait
// has ended, and so must never be called on an I/O thread. A reply with any
// status is a successful call: the error reports only a failure to carry the
// call, so callers check the error first and then the status.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/files.h"
#include "domain/records.h"
#include "lib/apidclient/usercontext.h"
#include "lib/fileapi/io.h"
#include "lib/httpforwarder/forwarder.h"
#include "lib/httpforwarder/records.h"
#include "lib/metadata/apirecords.h"
#include "lib/metadata/parammeta.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"

namespace tavrin::web {
class App;
}
namespace tavrin::metadata {
class ExporterMetadata;
}

namespace tavrin::sensorapi::configuration::sensordriver {

using apidclient::RemoteUserContext;
using httpforwarder::HeaderMap;
using httpforwarder::HTTPRequest;
using httpforwarder::HTTPResponse;
// A reply, an error, or both (a reply whose body did not decode).
using CallResult = httpforwarder::ForwardResult;

// The part of a URL a driver uses: the sensor is known, so scheme and host
// are ignored.
struct URL {
  std::string Path;
  std::string RawQuery;  // without "?"
  // "<path>" or "<path>?<query>".
  std::string String() const { return RawQuery.empty() ? Path : Path + "?" + RawQuery; }
};
// Parses a URL text (absolute or a path) into its path and raw query; the
// path is percent-decoded.
util::Result<URL> ParseURL(std::string_view text);

// One reference a JSON reply body is decoded into.
class Target {
 public:
  template <class T>
  Target(T& target)  // NOLINT: implicit, so calls read Into(config)
      : decode_([&target](std::string_view body) { return httpforwarder::detail::DecodeBody(body, target); }) {}
  util::Status Decode(std::string_view body) const { return decode_(body); }

 private:
  std::function<util::Status(std::string_view)> decode_;
};

// Zero, one or two decode targets; a listed target may be absent.
struct Targets {
  int count = 0;
  std::optional<Target> first, second;
};
inline Targets Into() { return {}; }
inline Targets Into(Target a) { return Targets{1, std::move(a), std::nullopt}; }
inline Targets Into(Target a, Target b) { return Targets{2, std::move(a), std::move(b)}; }
// Two targets of which only the error one is present.
inline Targets IntoOnError(Target b) { return Targets{2, std::nullopt, std::move(b)}; }
// A success body into `a`; an error body is not decoded at all.
inline Targets IntoIgnoringErrors(Target a) { return Targets{2, std::move(a), std::nullopt}; }

// The reply decoding every driver applies: nothing for no targets or an
// empty body; a "Content-Type" that is not JSON is logged and skipped; a
// 2xx body goes to the first target, a 4xx/5xx body to the second when two
// are listed, else to the first.
util::Status DecodeInto(const HTTPResponse* r, const Targets& t);

// The sensor's Zeek bundle reply.
struct FileResponsePayload {
  std::string Name;
  std::string Content;  // raw bytes; standard Base64 in JSON
};
void EncodeJSON(vxjson::Writer& w, const FileResponsePayload& p);
void DecodeJSON(const vxjson::JSONValue& j, FileResponsePayload& p, vxjson::DecodeContext& c);

struct DownloadBroBundleResponse {
  std::string Message;
  std::string Diagnostics;
  std::optional<FileResponsePayload> Bundle;
  template <class R = DownloadBroBundleResponse>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("message", &R::Message, OmitEmpty), Field("diagnostics", &R::Diagnostics, OmitEmpty),
                          Field("bundle", &R::Bundle, OmitEmpty));
  }
};
VXJSON_OUT_OF_LINE_CODEC(DownloadBroBundleResponse);

// Service name to its file (absent when the service has none).
using ResourceFileInfoResponse = std::map<std::string, std::optional<domain::ResourceFileInfo>>;

template <class T>
struct StatusResult {
  std::optional<HTTPResponse> response;
  T value{};
  std::optional<util::Error> error;
};

// "unsupported http method for sending files %q" unless POST or PUT.
util::Status CheckFileMethod(std::string_view method);

// The multipart body of one file part: the field and file names are
// written as quoted texts ('"' and '\\' escaped); CR or LF in them is
// refused, as it would let a name add lines to the part's head.
util::Result<std::string> MultipartBody(std::string_view boundary, std::string_view field, std::string_view param_name,
                                        std::string_view param_value, std::string_view content);

// A multipart form assembled in memory: file parts and plain fields in the
// order added, names quoted as MultipartBody does.
class MultipartForm {
 public:
  explicit MultipartForm(std::string boundary);
  util::Status AddFile(std::string_view field, std::string_view param_name, std::string_view param_value,
                       std::string_view content);
  util::Status AddField(std::string_view name, std::string_view value);
  // The closing boundary; the form takes nothing more.
  void Close();
  const std::string& Body() const { return body_; }
  // "multipart/form-data; boundary=<boundary>".
  std::string ContentType() const;

 private:
  std::string boundary_;
  std::string body_;
};
// 60 random hexadecimal digits.
std::string RandomBoundary();

// Configuration changes as the sensors take them: every value a text, a
// boolean under "bro.pkgs." as "1" or "0".
vxjson::JSONObject ConfigurationTexts(const vxjson::JSONObject& changes);

// A request on its way to the sensor whose reply is still to come. Wait
// blocks until the reply is in, or its wait has ended, and hands the result
// out once; it is the result the blocking operation of the same name would
// have returned. Several may be in flight on one driver at once, each with
// its own time-out. One not waited for is waited for when it goes, so what
// it decodes into must outlive it.
template <class T>
class Pending {
 public:
  Pending() = default;
  // Already done: the blocking form ran, or nothing had to be sent.
  static Pending Ready(T value) {
    Pending p;
    p.ready_.emplace(std::move(value));
    return p;
  }
  explicit Pending(std::move_only_function<T()> finish) : finish_(std::move(finish)) {}
  // A moved-from one is done: it waits for nothing and holds nothing.
  Pending(Pending&& o) noexcept : ready_(std::move(o.ready_)), finish_(std::exchange(o.finish_, nullptr)) {
    o.ready_.reset();
  }
  Pending& operator=(Pending&& o) noexcept {
    if (this != &o) {
      Settle();
      ready_ = std::move(o.ready_);
      o.ready_.reset();
      finish_ = std::exchange(o.finish_, nullptr);
    }
    return *this;
  }
  ~Pending() { Settle(); }

  // True until Wait has handed the result out (false for a default one).
  bool Valid() const { return ready_.has_value() || static_cast<bool>(finish_); }
  T Wait() {
    if (finish_) {
      auto f = std::exchange(finish_, nullptr);
      return f();
    }
    T out = std::move(*ready_);
    ready_.reset();
    return out;
  }

 private:
  void Settle() {
    if (finish_) (void)std::exchange(finish_, nullptr)();
  }
  std::optional<T> ready_;
  std::move_only_function<T()> finish_;
};

class SensorDriver;
// The resource walk of both drivers: the services, then each one's file in
// name order (404: an entry without file; 200 without checksum: none).
StatusResult<ResourceFileInfoResponse> CollectResourceFiles(SensorDriver& d, const RemoteUserContext* ctx,
                                                            std::string_view services_path);
// The same walk started: the services are asked now, their files (all at
// once) when the list is in, within Wait.
Pending<StatusResult<ResourceFileInfoResponse>> StartCollectResourceFiles(SensorDriver& d,
                                                                          const RemoteUserContext* ctx,
                                                                          std::string_view services_path);

class SensorDriver : public httpforwarder::Transport {
 public:
  ~SensorDriver() override = default;

  virtual void Close() = 0;
  virtual CallResult DeleteURL(const RemoteUserContext* ctx, const URL& u, const Targets& t) = 0;
  // Any method; the headers are copied, the whole body read from `body`, and
  // a non-empty reply body copied to `out` when given.
  virtual CallResult DoURL(const RemoteUserContext* ctx, const URL& u, std::string_view method,
                           const HeaderMap* headers, fileapi::Reader* body, fileapi::Writer* out) = 0;
  virtual StatusResult<DownloadBroBundleResponse> DownloadBroBundle(const RemoteUserContext* ctx) = 0;
  virtual bool Equivalent(const SensorDriver* other) const = 0;
  // httpforwarder::Transport: Forward(ctx, request) and RemoteIdentity().
  virtual StatusResult<std::vector<metadata::BroInput>> GetBroInputFilesStatus(const RemoteUserContext* ctx) = 0;
  virtual util::Result<vxjson::JSONObject> GetConfiguration(const RemoteUserContext* ctx,
                                                            const metadata::ConfigMetadata* meta,
                                                            const metadata::ExporterMetadata* exporters) = 0;
  virtual std::optional<std::any> GetConnProps() const = 0;
  virtual StatusResult<ResourceFileInfoResponse> GetResourceFilesStatus(const RemoteUserContext* ctx) = 0;
  virtual StatusResult<std::vector<domain::ServiceStatus>> GetServicesStatus(const RemoteUserContext* ctx) = 0;
  virtual CallResult GetURL(const RemoteUserContext* ctx, const URL& u, const HeaderMap* headers, const Targets& t) = 0;
  virtual CallResult OptionsURL(const RemoteUserContext* ctx, const URL& u, const HeaderMap* headers,
                                const Targets& t) = 0;
  virtual CallResult PostFile(const RemoteUserContext* ctx, const URL& u, std::string_view field,
                              std::string_view param_name, std::string_view param_value, fileapi::Reader& content,
                              const Targets& t) = 0;
  // The payload as JSON; none sends no body (appliance) or null (software).
  virtual CallResult PostURL(const RemoteUserContext* ctx, const URL& u, const vxjson::JSONValue* payload,
                             const Targets& t) = 0;
  virtual CallResult PutConfiguration(const RemoteUserContext* ctx, const vxjson::JSONObject& changes, bool reboot,
                                      const Targets& t) = 0;
  virtual CallResult PutFile(const RemoteUserContext* ctx, const URL& u, std::string_view field,
                             std::string_view param_name, std::string_view param_value, fileapi::Reader& content,
                             const Targets& t) = 0;
  virtual CallResult PutURL(const RemoteUserContext* ctx, const URL& u, const vxjson::JSONValue* payload,
                            const Targets& t) = 0;
  virtual void SendConfigurationInProgressMessage(bool start) = 0;
  virtual void SetConnProps(std::any value) = 0;
  virtual bool SupportsAutoScaling() const = 0;
  virtual bool SupportsBanner() const = 0;

  // The started forms of the reads a poll makes: each sends its request
  // and returns, so that a poll's independent requests are in flight
  // together and it waits about as long as the slowest of them, not their
  // sum. Waited for, each gives what its blocking form gives. A driver
  // that cannot keep several requests open runs the blocking form at the
  // start (the default).
  virtual Pending<CallResult> StartGetURL(const RemoteUserContext* ctx, const URL& u, const HeaderMap* headers,
                                          Targets t) {
    return Pending<CallResult>::Ready(GetURL(ctx, u, headers, t));
  }
  virtual Pending<CallResult> StartOptionsURL(const RemoteUserContext* ctx, const URL& u, const HeaderMap* headers,
                                              Targets t) {
    return Pending<CallResult>::Ready(OptionsURL(ctx, u, headers, t));
  }
  virtual Pending<util::Result<vxjson::JSONObject>> StartGetConfiguration(const RemoteUserContext* ctx,
                                                                          const metadata::ConfigMetadata* meta,
                                                                          const metadata::ExporterMetadata* exporters) {
    return Pending<util::Result<vxjson::JSONObject>>::Ready(GetConfiguration(ctx, meta, exporters));
  }
  virtual Pending<StatusResult<std::vector<domain::ServiceStatus>>> StartGetServicesStatus(
      const RemoteUserContext* ctx) {
    return Pending<StatusResult<std::vector<domain::ServiceStatus>>>::Ready(GetServicesStatus(ctx));
  }
  virtual Pending<StatusResult<std::vector<metadata::BroInput>>> StartGetBroInputFilesStatus(
      const RemoteUserContext* ctx) {
    return Pending<StatusResult<std::vector<metadata::BroInput>>>::Ready(GetBroInputFilesStatus(ctx));
  }
  virtual Pending<StatusResult<ResourceFileInfoResponse>> StartGetResourceFilesStatus(const RemoteUserContext* ctx) {
    return Pending<StatusResult<ResourceFileInfoResponse>>::Ready(GetResourceFilesStatus(ctx));
  }
};

using SensorDriverPtr = std::shared_ptr<SensorDriver>;

// True for an empty handle.
inline bool IsNil(const SensorDriverPtr& d) { return d == nullptr; }
inline bool IsNil(const SensorDriver* d) { return d == nullptr; }

using DriverHandler = std::function<void(const SensorDriverPtr&)>;

// A source of drivers (the software-sensor messenger).
class Messenger {
 public:
  virtual ~Messenger() = default;
  virtual void ConfigureServerHandler(web::App* app) = 0;
  virtual void SetOnConnect(DriverHandler h) = 0;
  virtual void SetOnDisconnect(DriverHandler h) = 0;
};

}  // namespace tavrin::sensorapi::configuration::sensordriver
