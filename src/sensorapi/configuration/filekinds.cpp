// The handler kinds with sensor endpoints of their own shape: service
// resource files, the YARA rule set, the Suricata rule set and tenant rule
// files, and the Suricata configuration files with their combined upload.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>

#include "domain/config.h"
#include "lib/archive/tarwriter.h"
#include "lib/fileapi/fileapi.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "pkg/zeek/collections.h"
#include "sensorapi/configuration/propsupport.h"
#include "sensorapi/configuration/uploadgate.h"
#include "sensorapi/configuration/virtualprops.h"

namespace tavrin::sensorapi::configuration {

using namespace detail;
using sensordriver::Into;
using sensordriver::IntoOnError;

namespace {

// Keeps what follows the last slash: "a/b/c.txt" gives "c.txt", a path without a slash comes back
// whole, and one that ends in a slash gives an empty string.
std::string LastPathElement(std::string_view path) {
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::unique_ptr<fileapi::Reader> Content(std::string bytes) {
  return std::make_unique<fileapi::StringReader>(std::move(bytes));
}

// Closes a stored content on every way out unless it was closed already.
class OpenContent {
 public:
  // `warning` is a log format with one %v, which the destructor fills with the close error.
  OpenContent(std::unique_ptr<fileapi::FsFile> f, std::string warning) : f_(std::move(f)), warning_(std::move(warning)) {}
  // A destructor can't return a status, so a failed close is only logged here. Code that must
  // report the failure calls Close() itself first, which leaves nothing for the destructor to do.
  ~OpenContent() {
    if (f_)
      if (auto st = f_->Close(); !st) logctl::Warnf(warning_, st.error());
  }
  // Needs a held file: after Close() the pointer is null until Reset() supplies another.
  fileapi::FsFile& operator*() { return *f_; }
  // Drops the file even when closing it failed, so the destructor never closes it a second time.
  // Calling this twice without a Reset() between would dereference null.
  util::Status Close() {
    auto st = f_->Close();
    f_.reset();
    return st;
  }
  // Takes over a newly opened file. One still held would be dropped without its Close() status
  // being seen, so callers close first, as the repeat step of the Suricata rule push does.
  void Reset(std::unique_ptr<fileapi::FsFile> f) { f_ = std::move(f); }

 private:
  std::unique_ptr<fileapi::FsFile> f_;
  std::string warning_;
};

}  // namespace

// ---- resource files of sensor services

namespace {

// The tuple holds the service first and the file name second. The metadata read and the delete use
// only the service; the push also demands a file name.
util::Result<std::tuple<std::string, std::string>> ResourceKey(const std::string& key) {
  return pkg::zeek::ResourceExtractServiceAndFilename(key);
}

// An empty service leaves the query out altogether instead of sending "service=" with no value.
URL ResourceURL(std::string_view service) {
  util::QueryValues q;
  if (!service.empty()) q["service"] = {std::string(service)};
  return URL{"/api/resource", util::EncodeQuery(q)};
}

// The error body of a resource reply, when it is one.
SensorErrorResponse ErrorBody(const sensordriver::HTTPResponse& r) {
  // A body that doesn't decode is no failure of its own: callers judge the reply by its status
  // code, and this only adds detail to the error they return.
  SensorErrorResponse err;
  if (!r.Body.empty()) (void)vxjson::Decode(r.Body, err);
  return err;
}

}  // namespace

namespace {

// A service's file as the server records it; none without a checksum.
std::shared_ptr<FileMetadata> ResourceMetadata(const domain::ResourceFileInfo& info, const std::string& service) {
  if (info.Checksum.empty()) return nullptr;
  auto meta = std::make_shared<FileMetadata>();
  // A default time point stands for "no upload time", so DeployedAt stays unset instead of showing
  // the clock's epoch as a deployment date.
  if (info.Uploaded.Time != util::TimePoint{}) meta->DeployedAt = info.Uploaded.Time;
  meta->FileSize = info.Size;
  meta->Name = LastPathElement(info.Location);
  meta->ContentHash = info.Checksum;
  meta->Attributes = JSONObject{{"service", vxjson::JSONValue(service)}};
  return meta;
}

}  // namespace

// Does the whole read before returning and hands back a finished result, so waiting on it later
// costs nothing. The YARA and Suricata versions start a request here and judge the reply when it
// is waited for.
FileMetadataRead resourceVirtualProp::StartFetchFileMetadata(const RemoteUserContext* ctx, ConnectionProperties& c,
                                                             const fetchData& fd, const std::string& key) {
  return FileMetadataRead::Ready(ReadFileMetadata(ctx, c, fd, key));
}

// Has three outcomes: metadata, a null pointer without an error when the sensor has no such file
// to report, and a failure. Callers must test the pointer as well as the result.
util::Result<std::shared_ptr<FileMetadata>> resourceVirtualProp::ReadFileMetadata(const RemoteUserContext* ctx,
                                                                                  ConnectionProperties& c,
                                                                                  const fetchData& fd,
                                                                                  const std::string& key) {
  auto parts = ResourceKey(key);
  if (!parts) return util::Fail(parts.error());
  const std::string& service = std::get<0>(*parts);
  // The walk of this poll kept the service's file only from a 200 with a
  // checksum, which is what this read would take in again.
  if (auto walked = fd.resourceServices.find(service); walked != fd.resourceServices.end() && walked->second)
    return ResourceMetadata(*walked->second, service);
  // Reached when the poll's walk has no entry for the service or holds a null one. No decode
  // target is passed, because the body is decoded by hand below, once the status has shown that it
  // is worth decoding, and is quoted as text when it is not.
  auto r = c.driver->GetURL(ctx, ResourceURL(service), nullptr, Into());
  if (r.error || !r.response)
    return util::Fail(
        util::Errorf("failed to fetch %s resource metadata from %v: %w", service, c.RemoteIdentity, CallError(r)));
  const int code = r.response->StatusCode;
  // Tested before the general 2xx check, so that an unavailable resource reads as "no file" and
  // not as a failed fetch.
  if (Unavailable(code)) return std::shared_ptr<FileMetadata>();
  if (!Is2xx(code))
    return util::Fail(util::Errorf("bad response fetching %s resource metadata from %v %v: %v", service,
                                   c.RemoteIdentity, code, r.response->Body));
  domain::ResourceFileInfo info;
  if (auto st = vxjson::Decode(r.response->Body, info); !st)
    return util::Fail(util::Errorf("failed to decode resource metadata response from %v: %w", c.RemoteIdentity,
                                   st.error()));
  return ResourceMetadata(info, service);
}

// Succeeds with a null reader and makes no request, so a caller has to check the pointer before
// reading from it.
util::Result<std::unique_ptr<fileapi::Reader>> resourceVirtualProp::FetchFileContent(const RemoteUserContext*,
                                                                                     ConnectionProperties&,
                                                                                     const FileMetadata&) {
  return std::unique_ptr<fileapi::Reader>();
}

// Identifies the file by service alone; the file name in the key is not sent. The first half of
// the result tells how far the call got: nullopt when it failed before a request was made, an
// empty error response when the call itself failed, and the decoded body when the sensor answered
// with an error.
FileCallResult resourceVirtualProp::DeleteFile(const RemoteUserContext* ctx, ConnectionProperties& c,
                                               const std::string& key) {
  auto parts = ResourceKey(key);
  if (!parts) return {std::nullopt, parts.error()};
  const std::string& service = std::get<0>(*parts);
  auto body = vxjson::Encode(vxjson::JSONValue(JSONObject{{"service", vxjson::JSONValue(service)}}));
  if (!body) return {std::nullopt, body.error()};
  const sensordriver::HeaderMap headers{{"Content-Type", {"application/json"}}};
  // Reads from `body`, which therefore has to stay alive until DoURL has returned.
  fileapi::StringReader in(*body);
  auto r = c.driver->DoURL(ctx, URL{"/api/resource", ""}, "DELETE", &headers, &in, nullptr);
  if (r.error || !r.response) return {SensorErrorResponse{}, CallError(r)};
  const int code = r.response->StatusCode;
  if (code == 200) return {};
  SensorErrorResponse err = ErrorBody(*r.response);
  if (Is2xx(code))
    return {err, util::Errorf("unexpected response deleting %s resource from %v %v: %v", service, c.RemoteIdentity,
                              code, String(&err))};
  // A file that is already gone is the state the delete wants, so 404 counts as success. Other 2xx
  // codes were turned into errors just above, since 200 is the one success code expected.
  if (code == 404) return {};
  return {err, util::Errorf("bad response deleting %s resource from %v %v: %v", service, c.RemoteIdentity, code,
                            String(&err))};
}

// Sends the stored file as a multipart form with three parts: the content, the service and the
// recorded checksum. Checks on the key come first, so a malformed one fails before a file is
// opened or a request made.
FileCallResult resourceVirtualProp::PushFile(const RemoteUserContext* ctx, ConnectionProperties& c,
                                             const std::string& key) {
  if (key.empty()) return {std::nullopt, util::Error("propName is required for resource file push")};
  auto parts = ResourceKey(key);
  if (!parts) return {std::nullopt, parts.error()};
  const auto& [service, fileName] = *parts;
  // The key's file name is required but not sent. The name in the form is the last path element of
  // the stored metadata's name.
  if (fileName.empty())
    return {std::nullopt,
            util::Errorf("invalid resource property format, expected resource-file-id.{service}.{filename}: %v", key)};
  auto pending = PendingUpload(c.PendingFileUploads, key, c.RemoteIdentity);
  if (!pending) return {std::nullopt, pending.error()};
  const FilePushInfo& info = **pending;
  auto opened = OpenStored(info);
  if (!opened) return {std::nullopt, util::Errorf("failed to access contents for %s: %w", key, opened.error())};
  // From here each return closes the file through the destructor. A close failure is only a
  // warning on this path, as the content has been read into memory before the request goes out.
  OpenContent file(std::move(*opened), "PushFile failed to close file: %v");

  // The form holds the whole content: large ones wait at the gate first.
  UploadGate::Slot slot(LargeUploads(), info.FileMeta.FileSize);
  sensordriver::MultipartForm form(sensordriver::RandomBoundary());
  auto bytes = fileapi::ReadAll(*file);
  if (!bytes) return {std::nullopt, util::Errorf("failed to copy file content to form: %w", bytes.error())};
  if (auto st = form.AddFile("file", "filename", LastPathElement(info.FileMeta.Name), *bytes); !st)
    return {std::nullopt, util::Errorf("failed to create form file field: %w", st.error())};
  // The form has its content by now, so these bytes would only be a second copy held in memory for
  // the length of the upload. clear() alone keeps the capacity, hence the shrink request after it.
  bytes->clear();
  bytes->shrink_to_fit();
  if (auto st = form.AddField("service", service); !st)
    return {std::nullopt, util::Errorf("failed to write service field: %w", st.error())};
  // This is the hash recorded with the stored file; it is not computed from the bytes just read.
  if (auto st = form.AddField("checksum", info.FileMeta.ContentHash); !st)
    return {std::nullopt, util::Errorf("failed to write checksum field: %w", st.error())};
  // Closed before Body() is taken, because a multipart body has to end with its final boundary.
  form.Close();

  // The content type comes from the form because it carries the random boundary, without which the
  // receiver can't split the parts.
  const sensordriver::HeaderMap headers{{"Content-Type", {form.ContentType()}}};
  fileapi::StringReader in(form.Body());
  auto r = c.driver->DoURL(ctx, URL{"/api/resource", ""}, "PUT", &headers, &in, nullptr);
  if (r.error || !r.response)
    return {SensorErrorResponse{}, util::Errorf("failed to upload resource file: %w", CallError(r))};
  const int code = r.response->StatusCode;
  // Only 200 is success. Unlike in DeleteFile, a 404 is an error here, since nothing was stored.
  if (code == 200) return {};
  SensorErrorResponse err = ErrorBody(*r.response);
  if (Is2xx(code))
    return {err, util::Errorf("unexpected response pushing %s resource to %v: %v", service, c.RemoteIdentity, code)};
  return {err, util::Errorf("bad response pushing %s resource to %v: %v", service, c.RemoteIdentity, code)};
}

// ---- the YARA rule set

namespace {

// One shape for both YARA reads: the metadata read takes the name, hash and size, the content read
// takes the hash and the content.
struct yaraRulesetResp {
  std::string Name;
  std::string SHA256;
  int64_t Size = 0;
  // Still encoded as received; it goes through DecodeContent before it is handed out.
  std::string Content;
  template <class R = yaraRulesetResp>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("name", &R::Name), Field("sha256", &R::SHA256), Field("size", &R::Size),
                          Field("content", &R::Content, OmitEmpty));
  }
};
// Of the sensor's answer to an upload only its error text is read.
struct yaraUploadResp {
  std::string Error;
  template <class R = yaraUploadResp>
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("error", &R::Error, vxjson::OmitEmpty));
  }
};
// A failed delete gives its text under "message", while an upload gives it under "error". Both end
// up as the Title of the SensorErrorResponse that is returned.
struct yaraDeleteErr {
  std::string Message;
  template <class R = yaraDeleteErr>
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("message", &R::Message, vxjson::OmitEmpty));
  }
};

