#include "lib/httpforwarder/forwarder.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/redact.h"

namespace tavrin::httpforwarder {

using metadata::MorskApidDataField;
using vxjson::JSONArray;
using vxjson::JSONObject;
using vxjson::JSONValue;

// ---- tables ---------------------------------------------------------------------------

namespace {

const vxjson::CaseInsensitiveStringSet& httpEncodingHeaders() {
  static const auto s =
      vxjson::NewCaseInsensitiveStringSet({"content-length", "transfer-encoding", "accept-encoding", "te"});
  return s;
}
const vxjson::CaseInsensitiveStringSet& httpConnectionHeaders() {
  static const auto s = vxjson::NewCaseInsensitiveStringSet({"connection", "keep-alive"});
  return s;
}
const vxjson::CaseInsensitiveStringSet& secureHeaders() {
  static const auto s = vxjson::NewCaseInsensitiveStringSet({"X-Api-User", "X-Api-Authenticator", "X-Api-Access"});
  return s;
}
// The operator's own credentials for this server: a sensor has no use for
// them (its driver adds the sensor's own) and must never see them.
const vxjson::CaseInsensitiveStringSet& callerCredentialHeaders() {
  static const auto s =
      vxjson::NewCaseInsensitiveStringSet({"Authorization", "Proxy-Authorization", "Cookie", "X-CSRFToken"});
  return s;
}
// A sensor's cookies would be set on the server's origin, beside its own
// session and CSRF cookies.
const vxjson::CaseInsensitiveStringSet& sensorCookieHeaders() {
  static const auto s = vxjson::NewCaseInsensitiveStringSet({"Set-Cookie", "Set-Cookie2"});
  return s;
}
const std::vector<std::string>& pathsToDeleteUnrecognized() {
  static const std::vector<std::string> p = {"api/configuration"};
  return p;
}

}  // namespace

const vxjson::CaseInsensitiveStringSet& ForwardingHeaders() {
  static const auto s = vxjson::NewCaseInsensitiveStringSet({"X-Forwarded-For", "Forwarded", "X-Real-IP"});
  return s;
}
const vxjson::CaseInsensitiveStringSet& DoNotForwardFromWebHeaders() {
  static const auto s = vxjson::NewCaseInsensitiveStringSetOfSets(
      {&secureHeaders(), &httpConnectionHeaders(), &httpEncodingHeaders(), &callerCredentialHeaders()});
  return s;
}
const vxjson::CaseInsensitiveStringSet& DoNotReturnToWebHeaders() {
  static const auto s = vxjson::NewCaseInsensitiveStringSetOfSets(
      {&secureHeaders(), &httpConnectionHeaders(), &httpEncodingHeaders(), &sensorCookieHeaders()});
  return s;
}

// ---- forwarding headers -----------------------------------------------------------------

std::function<void(webctx::Headers&)> ForwardingHeaderConfig::ForwardingHeaderCleanup() const {
  logctl::EchoMiddlewareAndRouting.Debugf("X-Forwarded-For header will be preserved: %v",
                                          UseForwardingHeaders == vxjson::TriBoolTrue);
  ForwardingHeaderConfig self = *this;
  return [self](webctx::Headers& h) { self.CleanForwardingHeaders(h); };
}

void ForwardingHeaderConfig::CleanForwardingHeaders(webctx::Headers& h) const {
  if (UseForwardingHeaders == vxjson::TriBoolTrue) return;
  for (const char* name : {"X-Forwarded-For", "Forwarded", "X-Real-Ip"}) {
    if (h.Has(name)) {
      logctl::EchoMiddlewareAndRouting.Debugf("Removing header '%v' from inbound request because of config setting",
                                              name);
      h.Del(name);
    }
  }
}

std::string ForwardingHeaderConfig::NextForwardingHeader(const RemoteUserContext& ctx) const {
  std::string chain = ctx.AddressForwardingChain();
  if (UpdateForwardingHeaders == vxjson::TriBoolFalse) return chain;
  std::string addr = ctx.RemoteAddress();
  if (addr.size() >= 5 && addr.starts_with("unix:")) {
    logctl::EchoMiddlewareAndRouting.Debugf("Using the remote address: '%v' instead of '%v' for %v header",
                                            "127.0.0.111", addr, "X-Forwarded-For");
    addr = "127.0.0.111";
  }
  if (addr.empty()) return chain;
  return chain.empty() ? addr : chain + ", " + addr;
}

util::Result<ServerConfig> ServerConfig::FromJSON(std::string_view json) {
  auto parsed = vxjson::Parse(json);
  if (!parsed) return std::unexpected(vxjson::DecodeFailure(parsed.error()));
  const JSONObject* o = parsed->object_if();
  if (!o) return std::unexpected(util::Error("forwarding: not an object"));
  ServerConfig c;
  auto tri = [&](std::string_view key, vxjson::TriBool& out) -> util::Status {
    const JSONValue* v = o->Find(key);
    if (!v || v->IsNull()) return util::Ok();
    if (!v->IsBool()) return util::Fail(util::Errorf("forwarding: %v must be a boolean", key));
    out = *v->bool_if() ? vxjson::TriBoolTrue : vxjson::TriBoolFalse;
    return util::Ok();
  };
  if (auto st = tri("honor-forwarding-header", c.UseForwardingHeaders); !st) return std::unexpected(st.error());
  if (auto st = tri("update-forwarding-header", c.UpdateForwardingHeaders); !st) return std::unexpected(st.error());
  if (const JSONValue* v = o->Find("max-http-body"); v && !v->IsNull()) {
    auto n = vxjson::NumberAsInt64(*v);
    if (!n || *n < 0) return std::unexpected(util::Error("forwarding: max-http-body must be a byte count"));
    c.MaxHTTPBody = static_cast<uint64_t>(*n);
  }
  return c;
}

std::string ServerConfig::ToJSON() const {
  std::string out;
  vxjson::EncodeOptions opts;
  opts.trailing_newline = false;
  vxjson::Writer w(out, opts);
  w.BeginObject();
  if (UseForwardingHeaders != vxjson::TriBoolNull) {
    w.Key("honor-forwarding-header");
    w.Bool(UseForwardingHeaders == vxjson::TriBoolTrue);
  }
  if (UpdateForwardingHeaders != vxjson::TriBoolNull) {
    w.Key("update-forwarding-header");
    w.Bool(UpdateForwardingHeaders == vxjson::TriBoolTrue);
  }
  w.Key("max-http-body");
  w.Uint(MaxHTTPBody);
  w.EndObject();
  w.Finish();
  return out;
}

// ---- server ------------------------------------------------------------------------------

namespace {

using LinkParams = httpforwarder::URLRewrite::Params;

class server final : public Server {
 public:
  server(ServerConfig config, httpforwarder::URLRewrite rewrite)
      : config_(std::move(config)), urlRewrite_(std::move(rewrite)) {
    if (config_.MaxHTTPBody == 0) config_.MaxHTTPBody = DefaultMaxHTTPBody;
  }

