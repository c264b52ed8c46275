// Assembling one audit record: the audit middleware opens one per audited
// request and hands it to the route and handler through the request context;
// code outside requests uses the same builder and writes through the shared
// logger. A builder and its record belong to one task at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/util/gofmt.h"
#include "lib/vxjson/value.h"
#include "lib/webctx/webctx.h"
#include "security/audit/record.h"

namespace tavrin::security::audit {

// The request-context key of the current request's builder (a
// std::shared_ptr<RecordBuilder>); present exactly on audited requests.
inline constexpr std::string_view kAuditRecordBuilderKey = "AUDIT_RECORD_BUILDER";

// The actor of records that no user caused.
inline constexpr std::string_view kActorNotAvailable = "NOT_AVAILABLE";
inline constexpr std::string_view kActorSystem = "SYSTEM";
inline constexpr std::string_view kActorTavrind = "TAVRIND";

class RecordBuilder {
 public:
  // A record with a new random id, the time now, actor "NOT_AVAILABLE", type
  // "zero" and no success.
  RecordBuilder();
  explicit RecordBuilder(util::TimePoint now);

  template <class... A>
  RecordBuilder& ActionDescriptionf(std::string_view format, const A&... args) {
    record_->Action.Description = util::Sprintf(format, args...);
    return *this;
  }
  RecordBuilder& ActionType(audit::ActionType t);
  RecordBuilder& Actor(std::string_view user);
  RecordBuilder& AddDetail(std::string key, vxjson::JSONValue value);
  RecordBuilder& AddFormData(std::string key, std::string value);
  // For a web request, Success becomes whether the status is 2xx. The same
  // record on every call.
  audit::Record& Build();
  // Method, path and query, host, "User-Agent" and "Referer".
  RecordBuilder& Request(const webctx::Context& c);
  RecordBuilder& RequestBodyList(vxjson::JSONArray body);
  RecordBuilder& RequestBodyObj(vxjson::JSONObject body);
  // A body too long to keep: only its size, as "...(cut, N bytes)".
  RecordBuilder& RequestBodyCut(uint64_t size);
  RecordBuilder& RequestID(std::string id);
  RecordBuilder& RequestIPAddress(std::string address);
  // A request target ("/path?query"): the path, and each query parameter with
  // its values joined by "," in their order. Absent: nothing changes.
  RecordBuilder& RequestURL(std::optional<std::string_view> target);
  RecordBuilder& Response(int status);
  RecordBuilder& Response(const webctx::Context& c) { return Response(c.ResponseStatus()); }
  RecordBuilder& Success(bool success);
  // Marks the record as a web request; Success follows the status as in
  // Build.
  RecordBuilder& WithEchoContext(const webctx::Context& c);

  audit::Record& record() { return *record_; }

 private:
  std::shared_ptr<audit::Record> record_;
};

std::shared_ptr<RecordBuilder> NewRecordBuilder();

// The current request's builder, or nullptr when the request is not audited.
RecordBuilder* RecordBuilderOf(webctx::Context& c);

// The client's address as the framework sees it: the first entry of
// "X-Forwarded-For", else "X-Real-IP", else the host of the peer address. A
// caller of a unix socket is its peer text ("user://pid_N/uid_N/gid_N"),
// which the kernel's credentials give and no header replaces.
std::string RealIP(const webctx::Context& c);

// A random (version 4) UUID in its 36-character form.
std::string NewUUID();

}  // namespace tavrin::security::audit