util::Error NoYara(const ConnectionProperties& c) {
  return util::Errorf("YARA is not supported by sensor %s", c.RemoteIdentity);
}

}  // namespace

// Hands out the content only if the hash in the reply equals the one in `expected`. A rule set
// that was replaced on the sensor after its metadata was read thus gives an error instead of
// content that doesn't belong to that metadata.
util::Result<std::unique_ptr<fileapi::Reader>> yaraVirtualProp::FetchFileContent(const RemoteUserContext* ctx,
                                                                                 ConnectionProperties& c,
                                                                                 const FileMetadata& expected) {
  if (!c.SupportsYara) return util::Fail(NoYara(c));
  yaraRulesetResp resp;
  auto r = c.driver->GetURL(ctx, fileURL_, nullptr, Into(resp));
  if (r.error || !r.response) return util::Fail(CallError(r));
  const int code = r.response->StatusCode;
  if (!Is2xx(code)) {
    return util::Fail(BadFetch(storeName_, "content", c.RemoteIdentity, httpforwarder::String(&*r.response)));
  }
  if (resp.SHA256 != expected.ContentHash)
    return util::Fail(util::Errorf("hash mismatch (%s != %s) fetching %s content from %v: %v", resp.SHA256,
                                   expected.ContentHash, storeName_, c.RemoteIdentity, code));
  auto bytes = DecodeContent(resp.Content);
  if (!bytes) return util::Fail(bytes.error());
  return Content(std::move(*bytes));
}