  using Server::HandleForward;

  util::Status HandleForward(Transport& transport, std::string_view path, webctx::Context& c,
                             const RemoteUserContext& caller, std::string_view access_level,
                             const metadata::MorskApidCommand* command, const metadata::ConfigMetadata* params) override;
  void PopulateUserAccessHeaders(const RemoteUserContext* ctx, HeaderMap& headers) const override;

 private:
  // What one reply rewrite needs.
  struct Walk {
    webctx::Context& c;
    std::string_view access;
    const LinkParams& link_params;
    std::map<std::string, const MorskApidDataField*, std::less<>> fields;
    const std::vector<MorskApidDataField>* list;
    const metadata::ConfigMetadata* params;
    bool delete_unrecognized = false;
  };

  util::Result<HTTPRequest> buildRequest(std::string_view path, webctx::Context& c, const RemoteUserContext& ruc);
  void writeResponse(webctx::Context& c, const HTTPResponse& r, const std::string& identity, std::string_view access,
                     const metadata::MorskApidCommand* command, const metadata::ConfigMetadata* params);
  std::string RewriteLink(webctx::Context& c, const std::string& value, const LinkParams& p) const;
  JSONValue walk(Walk& w, int depth, JSONValue v) const;
  void RewriteObject(Walk& w, int depth, JSONObject& obj) const;
  void ScrubNested(Walk& w, JSONValue& v, int depth) const;
  bool IsSecretKey(const Walk& w, std::string_view key) const;

