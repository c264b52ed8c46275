/*
 * Reads, pushes and deletes the files a sensor keeps behind its HTTP API, with one handler object
 * per file property or family of properties. A table maps property keys to handlers. A poll walks
 * the schema's file properties, starts a metadata read for each key through its handler, then
 * waits for the replies and stores a result or an error per key on the connection. A push finds
 * the saved upload info by key, opens the stored content and sends it, holding a place at the
 * large-upload gate only during the send. Content arrives from sensors as base64 inside JSON.
 */
#include "sensorapi/configuration/virtualprops.h"

#include <algorithm>
#include <cmath>

#include "domain/filestores.h"
#include "lib/fileapi/fileapi.h"
#include "lib/fileapi/hash.h"
#include "lib/logctl/logctl.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/hex.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "sensorapi/configuration/propsupport.h"
#include "sensorapi/configuration/uploadgate.h"

namespace tavrin::sensorapi::configuration {

using sensordriver::Into;
using sensordriver::IntoOnError;

namespace {

// The sensor's reply bodies carrying one file, content in base64.
struct fileBody {
  std::string Content;
  std::string Name;
  template <class R = fileBody>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("content", &R::Content, OmitEmpty), Field("name", &R::Name, OmitEmpty));
  }
};
// The CA bundle endpoint wraps its file under "bundle" and the input endpoint under "file".
// listVirtualProp::PushFile uses the same two words as upload field names.
struct caBundleResp {
  fileBody Bundle;
  template <class R = caBundleResp>
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("bundle", &R::Bundle));
  }
};
struct inputFileInfoResp {
  fileBody File;
  template <class R = inputFileInfoResp>
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("file", &R::File));
  }
};
// File may be missing, and both readers allow for it: the metadata read falls back to the store's
// default name and leaves hash and size unset, the content read decodes an empty string.
struct intelFileInfoResp {
  std::optional<fileBody> File;
  std::string Indicators;
  int64_t LastModified = 0;
  template <class R = intelFileInfoResp>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("file", &R::File, OmitEmpty), Field("indicators", &R::Indicators),
                          Field("last-modified", &R::LastModified));
  }
};

}  // namespace

namespace detail {


// Callers come here when there is an error or no response, so the fallback text covers a call that
// ended with neither.
util::Error CallError(const sensordriver::CallResult& r) {
  return r.error ? *r.error : util::Error("no reply from the sensor");
}

// The reply's text form in messages: its status and body.
std::string ReplyText(const sensordriver::HTTPResponse& r) {
  return util::Sprintf("%d %s", r.StatusCode, r.Body);
}

// Logs the error as well as building it, so a caller only has to wrap the result in Fail and
// should not log it again.
util::Error BadFetch(std::string_view store, std::string_view what, const std::string& identity,
                     const std::string& reply) {
  auto e = util::Errorf("bad response fetching %s %s from %v: %v", store, what, identity, reply);
  logctl::Warnf("%v", e);
  return e;
}

// Base64 content with line breaks, as the sensors send it.
util::Result<std::string> DecodeContent(std::string_view text) {
  // Line breaks are dropped first, so the decoder gets one unbroken run: "QUJD\r\nREVG" is decoded
  // as "QUJDREVG".
  std::string plain;
  plain.reserve(text.size());
  for (char ch : text)
    if (ch != '\n' && ch != '\r') plain += ch;
  return util::Base64Decode(plain);
}

// A member of a family is one path segment of the sensor's API: anything
// that a path join would resolve elsewhere is refused.
bool PlainSegment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::none_of(s.begin(), s.end(), [](char ch) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, compare
    // below 0x20 and be refused as a control character.
    const auto u = static_cast<unsigned char>(ch);
    return ch == '/' || ch == '\\' || u < 0x20 || u == 0x7f;
  });
}

// The time of a "last-modified" in milliseconds, rounded to the second.
util::TimePoint FromMillis(int64_t ms) {
  // Adding 500 before the floor rounds halves up: 1499 gives 1999/1000, so 1 second, and 1500
  // gives 2. Floor, unlike a plain cast, also rounds downward below zero: -1600 gives -1.1, so -2.
  const auto secs = static_cast<int64_t>(std::floor((static_cast<double>(ms) + 500.0) / 1000.0));
  return util::TimePoint(std::chrono::seconds(secs));
}

// The query with one value added, keys in sorted order (values of one key
// keep theirs).
util::Result<std::string> AddToQuery(std::string_view raw, const std::string& key, std::string value) {
  auto q = util::ParseQuery(raw);
  if (!q) return util::Fail(q.error());
  (*q)[key].push_back(std::move(value));
  return util::EncodeQuery(*q);
}