// A sensor without YARA and a bad URL are answered at once with a finished failure. Otherwise the
// callback judges the reply later; it holds `this` and `c` by reference, so both must outlive the
// returned read.
FileMetadataRead yaraVirtualProp::StartFetchFileMetadata(const RemoteUserContext* ctx, ConnectionProperties& c,
                                                         const fetchData&, const std::string&) {
  if (!c.SupportsYara)
    return FileMetadataRead::Ready(util::Fail(util::Errorf("YARA is not available on sensor %s", c.RemoteIdentity)));
  auto url = getFileMetaURL();
  if (!url) return FileMetadataRead::Ready(util::Fail(url.error()));
  return StartMetadataGet<yaraRulesetResp>(ctx, c, *url, [this, &c](sensordriver::CallResult r, yaraRulesetResp& resp)
                                                              -> util::Result<std::shared_ptr<FileMetadata>> {
    if (r.error || !r.response) return util::Fail(CallError(r));
    const int code = r.response->StatusCode;
    if (Is2xx(code)) {
      // DeployedAt stays unset, as the reply has no field for an installation time.
      auto meta = std::make_shared<FileMetadata>();
      meta->Name = resp.Name;
      meta->ContentHash = resp.SHA256;
      meta->FileSize = resp.Size;
      return meta;
    }
    if (Unavailable(code)) return std::shared_ptr<FileMetadata>();
    return util::Fail(BadFetch(storeName_, "file metadata", c.RemoteIdentity, httpforwarder::String(&*r.response)));
  });
}

// The key is ignored, because a sensor has a single YARA rule set at a fixed path.
FileCallResult yaraVirtualProp::DeleteFile(const RemoteUserContext* ctx, ConnectionProperties& c, const std::string&) {
  if (!c.SupportsYara) return {std::nullopt, NoYara(c)};
  yaraDeleteErr body;
  auto r = c.driver->DeleteURL(ctx, URL{"/api/yara/rules", ""}, IntoOnError(body));
  if (r.error || !r.response) return {SensorErrorResponse{}, CallError(r)};
  SensorErrorResponse err;
  err.Title = body.Message;
  const int code = r.response->StatusCode;
  const std::string reply = httpforwarder::String(&*r.response);
  if (code == 200) return {};
  if (Is2xx(code))
    return {err, util::Errorf("unexpected response deleting %s file form %s: %s", storeName_, c.RemoteIdentity, reply)};
  // Nothing to delete counts as deleted.
  if (code == 404) return {};
  return {err,
          util::Errorf("bad response deleting %s from sensor %s encountered: %s", storeName_, c.RemoteIdentity, reply)};
}