  ServerConfig config_;
  httpforwarder::URLRewrite urlRewrite_;
};

bool IsLinkField(const MorskApidDataField& f) {
  if (f.Type == "link" || f.Type == "resource") {
    logctl::Debugf("Rewriting forwarded response due to link field %v", f.Name);
    return true;
  }
  return false;
}

bool MustTrim(const MorskApidDataField& f, std::string_view access) {
  if (metadata::MorskApidNeededAccessLevel(std::string(access)).IsGreaterThanOrEqualTo(f.NeededAccessLevel))
    return false;
  logctl::Debugf("Trimming field %v due to user access %v being less than %v", f.Name, access,
                 f.NeededAccessLevel.level);
  return true;
}

bool IsJSONReply(const HTTPResponse& r) {
  for (const auto& [k, vs] : r.Headers) {
    if (util::ToLower(k) != "content-type") continue;
    for (const auto& v : vs)
      if (util::ToLower(v).starts_with("application/json")) return true;
  }
  return false;
}

// Nested values deeper than this are passed as they are: a reply nested
// that deep is no configuration the sensor publishes, and the walk must not
// run out of stack on hostile input.
constexpr int kMaxScrubDepth = 64;

}  // namespace

void server::PopulateUserAccessHeaders(const RemoteUserContext* ctx, HeaderMap& headers) const {
  if (!ctx) return;
  auto set = [&](const char* name, std::string value) {
    if (!value.empty()) headers[name] = {std::move(value)};
  };
  set("X-Forwarded-For", config_.NextForwardingHeader(*ctx));
  set("X-Request-Id", ctx->RequestID());
  set("X-Api-User", ctx->Username());
  set("X-Api-Authenticator", ctx->Authenticator());
}

util::Result<HTTPRequest> server::buildRequest(std::string_view path, webctx::Context& c,
                                               const RemoteUserContext& ruc) {
  HTTPRequest req;
  req.URL = std::string(path);
  req.Method = std::string(c.Method());
  std::string_view uri = c.RequestURI();
  if (size_t q = uri.find('?'); q != std::string_view::npos) req.Query = std::string(uri.substr(q + 1));

  // Read at most one byte past the limit: enough to tell an oversized body
  // without ever holding more than that.
  const uint64_t limit = config_.MaxHTTPBody ? config_.MaxHTTPBody : DefaultMaxHTTPBody;
  std::string body;
  std::vector<char> chunk(64 * 1024);
  while (body.size() <= limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), limit + 1 - body.size()));
    auto n = c.ReadBody(std::span<char>(chunk.data(), want));
    if (!n) {
      if (n.error().Is(webctx::ErrBodyTooLarge)) return std::unexpected(ErrRequestTooLarge);
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    body.append(chunk.data(), *n);
  }
  logctl::Debugf("Sending HTTPfwd to %v bodyLen=%v max=%v", path, body.size(), limit);
  if (body.size() > limit) {
    logctl::Errorf("The response body is too large %v. Max %v", body.size(), limit);
    return std::unexpected(ErrRequestTooLarge);
  }
  req.Body = std::move(body);

  for (const auto& [name, value] : c.RequestHeaders().Fields()) {
    if (DoNotForwardFromWebHeaders().Contains(name)) continue;
    req.Headers[util::CanonicalHeaderKey(name)].push_back(value);
  }
  PopulateUserAccessHeaders(&ruc, req.Headers);
  return req;
}

util::Status Server::HandleForward(Transport& transport, std::string_view path, webctx::Context& c,
                                   std::string_view access_level, const metadata::MorskApidCommand* command,
                                   const metadata::ConfigMetadata* params) {
  if (const auto* ruc = dynamic_cast<const RemoteUserContext*>(&c))
    return HandleForward(transport, path, c, *ruc, access_level, command, params);
  logctl::Warnf("Failed to serialize request. %v", "the request context does not say on whose behalf the call is made");
  httputil::ErrorResp resp{std::string(httputil::kCheckLogsMessage), {}, std::string(httputil::kCheckLogsMessage), ""};
  (void)c.JSON(500, resp.ToJSON());
  return util::Ok();
}