// The shared tail of a delete: 200 succeeds, 404 too (the file is gone).
FileCallResult DeleteAnswer(const sensordriver::CallResult& r, SensorErrorResponse& err, const std::string& store,
                            const std::string& identity) {
  // A transport or decoding error is reported before the status is looked at. err goes along with
  // it, since the driver call may already have filled it from the sensor's reply.
  if (r.error || !r.response) return {err, CallError(r)};
  const int code = r.response->StatusCode;
  if (code == 200 || code == 404) return {};
  // A 2xx other than 200, such as 204, is still a failure; only the wording differs, "unexpected"
  // instead of "bad".
  if (Is2xx(code))
    return {err, util::Errorf("unexpected response deleting %s content from %v: %v", store, identity, code)};
  return {err, util::Errorf("bad response deleting %s content from %v: %v", store, identity, code)};
}

}  // namespace detail

using namespace detail;

virtualProp::virtualProp(Options o)
    : name_(std::move(o.name)),
      storeName_(std::move(o.storeName)),
      fileURL_(std::move(o.fileURL)),
      unavailable_(std::move(o.fileMetaUnavailableCodes)),
      fileMetaURL_(std::move(o.fileMetaURL)) {}

// Tells "the sensor has no such file" from a real failure. The reads below answer a null result
// for these codes and an error for other non-2xx ones; 404 counts for every handler, the listed
// codes only for the one built with them.
bool virtualProp::Unavailable(int status) const {
  return status == 404 || std::find(unavailable_.begin(), unavailable_.end(), status) != unavailable_.end();
}

// Returns a copy of the metadata endpoint, derived on first use when the options gave none:
// /api/zorpapcap/rule becomes /api/zorpapcap/rule?meta-only=1. The lock covers both the test and
// the store, as one handler may serve several threads.
util::Result<URL> virtualProp::getFileMetaURL() {
  // A failed derivation is tried again on the next call rather than
  // leaving the handler without an endpoint for the process's lifetime.
  std::lock_guard lock(metaMu_);
  if (!fileMetaURL_) {
    auto parsed = sensordriver::ParseURL(fileURL_.String());
    if (!parsed) return util::Fail(parsed.error());
    auto query = AddToQuery(parsed->RawQuery, "meta-only", "1");
    if (!query) return util::Fail(query.error());
    parsed->RawQuery = std::move(*query);
    // Stored only after both parsing steps worked, which is what lets a failed call be repeated.
    fileMetaURL_ = std::move(*parsed);
  }
  return *fileMetaURL_;
}

util::Error virtualProp::BadInformation(const ConnectionProperties& c, const std::string& reply) const {
  auto e = util::Errorf("Bad response fetching %s information from %v: %v", storeName_, c.RemoteIdentity, reply);
  logctl::Warnf("%v", e);
  return e;
}

// Drops only the star and keeps the dot, so "a.*" gives "a.". For a name that is no family the
// prefix is empty, and since every key starts with an empty string, callers then take the whole
// key as the member.
std::string virtualProp::FamilyPrefix() const {
  if (name_.ends_with(".*")) return name_.substr(0, name_.size() - 1);
  return "";
}

// Builds the endpoint of one family member from the handler's base path; the base's own query is
// not carried over. `invalid` is a format with one placeholder for the refused name.
util::Result<URL> virtualProp::MemberURL(std::string_view member, std::string_view invalid) const {
  if (!PlainSegment(member)) return util::Fail(util::Errorf(invalid, member));
  // Trailing slashes go so that the join yields exactly one: /api/bro/input and /api/bro/input/
  // both give /api/bro/input/x for member x.
  std::string path = fileURL_.Path;
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return URL{path + "/" + util::PathEscape(member), ""};
}

void virtualProp::PrepareToPushFile(ConnectionProperties& c, const std::string& key, const FileMetadata& meta,
                                    domain::SensorFilesRepo* db, domain::FileMgrID id) {
  c.RecordFileUpload(key, meta, db, id);
}

// The key is ignored because a single-file handler has one endpoint. Handlers of a family need
// their own version that builds the member's URL.
FileCallResult virtualProp::DeleteFile(const RemoteUserContext* ctx, ConnectionProperties& c,
                                       const std::string& /*key*/) {
  SensorErrorResponse err;
  auto r = c.driver->DeleteURL(ctx, fileURL_, IntoOnError(err));
  return DeleteAnswer(r, err, storeName_, c.RemoteIdentity);
}

// Default for handlers that cannot read content back: success with a null reader, which callers
// must test before reading.
util::Result<std::unique_ptr<fileapi::Reader>> virtualProp::FetchFileContent(const RemoteUserContext*,
                                                                             ConnectionProperties&,
                                                                             const FileMetadata&) {
  return std::unique_ptr<fileapi::Reader>();
}

// Default for handlers without a metadata read: an answer that is ready at once and holds null,
// the same value the other handlers give for a file the sensor lacks.
FileMetadataRead virtualProp::StartFetchFileMetadata(const RemoteUserContext*, ConnectionProperties&,
                                                     const fetchData&, const std::string&) {
  return FileMetadataRead::Ready(std::shared_ptr<FileMetadata>());
}