// Looks the upload up under `name_`, not under the key argument. The file is passed to PostFile as
// a stream, so it must stay open until the call returns.
FileCallResult yaraVirtualProp::PushFile(const RemoteUserContext* ctx, ConnectionProperties& c, const std::string&) {
  if (!c.SupportsYara) return {std::nullopt, NoYara(c)};
  auto pending = PendingUpload(c.PendingFileUploads, name_, c.RemoteIdentity);
  if (!pending) return {std::nullopt, pending.error()};
  const FilePushInfo& info = **pending;
  auto opened = OpenStored(info);
  if (!opened) return {std::nullopt, util::Errorf("failed to access contents for %s: %w", name_, opened.error())};
  OpenContent file(std::move(*opened), "yaraVirtualProp.PushFile failed to close file: %v");
  yaraUploadResp answer;
  sensordriver::CallResult r;
  {
    // The block bounds the slot's life: the place at the gate is given back as soon as the call
    // returns, before the reply is judged, logged or the file closed.
    UploadGate::Slot slot(LargeUploads(), info.FileMeta.FileSize);
    r = c.driver->PostFile(ctx, fileURL_, "file", "filename", info.FileMeta.Name, *file, Into(answer));
  }
  if (r.error || !r.response)
    return {SensorErrorResponse{}, util::Errorf("failed to PushFile for %s: %w", name_, CallError(r))};
  const int code = r.response->StatusCode;
  if (code == 200) {
    // Closed by hand so that a failure reaches the caller: even after a 200 it fails the push. On
    // the error returns below, the destructor closes the file and only warns.
    if (auto st = file.Close(); !st)
      return {std::nullopt, util::Errorf("yaraVirtualProp.PushFile failed to close file: %w", st.error())};
    return {};
  }
  SensorErrorResponse err;
  err.Title = answer.Error;
  const std::string reply = httpforwarder::String(&*r.response);
  // A 404 shares the "unexpected" wording with the odd 2xx codes, but all of them fail the push.
  // The log line also names the file and its hash, which the returned error leaves out.
  if (Is2xx(code) || code == 404) {
    logctl::Errorf("%v virtual prop was unable to push file %q (%q) to sensor %v due to unexpected response: %s",
                   storeName_, info.FileMeta.Name, info.FileMeta.ContentHash, c.RemoteIdentity, reply);
    return {err, util::Errorf("unexpected response pushing %s content to %v: %s", storeName_, c.RemoteIdentity, reply)};
  }
  logctl::Errorf("%v virtual prop was unable to push file %q (%q) to sensor %v: %s", storeName_, info.FileMeta.Name,
                 info.FileMeta.ContentHash, c.RemoteIdentity, reply);
  return {err, util::Errorf("bad response pushing %s content to %v: %s", storeName_, c.RemoteIdentity, reply)};
}

// ---- the Suricata rule set and tenant rule files

namespace {

// Marks a key as belonging to one tenant's rule file; what follows the prefix becomes both the
// last path segment and the upload name.
constexpr std::string_view kTenantPrefix = "suricata-tenant-rules-file-id.";

// Nested under "file" in the replies of both the rule set and the configuration files.
struct suricataFileBody {
  std::string Content;
  std::string Name;
  template <class R = suricataFileBody>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("content", &R::Content, OmitEmpty), Field("name", &R::Name, OmitEmpty));
  }
};
// Serves the metadata and the content read of the rule files. The metadata read leaves File alone
// and the content read uses only File.Content and ContentHash.
struct SuricataRulesetFile {
  suricataFileBody File;
  int64_t FileSize = 0;
  // Optional so that a reply without a time leaves DeployedAt unset when it is copied over.
  std::optional<util::TimePoint> LastInstalled;
  std::string ContentHash;
  int64_t LoadedRules = 0;
  int64_t FailedRules = 0;
  // The name reported as the file's metadata name, in place of the one inside File.
  std::string UploadName;
  template <class R = SuricataRulesetFile>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("file", &R::File), Field("file-size", &R::FileSize),
                          Field("last-installed", &R::LastInstalled, OmitEmpty),
                          Field("content-hash", &R::ContentHash), Field("loaded-rules", &R::LoadedRules, OmitEmpty),
                          Field("failed-rules", &R::FailedRules, OmitEmpty), Field("upload-name", &R::UploadName));
  }
};

// Whether a reply means that Suricata is restarting and the call is to be
// made again.
bool isSuricataRestartStatus(const ConnectionProperties& c, int status) {
  switch (status) {
    // Gives the same answer as the default case and differs only in the warning, so a 422 is
    // logged once and goes straight back to the caller to be judged.
    case 422:
      logctl::Warnf("Suricata error status code %v from %v", status, c.RemoteIdentity);
      return false;
    case 500:
      // A 500 may or may not mean a restart, so it is logged each time it is seen; the 503 below
      // is repeated silently.
      logctl::Warnf("Unexpected status code %v from %v, Suricata may be restarting", status, c.RemoteIdentity);
      return true;
    case 503:
      return true;
    default:
      return false;
  }
}

// Makes the call, and again while the sensor says Suricata is restarting:
// up to 15 more times, 5 s apart on the record's clock. `again` runs
// before each repeat and may end the repetitions with a failure. A stop
// of the manager ends the wait and leaves the last reply to be judged.
template <class Call>
sensordriver::CallResult WithRestarts(ConnectionProperties& c, Call call,
                                      const std::function<util::Status()>& again = nullptr);

// The same repetitions after a first reply already in (a started call's).
template <class Call>
sensordriver::CallResult RestartsAfter(ConnectionProperties& c, sensordriver::CallResult r, Call call,
                                       const std::function<util::Status()>& again = nullptr) {
  // With the 15 repeats and 5 s stated above, a call is made at most 16 times, with at most 75 s
  // of waiting between the calls. After the last repeat the reply is returned even if it still
  // says "restarting".
  for (int n = 0; n < suricataRulesetProp::suricataFetchRetries; ++n) {
    // A call that got no reply at all is not repeated: only a status code can say that Suricata is
    // restarting.
    if (r.error || !r.response || !isSuricataRestartStatus(c, r.response->StatusCode)) break;
    auto clock = c.clock ? c.clock : timeapi::SystemClock();
    // Counted from when the reply is in, so a slow call doesn't shorten the pause that follows it.
    const auto deadline = clock->Now() + suricataRulesetProp::suricataFetchDelay;
    if (!clock->SleepUntil(deadline, c.stop)) break;
    // A failure here replaces the last reply by a result that has an error and no response, so
    // callers treat it like a call that failed.
    if (again)
      if (auto st = again(); !st) return {std::nullopt, st.error()};
    r = call();
  }
  return r;
}