util::Status server::HandleForward(Transport& transport, std::string_view path, webctx::Context& c,
                                   const RemoteUserContext& caller, std::string_view access_level,
                                   const metadata::MorskApidCommand* command, const metadata::ConfigMetadata* params) {
  const RemoteUserContext* ruc = &caller;
  util::Result<HTTPRequest> req = buildRequest(path, c, *ruc);
  if (!req) {
    logctl::Warnf("Failed to serialize request. %v", req.error());
    if (req.error().Is(ErrRequestTooLarge)) {
      // The caller sent too much: a client error, answered as such.
      (void)httputil::HTTPMessage(c, 413, ErrRequestTooLarge.Message());
    } else {
      httputil::ErrorResp resp{
          std::string(httputil::kCheckLogsMessage), {}, std::string(httputil::kCheckLogsMessage), ""};
      (void)c.JSON(500, resp.ToJSON());
    }
    return util::Ok();
  }

  ForwardResult res = transport.Forward(*ruc, *req);
  if (res.error) return util::Fail(*res.error);
  const std::string identity = transport.RemoteIdentity();
  if (!res.response) {
    logctl::Warnf("Forwarded %v to sensor %v. Response: %s", identity, path, "nil");
    (void)httputil::HTTPMessage(c, 502, "No response from upstream sensor");
    return util::Ok();
  }
  if (IsBad(&*res.response))
    logctl::Infof("Forwarded %v to sensor %v. Response: %s", identity, path, String(&*res.response));
  writeResponse(c, *res.response, identity, access_level, command, params);
  return util::Ok();
}

std::string server::RewriteLink(webctx::Context& c, const std::string& value, const LinkParams& p) const {
  if (urlRewrite_.base().empty() || value.empty()) return value;
  return urlRewrite_.Rewrite(&c, value, p);
}

bool server::IsSecretKey(const Walk& w, std::string_view key) const {
  if (metadata::WellKnownPasswordConfigKeys().Contains(key)) return true;
  if (!w.params) return false;
  const metadata::ParamMetadata* p = w.params->Find(key);
  return p && p->IsSecret();
}

// Values below the level the reply's fields describe: fields the caller may
// not see are removed and secrets redacted wherever they appear.
void server::ScrubNested(Walk& w, JSONValue& v, int depth) const {
  if (depth > kMaxScrubDepth) return;
  if (JSONArray* a = v.array_if()) {
    for (auto& e : a->Mutable()) ScrubNested(w, e, depth + 1);
    return;
  }
  JSONObject* o = v.object_if();
  if (!o) return;
  std::vector<std::string> remove;
  for (const auto& [key, value] : *o) {
    auto it = w.fields.find(key);
    if (it != w.fields.end() && MustTrim(*it->second, w.access)) remove.push_back(key);
  }
  for (const auto& k : remove) o->Remove(k);
  for (const std::string& key : o->SortedKeys()) {
    JSONValue& value = o->At(key);
    if (IsSecretKey(w, key))
      value = std::string(vxjson::kRedacted);
    else if (value.IsArray() || value.IsObject())
      ScrubNested(w, value, depth + 1);
  }
}

void server::RewriteObject(Walk& w, int depth, JSONObject& obj) const {
  std::vector<std::string> remove;
  for (const std::string& key : obj.SortedKeys()) {
    JSONValue& value = obj.At(key);
    auto it = w.fields.find(key);
    if (it == w.fields.end()) {
      if (w.delete_unrecognized)
        remove.push_back(key);
      else if (IsSecretKey(w, key))
        value = std::string(vxjson::kRedacted);
      else
        ScrubNested(w, value, depth + 1);
      continue;
    }
    const MorskApidDataField& f = *it->second;
    if (f.Type == "link" || f.Type == "resource") {
      if (const std::string* s = value.string_if()) {
        std::string next = RewriteLink(w.c, *s, w.link_params);
        logctl::Debugf("Rewriting response field %v:  %v -> %v (depth:%v)", f.Name, *s, next, depth);
        value = std::move(next);
      }
    } else if (MustTrim(f, w.access)) {
      remove.push_back(key);
    } else if (IsSecretKey(w, key)) {
      value = std::string(vxjson::kRedacted);
    } else {
      ScrubNested(w, value, depth + 1);
    }
  }
  for (const auto& k : remove) obj.Remove(k);
}