namespace detail {

// The pointer is borrowed from the map's shared entry, so it is good only while that entry stays
// in place. A null entry is treated like a missing one.
util::Result<const FilePushInfo*> PendingUpload(const std::map<std::string, std::shared_ptr<FilePushInfo>>& pending,
                                                const std::string& key, const std::string& identity) {
  auto it = pending.find(key);
  if (it == pending.end() || !it->second)
    return util::Fail(util::Errorf("no saved file upload info for %s on %s", key, identity));
  return it->second.get();
}

// The caller owns the opened file and closes it itself, on failure paths too, so that a close
// error can be reported.
util::Result<std::unique_ptr<fileapi::FsFile>> OpenStored(const FilePushInfo& info) {
  if (!info.DB) return util::Fail(util::Error("no file store"));
  return info.DB->GetFileContentReader(info.FileID);
}

// The shared push: look up the saved upload, open its content, send it, then judge the status.
// Failures before the send return no sensor error body, as nothing has been asked of the sensor
// yet.
FileCallResult SendUpload(const RemoteUserContext* ctx, ConnectionProperties& c, const std::string& key,
                          const URL& url, std::string_view field, const std::string& store) {
  auto info = PendingUpload(c.PendingFileUploads, key, c.RemoteIdentity);
  if (!info) return {std::nullopt, info.error()};
  auto file = OpenStored(**info);
  if (!file) return {std::nullopt, util::Errorf("failed to access contents for %s: %w", key, file.error())};
  SensorErrorResponse err;
  sensordriver::CallResult r;
  {
    // The slot's scope is the send alone, so the place is free again before the file is closed and
    // the reply judged. The size comes from the saved metadata, and a large upload blocks this
    // thread here until a place is free.
    UploadGate::Slot slot(LargeUploads(), (*info)->FileMeta.FileSize);
    r = c.driver->PutFile(ctx, url, field, "filename", (*info)->FileMeta.Name, **file, IntoOnError(err));
  }
  // Closed before any of the returns below. A close error is only logged, and the sensor's answer
  // decides the result.
  if (auto st = (*file)->Close(); !st) logctl::Warnf("PushFile failed to close file: %v", st.error());
  if (r.error || !r.response) return {err, util::Errorf("failed to PutFile for %s: %w", key, CallError(r))};
  const int code = r.response->StatusCode;
  if (code == 200) return {};
  if (Is2xx(code))
    return {err, util::Errorf("unexpected response pushing %s content to %v: %v", store, c.RemoteIdentity, code)};
  return {err, util::Errorf("bad response pushing %s content to %v: %v", store, c.RemoteIdentity, code)};
}

}  // namespace detail

FileCallResult virtualProp::PushFile(const RemoteUserContext* ctx, ConnectionProperties& c, const std::string& key) {
  // An empty key stands for the handler's own name; the same key must have been used to save the
  // upload info.
  const std::string& k = key.empty() ? name_ : key;
  return SendUpload(ctx, c, k, fileURL_, "file", storeName_);
}

// ---- CA bundles and input files

std::string listVirtualProp::InvalidNameFormat() const {
  return list_ == List::CABundles ? "invalid ca-bundle property name: %v" : "invalid input framework property name: %v";
}

FileCallResult listVirtualProp::DeleteFile(const RemoteUserContext* ctx, ConnectionProperties& c,
                                           const std::string& key) {
  const std::string prefix = FamilyPrefix();
  // Unlike PushFile, a delete refuses a key outside the family, so a stray name cannot remove a
  // member that happens to share it.
  if (!key.starts_with(prefix)) return {std::nullopt, util::Errorf(InvalidNameFormat(), key)};
  // A key equal to the bare prefix leaves an empty member, which MemberURL refuses; the delete
  // cannot fall back to the collection's own path.
  auto url = MemberURL(std::string_view(key).substr(prefix.size()), InvalidNameFormat());
  if (!url) return {std::nullopt, url.error()};
  SensorErrorResponse err;
  auto r = c.driver->DeleteURL(ctx, *url, IntoOnError(err));
  return DeleteAnswer(r, err, storeName_, c.RemoteIdentity);
}

FileCallResult listVirtualProp::PushFile(const RemoteUserContext* ctx, ConnectionProperties& c,
                                         const std::string& key) {
  const std::string& k = key.empty() ? name_ : key;
  const std::string prefix = FamilyPrefix();
  // A key without the family prefix is taken whole as the member.
  std::string_view member = k;
  if (member.starts_with(prefix)) member.remove_prefix(prefix.size());
  auto url = MemberURL(member, InvalidNameFormat());
  if (!url) return {std::nullopt, url.error()};
  // The upload info is looked up under the full key k, while the URL carries only the member, and
  // the form field depends on the list.
  return SendUpload(ctx, c, k, *url, list_ == List::CABundles ? "bundle" : "file", storeName_);
}