// The default for `again` stands on the declaration above only, as C++ allows it to be given once.
// `call` is copied here, so the callers' lambdas capture by reference and each repeat writes to
// the same response object.
template <class Call>
sensordriver::CallResult WithRestarts(ConnectionProperties& c, Call call, const std::function<util::Status()>& again) {
  return RestartsAfter(c, call(), call, again);
}

}  // namespace

// Turns a tenant key into an address below `base`: the key "suricata-tenant-rules-file-id.blue"
// with base path "/x" gives "/x/blue", with the query kept. Any other key gives `base` unchanged.
util::Result<URL> suricataRulesetProp::TenantURL(const URL& base, const std::string& key) const {
  if (!key.starts_with(kTenantPrefix)) return base;
  const std::string_view suffix = std::string_view(key).substr(kTenantPrefix.size());
  // The suffix has to be one plain path segment. It is refused here, before any request, so it
  // can't change which path is called.
  if (!PlainSegment(suffix)) return util::Fail(util::Errorf(InvalidNameFormat(), key));
  return URL{base.Path + "/" + util::PathEscape(suffix), base.RawQuery};
}

// Gets no key, so where the address needs a file name it comes from the expected metadata. The
// hash check works as for YARA: content that no longer matches the metadata is refused.
util::Result<std::unique_ptr<fileapi::Reader>> suricataRulesetProp::FetchFileContent(const RemoteUserContext* ctx,
                                                                                     ConnectionProperties& c,
                                                                                     const FileMetadata& expected) {
  // A copy, because the name is appended below and `fileURL_` is used again by later calls.
  URL url = fileURL_;
  // This endpoint addresses each file by name: "a.rules" is read from
  // "/api/suricata/rules/a.rules". With any other path the URL is used as it is.
  if (url.Path == "/api/suricata/rules") {
    if (!PlainSegment(expected.Name)) return util::Fail(util::Errorf(InvalidNameFormat(), expected.Name));
    url.Path += "/" + util::PathEscape(expected.Name);
  }
  SuricataRulesetFile resp;
  auto r = WithRestarts(c, [&] {
    // Emptied before each try, so that fields of an earlier reply can't survive into the one that
    // is finally judged.
    resp = {};
    return c.driver->GetURL(ctx, url, nullptr, Into(resp));
  });
  if (r.error || !r.response) return util::Fail(CallError(r));
  const int code = r.response->StatusCode;
  if (!Is2xx(code)) {
    return util::Fail(BadFetch(storeName_, "content", c.RemoteIdentity, httpforwarder::String(&*r.response)));
  }
  if (resp.ContentHash != expected.ContentHash)
    return util::Fail(util::Errorf("hash mismatch fetching %s content from %v: %v", storeName_, c.RemoteIdentity, code));
  auto bytes = DecodeContent(resp.File.Content);
  if (!bytes) return util::Fail(bytes.error());
  return Content(std::move(*bytes));
}

FileMetadataRead suricataRulesetProp::StartFetchFileMetadata(const RemoteUserContext* ctx, ConnectionProperties& c,
                                                             const fetchData&, const std::string& key) {
  auto meta = getFileMetaURL();
  if (!meta) return FileMetadataRead::Ready(util::Fail(meta.error()));
  auto url = TenantURL(*meta, key);
  if (!url) return FileMetadataRead::Ready(util::Fail(url.error()));
  // Kept on the heap because the started request writes into it while the pointer is moved into
  // the lambda below. The move leaves the object's address as it was; a local object would be gone
  // when this method returns.
  auto resp = std::make_unique<SuricataRulesetFile>();
  // The first ask is started; a restart's repeats are made when waited for.
  auto first = c.driver->StartGetURL(ctx, *url, nullptr, Into(*resp));
  // The lambda runs when the read is waited for. It owns the URL, the response object and the
  // started call, but holds `this`, `ctx` and `c` from outside, so these must live until then. It
  // is mutable because it waits on and writes through what it captured.
  return FileMetadataRead([this, ctx, &c, url = std::move(*url), resp = std::move(resp),
                           first = std::move(first)]() mutable -> util::Result<std::shared_ptr<FileMetadata>> {
    auto r = RestartsAfter(c, first.Wait(), [&] {
      *resp = {};
      return c.driver->GetURL(ctx, url, nullptr, Into(*resp));
    });
    if (r.error || !r.response) return util::Fail(CallError(r));
    const int code = r.response->StatusCode;
    if (Is2xx(code)) {
      auto out = std::make_shared<FileMetadata>();
      out->DeployedAt = resp->LastInstalled;
      out->FileSize = resp->FileSize;
      out->Name = resp->UploadName;
      out->ContentHash = resp->ContentHash;
      // Both counts are set each time: one that the reply leaves out shows as 0, not as a missing
      // attribute.
      out->Attributes = JSONObject{{"rules-loaded", vxjson::JSONValue(resp->LoadedRules)},
                                   {"rules-failed", vxjson::JSONValue(resp->FailedRules)}};
      return out;
    }
    if (Unavailable(code)) return std::shared_ptr<FileMetadata>();
    return util::Fail(BadFetch(storeName_, "information", c.RemoteIdentity, httpforwarder::String(&*r.response)));
  });
}