JSONValue server::walk(Walk& w, int depth, JSONValue v) const {
  if (JSONArray* a = v.array_if()) {
    if (depth == 0) {
      for (auto& e : a->Mutable()) e = walk(w, 1, std::move(e));
    } else {
      ScrubNested(w, v, depth);
    }
    return v;
  }
  if (JSONObject* o = v.object_if()) {
    if (w.fields.empty()) {
      ScrubNested(w, v, depth);
      return v;
    }
    RewriteObject(w, depth, *o);
    return v;
  }
  if (const std::string* s = v.string_if(); s && !w.list->empty()) {
    const MorskApidDataField& first = w.list->front();
    if (first.Type == "link" || first.Type == "resource") {
      std::string next = RewriteLink(w.c, *s, w.link_params);
      logctl::Debugf("Rewriting response field <scalar>:  %v -> %v (depth:%v)", *s, next, depth);
      return JSONValue(std::move(next));
    }
    if (MustTrim(first, w.access)) return JSONValue();
  }
  return v;
}

void server::writeResponse(webctx::Context& c, const HTTPResponse& r, const std::string& identity,
                           std::string_view access, const metadata::MorskApidCommand* command,
                           const metadata::ConfigMetadata* params) {
  const LinkParams link_params = {{":uid", identity}};
  webctx::Headers& out = c.ResponseHeaders();
  for (const auto& [name, values] : r.Headers) {
    if (DoNotReturnToWebHeaders().Contains(name) || values.empty()) continue;
    std::string canonical = util::CanonicalHeaderKey(name);
    if (util::ToLower(name) == "location") {
      out.Add(canonical, RewriteLink(c, values.front(), link_params));
      continue;
    }
    for (const auto& v : values) out.Add(canonical, v);
  }
  if (command) {
    for (const auto& resp : command->Responses) {
      if (resp.Status != r.StatusCode) continue;
      if (!resp.ServerUsageNotice.empty()) out.Add("X-Info-Messagee", resp.ServerUsageNotice);
      break;
    }
  }

  const bool json = IsJSONReply(r);
  std::string body = r.Body;
  if (command && json && !body.empty()) {
    std::vector<MorskApidDataField> list = command->ResponseFields;
    if (command->RequiresConfirmation)
      for (const auto& f : metadata::ConfirmationCommandResponseFieldMD()) list.push_back(f);
    Walk w{c, access, link_params, {}, &list, params};
    for (const auto& f : list) w.fields[f.Name] = &f;
    bool needs = params != nullptr;
    for (const auto& f : list) {
      if (needs) break;
      needs = IsLinkField(f) || MustTrim(f, access) || metadata::WellKnownPasswordConfigKeys().Contains(f.Name);
    }
    if (IsGood(&r) && (command->Method == "GET" || needs)) {
      std::istringstream in(body);
      JSONValue v;
      if (auto st = vxjson::DecodeFromStream(in, v); !st) {
        logctl::Debugf("Did not rewrite sensor response due to json deserialization issue: %v", st.error());
      } else if (v.IsNull()) {
        logctl::Debugf("No need to rewrite fields on null object");
      } else {
        std::string_view req_path = c.Path();
        for (const auto& p : pathsToDeleteUnrecognized())
          if (req_path.find(p) != std::string_view::npos) w.delete_unrecognized = true;
        JSONValue rewritten = walk(w, 0, std::move(v));
        if (auto enc = vxjson::Encode(rewritten); enc)
          body = std::move(*enc);
        else
          logctl::Warnf("Failed to serialize json while rewriting body: %v", enc.error());
      }
    }
  }
  if (body.empty() && r.StatusCode >= 400 && r.StatusCode <= 599 && json)
    body = vxjson::Encode(JSONObject{{"message", JSONValue(util::StatusText(r.StatusCode))}},
                          vxjson::EncodeOptions{.trailing_newline = false})
               .value_or("");

  if (auto st = c.WriteHeader(r.StatusCode); !st) {
    logctl::Warnf("writeResponse failed to write body: %v", st.error());
    return;
  }
  if (r.StatusCode == 204 || body.empty()) return;
  if (auto st = c.Write(body); !st) logctl::Warnf("writeResponse failed to write body: %v", st.error());
}

std::unique_ptr<Server> NewServer(ServerConfig config, httpforwarder::URLRewrite rewrite) {
  if (rewrite.base().empty() && !config.BaseLocationURL.empty())
    rewrite = httpforwarder::NewURLRewrite(config.BaseLocationURL, false);
  return std::make_unique<server>(std::move(config), std::move(rewrite));
}

}  // namespace tavrin::httpforwarder