util::Result<std::unique_ptr<fileapi::Reader>> listVirtualProp::FetchFileContent(const RemoteUserContext* ctx,
                                                                                 ConnectionProperties& c,
                                                                                 const FileMetadata& expected) {
  // expected.Name is the bare member name, without the family prefix, as ReadFileMetadata stores
  // it.
  auto url = MemberURL(expected.Name, InvalidNameFormat());
  if (!url) return util::Fail(url.error());
  caBundleResp bundle;
  inputFileInfoResp input;
  auto r = list_ == List::CABundles ? c.driver->GetURL(ctx, *url, nullptr, Into(bundle))
                                    : c.driver->GetURL(ctx, *url, nullptr, Into(input));
  const int code = r.response ? r.response->StatusCode : 0;
  // An error that comes with a non-2xx reply is passed over here so that the status decides below:
  // a 404 whose body did not parse gives a null reader, while a 200 whose body did not parse
  // returns its error.
  if (r.error && !(r.response && !Is2xx(code))) return util::Fail(*r.error);
  if (!r.response) return util::Fail(CallError(r));
  if (Is2xx(code)) {
    auto bytes = DecodeContent(list_ == List::CABundles ? bundle.Bundle.Content : input.File.Content);
    if (!bytes) return util::Fail(bytes.error());
    return std::unique_ptr<fileapi::Reader>(std::make_unique<fileapi::StringReader>(std::move(*bytes)));
  }
  // A null reader inside a successful result means the sensor has no such file; ReadFileMetadata
  // relies on that to tell it from a failure.
  if (Unavailable(code)) return std::unique_ptr<fileapi::Reader>();
  return util::Fail(BadFetch(expected.Name, "content", c.RemoteIdentity, ReplyText(*r.response)));
}

FileMetadataRead listVirtualProp::StartFetchFileMetadata(const RemoteUserContext* ctx, ConnectionProperties& c,
                                                         const fetchData& fd, const std::string& key) {
  // The work is done here and not at Wait: most answers come straight from the lists in fd, and
  // where content must be hashed, this call blocks for the fetch.
  return FileMetadataRead::Ready(ReadFileMetadata(ctx, c, fd, key));
}

// Finds the member by name in the lists already fetched for this poll and returns null if it is
// not there. The first entry with the name wins.
util::Result<std::shared_ptr<FileMetadata>> listVirtualProp::ReadFileMetadata(const RemoteUserContext* ctx,
                                                                              ConnectionProperties& c,
                                                                              const fetchData& fd,
                                                                              const std::string& key) {
  const std::string prefix = FamilyPrefix();
  const std::string name = key.starts_with(prefix) ? key.substr(prefix.size()) : key;
  auto meta = std::make_shared<FileMetadata>();
  meta->Name = name;
  bool found = false;
  if (list_ == List::CABundles) {
    for (const auto& b : fd.caBundles)
      if (b.Name == name) {
        found = true;
        // CA bundles bring a checksum but no size, so FileSize is set only if the content is read
        // further down.
        meta->ContentHash = b.Checksum;
        break;
      }
  } else {
    for (const auto& in : fd.broInputs)
      if (in.Name == name) {
        // An input that is listed but not uploaded counts as absent, the same as one that is not
        // listed.
        found = in.Uploaded;
        meta->ContentHash = in.ContentHash;
        meta->FileSize = in.Size;
        break;
      }
  }
  if (!found) return std::shared_ptr<FileMetadata>();
  // With a hash from the list there is nothing more to ask of the sensor.
  if (!meta->ContentHash.empty()) return meta;
  // Without a hash the file can only be recognised by its content, which is
  // worth reading only when something may have changed it.
  if (!c.PendingFileProps.Contains(key) && !InvocationIDChanged(c, &fd)) return meta;
  // meta->Name picks the member to fetch, so it has to be set before this call.
  auto content = FetchFileContent(ctx, c, *meta);
  if (!content) return util::Fail(content.error());
  // The list named the file but the sensor no longer has it, so it is reported as absent and not
  // as an error.
  if (!*content) return std::shared_ptr<FileMetadata>();
  fileapi::DiscardWriter sink;
  // The content is hashed as it streams through to a sink that drops it. Copy returns the byte
  // count, which becomes the size the list may not have given.
  fileapi::HashWriter hasher(sink);
  auto n = fileapi::Copy(hasher, **content);
  if (!n) return util::Fail(n.error());
  meta->FileSize = *n;
  meta->ContentHash = util::HexEncode(hasher.Sum());
  return meta;
}

// ---- the intel file

util::Result<std::unique_ptr<fileapi::Reader>> intelVirtualProp::FetchFileContent(const RemoteUserContext* ctx,
                                                                                  ConnectionProperties& c,
                                                                                  const FileMetadata& expected) {
  // The status is judged before r.error, so a refusal is reported with its status and body and not
  // as a failure to parse that body.
  intelFileInfoResp resp;
  auto r = c.driver->GetURL(ctx, fileURL_, nullptr, Into(resp));
  if (!r.response) return util::Fail(CallError(r));
  const int code = r.response->StatusCode;
  if (!Is2xx(code)) {
    return util::Fail(BadFetch(storeName_, "content", c.RemoteIdentity, ReplyText(*r.response)));
  }
  if (r.error) return util::Fail(*r.error);
  // Guards against handing out a newer file under older metadata. StartFetchFileMetadata makes
  // DeployedAt with the same FromMillis, so both sides are whole seconds and an unchanged file
  // compares equal. Without a DeployedAt there is nothing to compare and the content is taken as
  // it is.
  if (expected.DeployedAt && FromMillis(resp.LastModified) != *expected.DeployedAt)
    return util::Fail(
        util::Errorf("last modified mismatch fetching %s content from %v: %v", storeName_, c.RemoteIdentity, code));
  auto bytes = DecodeContent(resp.File ? resp.File->Content : "");
  if (!bytes) return util::Fail(bytes.error());
  return std::unique_ptr<fileapi::Reader>(std::make_unique<fileapi::StringReader>(std::move(*bytes)));
}

