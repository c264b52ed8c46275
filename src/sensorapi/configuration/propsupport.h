// The pieces the file-valued key handlers share (virtualprops.cpp and
// filekinds.cpp): reply checks, message forms, base64 content, path and
// query building, and the recorded upload with its stored content.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "sensorapi/configuration/virtualprops.h"

namespace tavrin::sensorapi::configuration::detail {

inline bool Is2xx(int code) { return code >= 200 && code <= 299; }
// The driver's failure, or "no reply from the sensor".
util::Error CallError(const sensordriver::CallResult& r);
// A reply's text in messages: its status and body.
std::string ReplyText(const sensordriver::HTTPResponse& r);
// "bad response fetching <store> <what> from <identity>: <reply>", logged
// as a warning before it is returned.
util::Error BadFetch(std::string_view store, std::string_view what, const std::string& identity,
                     const std::string& reply);
// Base64 content with line breaks, as the sensors send it.
util::Result<std::string> DecodeContent(std::string_view text);
// A "last-modified" in milliseconds, rounded to the second.
util::TimePoint FromMillis(int64_t ms);
// Whether a family member is one plain path segment.
bool PlainSegment(std::string_view s);
// The query with one value added, keys in sorted order.
util::Result<std::string> AddToQuery(std::string_view raw, const std::string& key, std::string value);
// The shared tail of a delete: 200 and 404 succeed.
FileCallResult DeleteAnswer(const sensordriver::CallResult& r, SensorErrorResponse& err, const std::string& store,
                            const std::string& identity);

// A file-metadata read of one GET started: the reply decoded into a `Resp`
// of the read's own, and `judge(reply, resp)` giving the read's answer
// when it is waited for.
template <class Resp, class Judge>
FileMetadataRead StartMetadataGet(const RemoteUserContext* ctx, ConnectionProperties& c, const URL& url,
                                  Judge judge) {
  auto resp = std::make_unique<Resp>();
  auto reply = c.driver->StartGetURL(ctx, url, nullptr, sensordriver::Into(*resp));
  return FileMetadataRead([resp = std::move(resp), reply = std::move(reply), judge = std::move(judge)]() mutable {
    return judge(reply.Wait(), *resp);
  });
}

// The recorded upload of `key`, or "no saved file upload info for %s on %s".
util::Result<const FilePushInfo*> PendingUpload(const std::map<std::string, std::shared_ptr<FilePushInfo>>& pending,
                                                const std::string& key, const std::string& identity);
// The stored content of a recorded upload; the caller closes it.
util::Result<std::unique_ptr<fileapi::FsFile>> OpenStored(const FilePushInfo& info);
// The common upload: PUT of the recorded file of `key` as a one-part form
// (attribute "filename"), 200 only succeeding.
FileCallResult SendUpload(const RemoteUserContext* ctx, ConnectionProperties& c, const std::string& key,
                          const URL& url, std::string_view field, const std::string& store);

}  // namespace tavrin::sensorapi::configuration::detail