// A tenant key deletes below the tenant's own path, any other key deletes at `fileURL_`. A
// malformed tenant suffix fails before a request is made.
FileCallResult suricataRulesetProp::DeleteFile(const RemoteUserContext* ctx, ConnectionProperties& c,
                                               const std::string& key) {
  auto url = TenantURL(fileURL_, key);
  if (!url) return {std::nullopt, url.error()};
  SensorErrorResponse err;
  auto r = WithRestarts(c, [&] {
    // Cleared for each try, so the text of a "restarting" reply isn't reported along with a later
    // one.
    err = {};
    return c.driver->DeleteURL(ctx, *url, IntoOnError(err));
  });
  return DeleteAnswer(r, err, storeName_, c.RemoteIdentity);
}

// Sends the stored file with PUT and repeats it while Suricata restarts. Since a try may read the
// stream to its end, each repeat works on a newly opened file, which is why opening, sending and
// renewing are separate lambdas.
FileCallResult suricataRulesetProp::PushFile(const RemoteUserContext* ctx, ConnectionProperties& c,
                                             const std::string& key) {
  auto pending = PendingUpload(c.PendingFileUploads, key, c.RemoteIdentity);
  if (!pending) return {std::nullopt, pending.error()};
  const FilePushInfo& info = **pending;
  // Used for the first opening and for each repeat, so both fail with the same message.
  auto access = [&]() -> util::Result<std::unique_ptr<fileapi::FsFile>> {
    auto f = OpenStored(info);
    if (!f) return util::Fail(util::Errorf("suricataRulesetProp.PushFile failed to access contents for %s: %w", key,
                                           f.error()));
    return f;
  };
  auto opened = access();
  if (!opened) return {std::nullopt, opened.error()};
  OpenContent file(std::move(*opened), "suricataRulesetProp.PushFile failed to close file: %v");

  URL url;
  std::string uploadName;
  // For a tenant the URL path says whose file it is, and the suffix also serves as the form's file
  // name. Otherwise the stored name goes into both the query and the form.
  if (key.starts_with(kTenantPrefix)) {
    auto tenant = TenantURL(fileURL_, key);
    if (!tenant) return {std::nullopt, tenant.error()};
    url = std::move(*tenant);
    uploadName = key.substr(kTenantPrefix.size());
  } else {
    url = fileURL_;
    // Adds to the query that `fileURL_` may already have instead of replacing it.
    auto query = AddToQuery(url.RawQuery, "filename", info.FileMeta.Name);
    if (!query) return {std::nullopt, query.error()};
    url.RawQuery = std::move(*query);
    uploadName = info.FileMeta.Name;
  }

  SensorErrorResponse err;
  auto send = [&] {
    err = {};
    // Taken anew for each try, so no place at the gate is held during the pauses between repeats.
    UploadGate::Slot slot(LargeUploads(), info.FileMeta.FileSize);
    return c.driver->PutFile(ctx, url, "file", "filename", uploadName, *file, IntoOnError(err));
  };
  // Each repeat sends the content from its start: the stream is opened anew.
  auto renew = [&]() -> util::Status {
    // The held pointer is gone after this even when closing failed. If opening the file again
    // fails as well, `file` stays empty; the failure then arrives as r.error and the push returns
    // before the final Close(), which needs a held file.
    if (auto st = file.Close(); !st)
      return util::Fail(util::Errorf("suricataRulesetProp.PushFile failed to close file: %v", st.error()));
    auto f = access();
    if (!f) return util::Fail(f.error());
    file.Reset(std::move(*f));
    return util::Ok();
  };
  auto r = WithRestarts(c, send, renew);
  // Also catches a failed renewal between two tries, not just a failed request.
  if (r.error || !r.response) return {err, util::Errorf("failed to PutFile for %s: %w", key, CallError(r))};
  const int code = r.response->StatusCode;
  if (code != 200 && code != 404) {
    if (Is2xx(code))
      return {err, util::Errorf("unexpected response pushing %s content to %v: %v", storeName_, c.RemoteIdentity, code)};
    return {err, util::Errorf("bad response pushing %s content to %v: %v", storeName_, c.RemoteIdentity, code)};
  }
  if (auto st = file.Close(); !st)
    return {std::nullopt, util::Errorf("suricataRulesetProp.PushFile failed to close file: %w", st.error())};
  return {};
}

// ---- the Suricata configuration files

namespace {

// Both reads use this shape; the "contents" flag in the request decides whether the file's content
// is asked for.
struct suricataFileInfoResp {
  // Can be set in a 2xx reply, so the readers test it after the status code.
  std::string Error;
  suricataFileBody File;
  int64_t Size = 0;
  std::string ResourceName;
  // Kept as text, since it may have a blank between date and time and needs mending before it
  // parses.
  std::string LastModified;
  std::string Checksum;
  std::string ChecksumType;
  template <class R = suricataFileInfoResp>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("error", &R::Error, OmitEmpty), Field("file", &R::File), Field("size", &R::Size),
                          Field("resource-name", &R::ResourceName), Field("last-modified", &R::LastModified, OmitEmpty),
                          Field("checksum", &R::Checksum), Field("checksum-type", &R::ChecksumType));
  }
};