FileMetadataRead intelVirtualProp::StartFetchFileMetadata(const RemoteUserContext* ctx, ConnectionProperties& c,
                                                          const fetchData&, const std::string&) {
  auto metaURL = getFileMetaURL();
  if (!metaURL) return FileMetadataRead::Ready(util::Fail(metaURL.error()));
  // With a change to this file pending, the full file is requested so that its hash can be
  // computed below; otherwise the reply without content is enough.
  const URL& url = c.PendingFileProps.Contains(name_) ? fileURL_ : *metaURL;
  // The callback keeps this handler and the connection by reference, so both must live until the
  // reply has been waited for.
  return StartMetadataGet<intelFileInfoResp>(ctx, c, url, [this, &c](sensordriver::CallResult r, intelFileInfoResp& resp)
                                                             -> util::Result<std::shared_ptr<FileMetadata>> {
    if (!r.response) return util::Fail(CallError(r));
    const int code = r.response->StatusCode;
    if (Is2xx(code)) {
      if (r.error) return util::Fail(*r.error);
      auto meta = std::make_shared<FileMetadata>();
      meta->DeployedAt = FromMillis(resp.LastModified);
      meta->Name = resp.File ? resp.File->Name : "";
      // An unnamed file gets the store's default name, so the metadata does not go out with an
      // empty name where a default exists.
      if (meta->Name.empty()) meta->Name = domain::GetStoreInfo(name_).DefaultName;
      // Size and hash come from the content itself, as the reply has no fields for them. When no
      // content was sent they stay unset and only DeployedAt can show a change.
      if (resp.File && !resp.File->Content.empty()) {
        auto bytes = DecodeContent(resp.File->Content);
        if (!bytes) return util::Fail(bytes.error());
        fileapi::StringReader in(*bytes);
        auto hash = fileapi::HexSHA256(&in);
        if (!hash) return util::Fail(hash.error());
        meta->FileSize = static_cast<int64_t>(bytes->size());
        meta->ContentHash = *hash;
      }
      return meta;
    }
    if (Unavailable(code)) return std::shared_ptr<FileMetadata>();
    return util::Fail(BadInformation(c, ReplyText(*r.response)));
  });
}

// ---- legacy single files

namespace {
// One reply shape serves both reads: the content fetch uses File and ContentHash, the metadata
// read uses everything except File.
struct oldFileInfoResp {
  fileBody File;
  int64_t FileSize = 0;
  std::string Name;
  std::optional<util::TimePoint> Uploaded;
  std::string ContentHash;
  template <class R = oldFileInfoResp>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("file", &R::File), Field("filesize", &R::FileSize), Field("name", &R::Name),
                          Field("uploaded", &R::Uploaded, OmitEmpty), Field("content-hash", &R::ContentHash));
  }
};
}  // namespace

util::Result<std::unique_ptr<fileapi::Reader>> oldVirtualProp::FetchFileContent(const RemoteUserContext* ctx,
                                                                                ConnectionProperties& c,
                                                                                const FileMetadata& expected) {
  oldFileInfoResp resp;
  auto r = c.driver->GetURL(ctx, fileURL_, nullptr, Into(resp));
  if (!r.response) return util::Fail(CallError(r));
  const int code = r.response->StatusCode;
  if (!Is2xx(code)) {
    return util::Fail(BadFetch(storeName_, "content", c.RemoteIdentity, ReplyText(*r.response)));
  }
  if (r.error) return util::Fail(*r.error);
  // Compares the hash the sensor reports with the one in the caller's metadata, so a file replaced
  // since that metadata was read is an error and not content under the wrong hash.
  if (resp.ContentHash != expected.ContentHash)
    return util::Fail(util::Errorf("hash mismatch fetching %s content from %v: %v", storeName_, c.RemoteIdentity, code));
  auto bytes = DecodeContent(resp.File.Content);
  if (!bytes) return util::Fail(bytes.error());
  return std::unique_ptr<fileapi::Reader>(std::make_unique<fileapi::StringReader>(std::move(*bytes)));
}

