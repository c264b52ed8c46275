#include "security/audit/middleware.h"

#include <cxxabi.h>

#include "lib/logctl/logctl.h"
#include "lib/vxexception/vxexception.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/redact.h"
#include "lib/webctx/identity.h"

namespace tavrin::security::audit {

namespace {

bool JSONContent(const webctx::Context& c) { return c.RequestHeader("Content-Type").starts_with("application/json"); }

// The most of a request body an audit record keeps: a longer body is
// recorded by its size alone, so that a client cannot fill the audit file
// through it (and no unredacted part of it is ever stored).
constexpr size_t kMaxRecordedBody = 64 * 1024;

// Reads up to `max` bytes of the body; reports a read failure.
std::string ReadSome(webctx::Context& c, size_t max, std::optional<util::Error>& failure) {
  std::string out;
  char buf[16384];
  while (out.size() < max) {
    auto n = c.ReadBody(std::span<char>(buf, std::min(sizeof buf, max - out.size())));
    if (!n) {
      failure = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
  return out;
}

void CaptureBody(webctx::Context& c, RecordBuilder& b) {
  if (!JSONContent(c)) return;
  // Only a body read before the handler can be looked at without taking
  // it from the handler: a streamed one (an upload) is left alone.
  const auto size = c.BufferedBodySize();
  if (!size) return;
  if (*size > kMaxRecordedBody) {
    b.RequestBodyCut(*size);
    return;
  }
  std::optional<util::Error> failure;
  std::string bytes = ReadSome(c, kMaxRecordedBody + 1, failure);
  // The handler reads the body from its start, whatever happened here.
  if (!c.RewindBody()) c.ReplaceBody(bytes);
  if (failure) {
    logctl::Errorf("reading request body: %v", *failure);
    return;
  }
  if (bytes.empty()) return;
  vxjson::JSONObject obj;
  if (vxjson::Decode(bytes, obj) && !obj.IsAbsent()) {
    b.RequestBodyObj(vxjson::FilterBodyObj(obj));
    return;
  }
  vxjson::JSONArray list;
  if (auto st = vxjson::Decode(bytes, list); st && !list.IsAbsent()) {
    vxjson::JSONArray filtered = vxjson::JSONArray::New();
    for (const auto& v : list) {
      if (const auto* o = v.object_if())
        filtered.Append(vxjson::FilterBodyObj(*o));
      else
        filtered.Append(v);
    }
    b.RequestBodyList(std::move(filtered));
    return;
  } else if (!st) {
    logctl::Debugf("cannot JSON-decode request body: %v", st.error());
  }
}

bool Is2xx(int code) { return code >= 200 && code <= 299; }

// The status the framework's error handler answers a returned error with: an
// HTTP error's code, any other error 500. A reply already sent keeps its
// status.
int StatusAfterError(const webctx::Context& c, const util::Error& err) {
  if (c.Committed()) return c.ResponseStatus();
  if (const auto* he = err.As<webctx::HTTPError>()) {
    int code = he->Code();
    if (he->Internal())
      if (const auto* inner = he->Internal()->As<webctx::HTTPError>()) code = inner->Code();
    return Is2xx(code) ? c.ResponseStatus() : code;
  }
  return 500;
}

// The status the recovery middleware answers a throw with.
int StatusAfterThrow(const webctx::Context& c, std::exception_ptr ep) {
  if (c.Committed()) return c.ResponseStatus();
  try {
    std::rethrow_exception(ep);
  } catch (const vxexception::Exception& e) {
    return e.HTTPStatusCode();
  } catch (const webctx::HTTPError& he) {
    return he.Code();
  } catch (const util::Error& err) {
    if (const auto* e = err.As<vxexception::Exception>()) return e->HTTPStatusCode();
    if (const auto* he = err.As<webctx::HTTPError>()) return he->Code();
  } catch (...) {
  }
  return 500;
}

// Statuses of requests refused before anything was done for them: their
// record keeps no body, so that an unauthenticated client cannot write its
// own text into the audit file.
bool Refused(int status) {
  return status == 401 || status == 403 || status == 404 || status == 405 || status == 408 || status == 413;
}

void Finish(webctx::Context& c, RecordBuilder& b, int status, Logger* logger) {
  // The record keeps the status the client got, which is not the handler's
  // when the server answers in its place (a streamed body that stalled).
  status = c.StatusSentInstead().value_or(status);
  b.Response(status);
  if (Refused(status)) b.record().Action.Body.reset();
  if (std::string user = webctx::IdentityOf(c).Username; !user.empty()) b.Actor(user);
  Record& r = b.Build();
  if (logger)
    logger->WriteRecord(r);
  else
    WriteShared(r);
  logctl::Debugf("Audit logging was successful");
}

webctx::Handler Wrap(webctx::Handler next, std::shared_ptr<Logger> logger) {
  return [next = std::move(next), logger = std::move(logger)](webctx::Context& c) -> util::Status {
    logctl::Debugf("Running audit middleware %v %v", c.Method(), c.Path());
    if (!Audited(c)) {
      logctl::Debugf("No audit event required for %v %v", c.Method(), c.Path());
      return next(c);
    }
    auto builder = NewRecordBuilder();
    builder->WithEchoContext(c).ActionType(ActionType::Authenticate);
    c.Set(std::string(kAuditRecordBuilderKey), builder);
    builder->Request(c).RequestIPAddress(RealIP(c));
    CaptureBody(c, *builder);

    util::Status result;
    try {
      result = next(c);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // A refused or failed request leaves its trace too: the record carries
      // the status the recovery middleware will answer, then the throw goes on.
      Finish(c, *builder, StatusAfterThrow(c, std::current_exception()), logger.get());
      throw;
    }
    Finish(c, *builder, result ? c.ResponseStatus() : StatusAfterError(c, result.error()), logger.get());
    return result;
  };
}

}  // namespace

bool Audited(const webctx::Context& c) {
  std::string_view path = c.Path();
  if (path == "/tavrin/v1/audit/logs" || path == "/tavrin/v1/nginx-auth-provider") return true;
  std::string_view m = c.Method();
  return m != "GET" && m != "HEAD" && m != "OPTIONS";
}

webctx::Middleware Middleware() {
  return [](webctx::Handler next) { return Wrap(std::move(next), nullptr); };
}

webctx::Middleware Middleware(std::shared_ptr<Logger> logger) {
  return [logger](webctx::Handler next) { return Wrap(std::move(next), logger); };
}

webctx::Middleware SetActionType(ActionType type) {
  return [type](webctx::Handler next) -> webctx::Handler {
    return [type, next = std::move(next)](webctx::Context& c) {
      if (auto* b = RecordBuilderOf(c)) b->ActionType(type);
      return next(c);
    };
  };
}

}  // namespace tavrin::security::audit