// An entry name that unpacks into the sensor's directory and nowhere else.
bool SafeEntryName(std::string_view name) {
  // Accepts "suricata.yaml" and even "..x", but refuses "", ".", "..", "a/b" and "../x". A NUL is
  // refused too, because a tar header's name field ends at the first one.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// The base class takes the options first, as the three URLs are built from its `fileURL_`. They
// share its path and differ only in the query; a query already in `fileURL_` is not carried over.
suricataVirtualProp::suricataVirtualProp(Options o) : virtualProp(std::move(o)) {
  metaURL = URL{fileURL_.Path, "contents=false&effective=false&metadata=true"};
  contentURL = URL{fileURL_.Path, "contents=true&effective=false&metadata=true"};
  uploadURL = URL{fileURL_.Path, "metadata=true"};
}

FileMetadataRead suricataVirtualProp::StartFetchFileMetadata(const RemoteUserContext* ctx, ConnectionProperties& c,
                                                             const fetchData&, const std::string&) {
  return StartMetadataGet<suricataFileInfoResp>(
      ctx, c, metaURL,
      [this, &c](sensordriver::CallResult r, suricataFileInfoResp& resp) -> util::Result<std::shared_ptr<FileMetadata>> {
    if (r.error || !r.response) return util::Fail(CallError(r));
    const int code = r.response->StatusCode;
    if (!Is2xx(code)) {
      if (Unavailable(code)) return std::shared_ptr<FileMetadata>();
      return util::Fail(BadInformation(c, httpforwarder::String(&*r.response)));
    }
    // A 2xx reply with an error text counts as "no file". FetchFileContent treats the same reply
    // as a failure, since there a known file was asked for.
    if (!resp.Error.empty()) return std::shared_ptr<FileMetadata>();
    auto meta = std::make_shared<FileMetadata>();
    // Swaps the first blank for the 'T' that RFC 3339 parsing expects between date and time. Text
    // that still doesn't parse is logged and leaves DeployedAt unset; the file is reported all the
    // same.
    if (!resp.LastModified.empty()) {
      std::string text = resp.LastModified;
      if (auto blank = text.find(' '); blank != std::string::npos) text[blank] = 'T';
      if (auto t = util::ParseRFC3339(text))
        meta->DeployedAt = *t;
      else
        logctl::Errorf("failed to parse LastModified: %v", t.error());
    }
    meta->FileSize = resp.Size;
    meta->Name = resp.ResourceName;
    meta->ContentHash = resp.Checksum;
    return meta;
  });
}

util::Result<std::unique_ptr<fileapi::Reader>> suricataVirtualProp::FetchFileContent(const RemoteUserContext* ctx,
                                                                                     ConnectionProperties& c,
                                                                                     const FileMetadata& expected) {
  suricataFileInfoResp resp;
  auto r = c.driver->GetURL(ctx, contentURL, nullptr, Into(resp));
  if (r.error || !r.response) return util::Fail(CallError(r));
  const int code = r.response->StatusCode;
  if (!Is2xx(code)) {
    return util::Fail(BadFetch(storeName_, "content", c.RemoteIdentity, httpforwarder::String(&*r.response)));
  }
  // Checked before the hash, so that a file that has vanished is named as such and not reported as
  // a mismatch.
  if (!resp.Error.empty())
    return util::Fail(util::Errorf("%s no longer on sensor %s: %v", storeName_, c.RemoteIdentity, resp.Error));
  if (resp.Checksum != expected.ContentHash)
    return util::Fail(util::Errorf("hash mismatch fetching %s content from %v: %v", storeName_, c.RemoteIdentity, code));
  auto bytes = DecodeContent(resp.File.Content);
  if (!bytes) return util::Fail(bytes.error());
  return Content(std::move(*bytes));
}

// Only notes the file under `name_`. It has to run for all files of a cycle before the first
// PushFile, which takes the whole pending set at once; a file noted later would miss the shared
// archive.
void suricataVirtualProp::PrepareToPushFile(ConnectionProperties& c, const std::string&, const FileMetadata& meta,
                                            domain::SensorFilesRepo* db, domain::FileMgrID id) {
  c.RecordSuricataUpload(name_, meta, db, id);
}

// Writes one entry for each pending file and stops at the first failure. An error means that `out`
// may hold a partial archive, so the caller must not send it.
util::Status generateTarBall(fileapi::Writer& out, const std::map<std::string, std::shared_ptr<FilePushInfo>>& pending) {
  auto tar = archive::TarWriter::New(out);
  if (!tar) return util::Fail(util::Errorf("failed to close tar ball writer: %w", tar.error()));
  // Failures in the loop are remembered and not returned at once, so that the tar writer is closed
  // in every case.
  std::optional<util::Error> failure;
  for (const auto& [prop, info] : pending) {
    if (!info) continue;
    const FileMetadata& meta = info->FileMeta;
    archive::TarEntry entry;
    entry.Name = meta.Name;
    // A tar header states the size ahead of the bytes, so the recorded size has to match what the
    // stored file really holds; the count after the copy checks this.
    entry.Size = meta.FileSize;
    entry.Mode = 0600;
    // Rounded to the nearest whole second: 10.6 s becomes 11, and a tie goes to the even second,
    // so 10.5 s becomes 10. Without a deployment time the entry keeps its default.
    if (meta.DeployedAt)
      entry.ModTime = std::chrono::round<std::chrono::seconds>(meta.DeployedAt->time_since_epoch()).count();
    // The sensor unpacks the archive into its configuration directory: a
    // name with a directory part or a NUL could land anywhere else.
    util::Status header = SafeEntryName(meta.Name)
                              ? (*tar)->WriteHeader(entry)
                              : util::Fail(util::Errorf("entry name %q is not a plain file name", meta.Name));
    if (!header) {
      failure = util::Errorf("failed to write %s header to tar ball: %w", meta.Name, header.error());
      break;
    }
    auto opened = OpenStored(*info);
    if (!opened) {
      failure = util::Errorf("failed to access %s file to tar ball: %w", meta.Name, opened.error());
      break;
    }
    auto copied = fileapi::Copy(**tar, **opened);
    // A file recorded with 100 bytes that yields 90 would leave its entry 10 bytes short of what
    // the header promised, so a differing count is made a copy error.
    if (copied && *copied != meta.FileSize)
      copied = util::Fail(util::Errorf("the file holds %d of its %d bytes", *copied, meta.FileSize));
    if (!copied) {
      failure = util::Errorf("failed to copy %s file to tar ball: %w", meta.Name, copied.error());
      // The copy error is the one to report, so a close error on top of it is only logged.
      if (auto st = (*opened)->Close(); !st) logctl::Warnf("failed to close %s file: %v", meta.Name, st.error());
      break;
    }
    if (auto st = (*opened)->Close(); !st) {
      failure = util::Errorf("failed to close %s file for tar ball: %w", meta.Name, st.error());
      break;
    }
  }
  if (auto st = (*tar)->Close(); !st) {
    // A close error is returned only when nothing failed before it. Otherwise the earlier failure
    // is the cause worth reporting, and this one goes to the log.
    if (!failure) return util::Fail(util::Errorf("failed to close tar ball writer: %w", st.error()));
    logctl::Warnf("failed to close tar ball writer: %v", st.error());
  }
  if (failure) return util::Fail(*failure);
  return util::Ok();
}

// A single pending file is sent as it is; two or more go out together as one tar archive. With
// files A and B pending, A's call sends both, and B's call finds no entry and returns the outcome
// stored by A's.
FileCallResult suricataVirtualProp::PushFile(const RemoteUserContext* ctx, ConnectionProperties& c,
                                             const std::string&) {
  // Each cycle's pending set is used once, by the first of the four.
  auto pending = std::move(c.PendingSuricataUploads);
  // A moved-from map is valid but its content is unspecified; clearing makes sure that the next
  // call finds it empty.
  c.PendingSuricataUploads.clear();
  auto it = pending.find(name_);
  // No entry means that an earlier call has taken the set. The stored archive error is then this
  // file's result too, and an unset one reads as success.
  if (it == pending.end() || !it->second) return {std::nullopt, c.SuricataTarBallErr};
  const FilePushInfo& mine = *it->second;

  // The result of this direct upload is returned without touching SuricataTarBallErr, which only
  // the archive path sets.
  if (pending.size() == 1) {
    auto opened = OpenStored(mine);
    if (!opened) return {std::nullopt, util::Errorf("failed to access %s file: %s", storeName_, opened.error().Message())};
    OpenContent file(std::move(*opened), "failed to close file for " + storeName_ + ": %v");
    SensorErrorResponse err;
    sensordriver::CallResult r;
    {
      UploadGate::Slot slot(LargeUploads(), mine.FileMeta.FileSize);
      r = c.driver->PutFile(ctx, uploadURL, "file", "filename", mine.FileMeta.Name, *file, IntoOnError(err));
    }
    if (r.error || !r.response) return {err, CallError(r)};
    const int code = r.response->StatusCode;
    if (code == 200) {
      if (auto st = file.Close(); !st)
        return {std::nullopt, util::Errorf("failed to close file for %s: %w", storeName_, st.error())};
      return {};
    }
    if (Is2xx(code))
      return {err, util::Errorf("unexpected response pushing %s content to %s: %v", storeName_, c.RemoteIdentity, code)};
    return {err, util::Errorf("bad response pushing %s content to %s: %v", storeName_, c.RemoteIdentity, code)};
  }

  // Called on the spot: the lambda lets each early return below end up in one place, where its
  // error is stored for the other files.
  auto result = [&]() -> FileCallResult {
    // The archive goes to a temporary file beside the content directory,
    // not in it (its collector takes unknown files for strays); the drivers
    // read an upload whole, so a pipe would save nothing. It is removed
    // after the push.
    if (!mine.DB) return {std::nullopt, util::Errorf("error generating suricata tar ball for %s: %w", c.RemoteIdentity,
                                                     util::Error("no file store"))};
    auto* filer = fileapi::Default();
    // The parent of the content directory: "/srv/files" puts the archive in "/srv".
    const std::string dir = std::filesystem::path(mine.DB->Config().FileContentPath).parent_path().string();
    auto tmp = filer->CreateTemp(dir, "Upload_*.tar");
    if (!tmp)
      return {std::nullopt,
              util::Errorf("error generating suricata tar ball for %s: %w", c.RemoteIdentity, tmp.error())};
    const std::string path = (*tmp)->Name();
    // Removes the archive on every way out of the lambda, failures included. It is declared before
    // the reopened file, and locals are destroyed in reverse order, so that file is closed before
    // its path is removed.
    struct Removal {
      fileapi::Filer* filer;
      std::string path;
      ~Removal() {
        if (auto st = filer->Remove(path); !st) logctl::Warnf("failed to remove %s: %v", path, st.error());
      }
    } removal{filer, path};
    auto generated = generateTarBall(**tmp, pending);
    // Asked while the file is still open and after all entries are written, so it gives the
    // archive's full size. The gate uses it below.
    auto stat = (*tmp)->Stat();
    // A failed close can mean that bytes never reached the disk, so it makes the archive unusable
    // too. An earlier generation error is kept in preference to it.
    if (auto st = (*tmp)->Close(); !st && generated) generated = st;
    // A broken archive is never sent: the sensor would unpack what it holds.
    if (!generated)
      return {std::nullopt,
              util::Errorf("error generating suricata tar ball for %s: %w", c.RemoteIdentity, generated.error())};
    // Opened anew by path, because the temporary file was written up to its end and closed; the
    // upload has to read from the start.
    auto archive = filer->Open(path);
    if (!archive)
      return {std::nullopt,
              util::Errorf("error generating suricata tar ball for %s: %w", c.RemoteIdentity, archive.error())};
    OpenContent file(std::move(*archive), "failed to close tar ball: %v");
    SensorErrorResponse err;
    sensordriver::CallResult r;
    {
      UploadGate::Slot slot(LargeUploads(), stat ? stat->Size() : 0);
      r = c.driver->PutFile(ctx, URL{"/api/upload/suricata/upload.tar", ""}, "file", "filename", "upload.tar", *file,
                            Into(err));
    }
    if (r.error || !r.response) return {err, CallError(r)};
    const int code = r.response->StatusCode;
    if (code == 200) return {};
    if (Is2xx(code))
      return {err, util::Errorf("unexpected response pushing Suricata tar ball to %s: %v", c.RemoteIdentity, code)};
    return {err, util::Errorf("bad response pushing Suricata tar ball to %s: %v", c.RemoteIdentity, code)};
  }();
  // Stored for the remaining files of this set, whose own calls return it when they find no
  // pending entry.
  if (result.error) c.SuricataTarBallErr = result.error;
  return result;
}

}  // namespace tavrin::sensorapi::configuration