// These sensors' replies state size, name, time and hash themselves, so the metadata endpoint is
// enough even while a change is pending, unlike for the intel file.
FileMetadataRead oldVirtualProp::StartFetchFileMetadata(const RemoteUserContext* ctx, ConnectionProperties& c,
                                                        const fetchData&, const std::string&) {
  auto metaURL = getFileMetaURL();
  if (!metaURL) return FileMetadataRead::Ready(util::Fail(metaURL.error()));
  return StartMetadataGet<oldFileInfoResp>(ctx, c, *metaURL, [this, &c](sensordriver::CallResult r, oldFileInfoResp& resp)
                                                                  -> util::Result<std::shared_ptr<FileMetadata>> {
    if (!r.response) return util::Fail(CallError(r));
    const int code = r.response->StatusCode;
    if (Is2xx(code)) {
      if (r.error) return util::Fail(*r.error);
      auto meta = std::make_shared<FileMetadata>();
      meta->DeployedAt = resp.Uploaded;
      meta->FileSize = resp.FileSize;
      meta->Name = resp.Name;
      meta->ContentHash = resp.ContentHash;
      return meta;
    }
    if (Unavailable(code)) return std::shared_ptr<FileMetadata>();
    return util::Fail(BadInformation(c, ReplyText(*r.response)));
  });
}

// The key is ignored and the handler's own name finds the upload info. This does not go through
// SendUpload because the file name also travels in the query and a failed close is treated
// differently.
FileCallResult oldVirtualProp::PushFile(const RemoteUserContext* ctx, ConnectionProperties& c, const std::string&) {
  auto pending = PendingUpload(c.PendingFileUploads, name_, c.RemoteIdentity);
  if (!pending) return {std::nullopt, pending.error()};
  const FilePushInfo& info = **pending;
  auto file = OpenStored(info);
  if (!file) return {std::nullopt, util::Errorf("failed to access contents for %s: %w", name_, file.error())};
  URL url = fileURL_;
  // For most of these files the name is added to the query: a file a.json goes to
  // /api/upload/kafka/schema?file-name=a.json. The key file's URL is sent unchanged.
  if (name_ != "gcs-key-file-id") {
    auto query = AddToQuery(url.RawQuery, "file-name", info.FileMeta.Name);
    if (!query) {
      // The file is already open here, so this early return has to close it as well.
      if (auto st = (*file)->Close(); !st) logctl::Warnf("oldVirtualProp.PushFile failed to close file: %v", st.error());
      return {std::nullopt, query.error()};
    }
    url.RawQuery = std::move(*query);
  }
  SensorErrorResponse err;
  sensordriver::CallResult r;
  {
    UploadGate::Slot slot(LargeUploads(), info.FileMeta.FileSize);
    r = c.driver->PutFile(ctx, url, "file", "file-name", info.FileMeta.Name, **file, IntoOnError(err));
  }
  // Closed once, ahead of the branches, with the outcome kept. If the upload failed, that error is
  // returned and the close error only logged; after a good upload the close error becomes the
  // result.
  auto closed = (*file)->Close();
  if (r.error || !r.response) {
    if (!closed) logctl::Warnf("oldVirtualProp.PushFile failed to close file: %v", closed.error());
    return {err, util::Errorf("failed to PutFile for %s: %w", name_, CallError(r))};
  }
  const int code = r.response->StatusCode;
  // 404 passes here along with 200, whereas SendUpload accepts 200 alone.
  if (code != 200 && code != 404) {
    if (!closed) logctl::Warnf("oldVirtualProp.PushFile failed to close file: %v", closed.error());
    if (Is2xx(code))
      return {err, util::Errorf("unexpected response pushing %s content to %v: %v", storeName_, c.RemoteIdentity, code)};
    return {err, util::Errorf("bad response pushing %s content to %v: %v", storeName_, c.RemoteIdentity, code)};
  }
  if (!closed) return {std::nullopt, util::Errorf("oldVirtualProp.PushFile failed to close file: %w", closed.error())};
  return {};
}

// ---- the table

VirtualPropPtr VirtualPropMap::Exact(std::string_view key) const {
  auto it = props_.find(key);
  return it == props_.end() ? nullptr : it->second;
}

// Also resolves a member's key to its family's handler. Dropping the family key's last character,
// the star, leaves the prefix its members share. The result is null if no handler fits.
VirtualPropPtr VirtualPropMap::Get(std::string_view key) const {
  for (std::string_view family : {kCABundleFamily, kInputFamily, kResourceFamily, kTenantRulesFamily})
    if (key.starts_with(family.substr(0, family.size() - 1))) return Exact(family);
  return Exact(key);
}

VirtualPropMap NewVirtualProps() {
  VirtualPropMap m;
  // Name and store come from the domain's store table. The metadata URL is left unset, so
  // getFileMetaURL derives it unless an entry below sets one.
  auto options = [](std::string_view key, URL file) {
    const auto row = domain::GetStoreInfo(key);
    return virtualProp::Options{row.PropName, row.StoreName, std::move(file), std::nullopt, {}};
  };
  {
    auto o = options(kCABundleFamily, URL{"/api/ssl/ca-bundles", ""});
    o.fileMetaURL = o.fileURL;
    m.Set(std::string(kCABundleFamily), std::make_shared<listVirtualProp>(o, listVirtualProp::List::CABundles));
  }
  {
    auto o = options(kInputFamily, URL{"/api/bro/input", ""});
    o.fileMetaURL = o.fileURL;
    m.Set(std::string(kInputFamily), std::make_shared<listVirtualProp>(o, listVirtualProp::List::Inputs));
  }
  m.Set("gcs-key-file-id", std::make_shared<oldVirtualProp>(options("gcs-key-file-id", URL{"/api/zorpapcap/gcskey", ""})));
  m.Set("kafka-file-id", std::make_shared<oldVirtualProp>(options("kafka-file-id", URL{"/api/upload/kafka/schema", ""})));
  {
    auto o = options("zorpapcap-file-id", URL{"/api/zorpapcap/rule", ""});
    // A 503 from this endpoint then reads as "no file" in the metadata read, not as a failed poll
    // of this property.
    o.fileMetaUnavailableCodes = {503};
    m.Set("zorpapcap-file-id", std::make_shared<oldVirtualProp>(o));
  }
  {
    auto o = options("intel-file-id", URL{"/api/bro/intel", ""});
    // Set by hand because this endpoint leaves the content out on no-file=1, not on the
    // meta-only=1 that would be derived.
    o.fileMetaURL = URL{"/api/bro/intel", "no-file=1"};
    m.Set("intel-file-id", std::make_shared<intelVirtualProp>(o));
  }
  m.Set(std::string(kResourceFamily),
        std::make_shared<resourceVirtualProp>(options(kResourceFamily, URL{"/api/resource_services", ""})));
  {
    auto o = options("yara-file-id", URL{"/api/yara/ruleset", ""});
    o.fileMetaURL = URL{"/api/yara/ruleset", "meta-only=1"};
    o.fileMetaUnavailableCodes = {422};
    m.Set("yara-file-id", std::make_shared<yaraVirtualProp>(o));
  }
  m.Set("suricata-file-id",
        std::make_shared<suricataRulesetProp>(options("suricata-file-id", URL{"/api/suricata/ruleset", ""})));
  {
    // The tenants' rule files share the rule set's store under their own
    // family key.
    auto o = options("suricata-file-id", URL{"/api/suricata/rules", ""});
    o.name = std::string(kTenantRulesFamily);
    m.Set(std::string(kTenantRulesFamily), std::make_shared<suricataRulesetProp>(o));
  }
  // Each file has an endpoint named after it: suricata-yaml-file-id goes to
  // /api/upload/suricata/suricata.yaml.
  const std::pair<std::string_view, std::string_view> suricataFiles[] = {
      {"suricata-yaml-file-id", "suricata.yaml"},
      {"suricata-threshold-file-id", "threshold.config"},
      {"suricata-reference-file-id", "reference.config"},
      {"suricata-classification-file-id", "classification.config"},
  };
  for (const auto& [key, file] : suricataFiles)
    m.Set(std::string(key), std::make_shared<suricataVirtualProp>(
                                options(key, URL{"/api/upload/suricata/" + std::string(file), ""})));
  return m;
}

const VirtualPropMap& VirtualProps() {
  // Built once, on first use, and shared by all callers. Handlers must therefore keep no state of
  // a single connection, and what they fill in late needs a lock, as getFileMetaURL does.
  static const VirtualPropMap table = NewVirtualProps();
  return table;
}

// ---- polling

bool InvocationIDChanged(ConnectionProperties& c, const fetchData* fd) {
  logctl::Debugf("ConnectionProperties.InvocationIDChanged()");
  auto answer = [](bool changed) {
    logctl::Debugf(" - changed = %v", changed);
    return changed;
  };
  // With fd the configuration of the current poll is compared and nothing is stored. Without it
  // the connection's live configuration is used and its ID is remembered.
  const JSONObject* cfg = nullptr;
  if (fd) {
    if (fd->cfgData && !fd->cfgErr) cfg = &*fd->cfgData;
  } else {
    cfg = &c.LiveConfiguration;
  }
  // No configuration, or one that failed to load, answers "not changed" and leaves the stored ID
  // alone. A missing or non-string ID does the same below.
  if (!cfg || cfg->IsAbsent()) {
    logctl::Warnf("InvocationIDChanged: no current configuration for sensor: %v", c.RemoteIdentity);
    return answer(false);
  }
  const vxjson::JSONValue* v = cfg->Find("tavrin.invocation_id");
  const std::string live = v && v->string_if() ? *v->string_if() : "";
  if (live.empty()) {
    logctl::Warnf("InvocationIDChanged: no current invocation ID for sensor: %v", c.RemoteIdentity);
    return answer(false);
  }
  // With "a" stored and "b" live, calls with fd answer true each time, until a call without fd
  // stores "b"; then they answer false. An empty stored ID also counts as changed.
  const bool changed = live != c.InvocationID;
  // Copied before the next line may overwrite it, so the log shows the old value.
  const std::string prev = c.InvocationID;
  if (!fd) c.InvocationID = live;
  if (changed)
    logctl::Infof("InvocationIDChanged sensor %v: prevValue %v - liveValue: %v", c.RemoteIdentity, prev, live);
  return answer(changed);
}

void FetchFilesMetadata(const RemoteUserContext* ctx, ConnectionProperties& c, const fetchData& fd,
                        const VirtualPropMap& props) {
  // The plain form of a poll, with no early start: Finish starts all the reads and then waits for
  // them.
  FilesMetadataReads reads(ctx, c, props);
  reads.Finish(fd);
}

FilesMetadataReads::FilesMetadataReads(const RemoteUserContext* ctx, ConnectionProperties& c,
                                       const VirtualPropMap& props)
    : ctx_(ctx), c_(c), props_(props) {}

// Gets a head start on handlers that need nothing but the schema, before the rest of fd is there.
// It may be skipped: Finish starts whatever was not started here.
void FilesMetadataReads::Early(const metadata::ConfigMetadata* schema, const fetchData& fd) {
  if (schema) Start(*schema, fd, true);
}

// The result refers to a list kept in the connection or in listed_, and a later call with another
// schema may replace it. It must not be held across such a call.
const std::vector<std::string>& FilesMetadataReads::FileParams(const metadata::ConfigMetadata& schema) {
  if (c_.fileParamsOf.get() == &schema) return c_.fileParams;
  std::vector<std::string> params;
  for (const auto& [param, meta] : schema.Properties)
    if (meta && meta->IsFile()) params.push_back(param);
  // Kept for the connection's schema (held, so its address names it); a
  // schema of this poll alone is listed each time.
  if (c_.metadata.get() != &schema) return listed_ = std::move(params);
  c_.fileParamsOf = c_.metadata;
  return c_.fileParams = std::move(params);
}

void FilesMetadataReads::Start(const metadata::ConfigMetadata& schema, const fetchData& fd, bool early) {
  for (const auto& param : FileParams(schema)) {
    // Keeps Finish from asking again for what Early has already started.
    if (started_.contains(param)) continue;
    auto handler = props_.Exact(param);
    if (!handler) {
      // Said once, when the published schema is walked.
      if (!early) logctl::Warnf("virtual property NOT found for %s", param);
      continue;
    }
    if (early && !handler->ReadsOnlyTheSchema()) continue;
    // Marked only after the early test, so a handler passed over now is still picked up by the
    // later full pass.
    started_.insert(param);
    // A family becomes one key per member the sensor reported, possibly none; any other parameter
    // is its own single key.
    std::vector<std::string> keys;
    if (param == kInputFamily) {
      for (const auto& in : fd.broInputs) keys.push_back("input-file-id." + in.Name);
    } else if (param == kResourceFamily) {
      for (const auto& [service, file] : fd.resourceServices) {
        if (!file) continue;
        std::string_view loc = file->Location;
        // Only the last path segment goes into the key: service "s" with location /a/b/f.bin gives
        // resource-file-id.s.f.bin. A location without a slash is used whole.
        if (auto slash = loc.rfind('/'); slash != std::string_view::npos) loc.remove_prefix(slash + 1);
        keys.push_back("resource-file-id." + service + "." + std::string(loc));
      }
    } else if (param == kCABundleFamily) {
      for (const auto& b : fd.caBundles) keys.push_back("ca-bundle-file-id." + b.Name);
    } else if (param == kTenantRulesFamily) {
      // These names come from the connection, not from fd, so they must be up to date before this
      // pass.
      for (const auto& f : c_.suricataTenantsRuleFiles) keys.push_back("suricata-tenant-rules-file-id." + f);
    } else {
      keys.push_back(param);
    }
    for (auto& key : keys) {
      auto reply = handler->StartFetchFileMetadata(ctx_, c_, fd, key);
      // The key is moved only after the handler has used it. Read does not hold the handler, so
      // the table must outlive replies whose callbacks refer to it.
      reads_.push_back(Read{param, std::move(key), std::move(reply)});
    }
  }
}

void FilesMetadataReads::Finish(const fetchData& fd) {
  // Without a schema the last poll's files stay; what was started is
  // waited for when the reads go.
  if (!c_.metadata) return;
  // Everything still missing is started before the first Wait, so reads that run in the background
  // overlap instead of queuing one after another.
  Start(*c_.metadata, fd, false);
  // Cleared only now that a schema is known and new results are due; files that have vanished from
  // the sensor's lists drop out this way.
  c_.Files.clear();
  for (auto& read : reads_) {
    auto got = read.reply.Wait();
    // An early read may have used a schema other than the current one. If the parameter is gone or
    // is no longer a file, its reply is dropped, but only after it was waited for.
    auto held = c_.metadata->Properties.find(read.param);
    if (held == c_.metadata->Properties.end() || !held->second || !held->second->IsFile()) continue;
    // Each key gets its own entry with either Info or Err, so one failed read does not spoil the
    // others. A null Info without an Err means the sensor has no such file.
    auto poll = std::make_shared<FilePollData>();
    if (got)
      poll->Info = std::move(*got);
    else
      poll->Err = got.error();
    c_.Files[read.key] = std::move(poll);
  }
  // started_ is not reset, so this object serves a single poll; the next one needs a new object.
  reads_.clear();
}

}  // namespace tavrin::sensorapi::configuration
