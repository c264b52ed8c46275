/*
 * Carries HTTP-style calls to a software sensor as request frames over one connection and turns
 * the answers into typed results. A call goes through StartDo, which logs in if needed, builds the
 * frame and writes it; the wait then takes the reply, adapts it in finishReply and decodes it into
 * the caller's targets. The Start forms send before they return and do the rest in Wait, so the
 * driver and the pointers handed in must outlive the Pending. Calls share the login token, the
 * remembered services path and the password memo.
 */
#include "sensorapi/configuration/sensordriver/softsensor/driver.h"

#include <array>
#include <set>

#include "lib/logctl/logger.h"
#include "lib/messaging/message.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/redact.h"

namespace tavrin::sensorapi::configuration::sensordriver::softsensor {

namespace {

using Clock = std::chrono::system_clock;

constexpr std::string_view kV2 = "/api/v2/system/status/services/";
constexpr std::string_view kV1 = "/api/system/status/services/";

// Entries must end in a slash, because translateURL looks a path up with the slash added; one
// without it would not match.
const std::set<std::string, std::less<>>& SlashPaths() {
  static const std::set<std::string, std::less<>> paths = {
      "/api/updates/",
      "/api/bro/input/",
      "/api/bro/intel/",
      "/api/bro/packages/",
      "/api/bro/packages/bundle/",
      "/api/metrics/current/",
      "/api/metrics/historic/",
      "/api/suricata/ruleset/",
      "/api/updates/updating/",
      "/api/system/status/services/",
      "/api/v2/system/status/services/",
      "/api/system/status/information/",
  };
  return paths;
}

// A header with an empty value list counts as missing here, whereas FindHeaderValues below returns
// that empty list.
bool HasHeader(const HeaderMap& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (util::EqualFold(k, name) && !v.empty()) return true;
  return false;
}

// The pointer leads into the map and is good until that entry is changed or erased.
const std::vector<std::string>* FindHeaderValues(const HeaderMap& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (util::EqualFold(k, name)) return &v;
  return nullptr;
}

// Erases each spelling of the name first. The map can hold names that differ in case, so assigning
// alone could leave a caller's "authorization" beside the new "Authorization".
void ReplaceHeader(HeaderMap& h, std::string name, std::string value) {
  for (auto it = h.begin(); it != h.end();) it = util::EqualFold(it->first, name) ? h.erase(it) : std::next(it);
  h[std::move(name)] = {std::move(value)};
}

// A caller's reader as a frame body; the caller keeps and closes it.
class borrowedBody final : public fileapi::ReadCloser {
 public:
  explicit borrowedBody(fileapi::Reader& r) : r_(r) {}
  util::Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  util::Status Close() override { return util::Ok(); }

 private:
  fileapi::Reader& r_;
};

// Cuts a path down to its last part: "dir/rules.txt/" gives "rules.txt", "/" stays "/" and an
// empty name gives ".".
std::string LastElement(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos && name.size() > 1) name = name.substr(slash + 1);
  return name.empty() ? "." : std::string(name);
}

domain::ServiceStatus ToServiceStatus(const vxjson::JSONObject& o) {
  domain::ServiceStatus s;
  s.ID = o.AsString("id");
  // Records without an "id" are identified by their "app".
  if (s.ID.empty()) s.ID = o.AsString("app");
  s.Category = o.AsString("category");
  s.Containers = o.AsArray("containers");
  s.Group = o.AsString("group");
  s.Labels = o.AsObject("labels");
  s.Name = o.AsString("name");
  // Set for a string alone, so that an absent or null namespace keeps the field's default.
  if (const auto* ns = o.Find("namespace"); ns && ns->string_if()) s.NameSpace = *ns->string_if();
  s.Message = o.AsString("message");
  s.Status = o.AsString("status");
  return s;
}

}  // namespace

// Maps a caller's path to the one the sensor is asked for. "/api/updates" gains its slash, and
// "/api/upload/suricata/a.conf" becomes "/api/suricata/config/a.conf". Other paths pass unchanged.
// The result goes into the frame alone; finishReply still compares the caller's path.
URL translateURL(const URL& u, Clock::time_point now) {
  URL out = u;
  std::string candidate = u.Path.ends_with('/') ? u.Path : u.Path + "/";
  if (SlashPaths().contains(candidate)) {
    out.Path = candidate;
    if (candidate == "/api/metrics/historic/") {
      auto q = util::ParseQuery(u.RawQuery).value_or(util::QueryValues{});
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
      // A bound the caller gave is kept, and a missing one is filled so that the window covers the
      // last two hours. At 1700000000 with no query, from is 1699992800 and to is 1700000000.
      if (!q.contains("from")) q["from"] = {std::to_string(secs - 2 * 3600)};
      if (!q.contains("to")) q["to"] = {std::to_string(secs)};
      out.RawQuery = util::EncodeQuery(q);
    }
    return out;
  }
  if (u.Path == "/api/upload/kafka/schema") {
    out.Path = "/api/kafka-fwd/avro-schema";
    return out;
  }
  constexpr std::string_view kUpload = "/api/upload/suricata/";
  if (u.Path.starts_with(kUpload)) {
    out.Path = "/api/suricata/config/" + u.Path.substr(kUpload.size());
    auto q = util::ParseQuery(u.RawQuery).value_or(util::QueryValues{});
    // These two parameters are taken out and the rest of the query is passed on, encoded again.
    q.erase("contents");
    q.erase("metadata");
    out.RawQuery = util::EncodeQuery(q);
  }
  return out;
}

Driver::Driver(std::shared_ptr<connection::Connection> conn, std::string name, std::chrono::milliseconds reply_timeout,
               std::string sensor_password)
    : conn_(std::move(conn)),
      sensorPassword_(std::move(sensor_password)),
      replyTimeout_(reply_timeout),
      name_(std::move(name)),
      now_([] { return Clock::now(); }) {}

void Driver::Close() { (void)conn_->Close(); }

// Reads the token and its expiry under one lock, so the two belong together. After
// refreshAuthToken has cleared them, the token is empty and the expiry lies at the clock's epoch.
std::pair<std::string, bool> Driver::getAuthToken() const {
  std::shared_lock g(mu_);
  return {authToken_, now_() > authTokenExp_};
}

std::string Driver::getName() const {
  std::shared_lock g(muName_);
  return name_;
}

// Two headers override the caller's: the driver's own token and the request ID of the context. The
// two X-Api headers are filled in just where the caller gave no value. The expired flag is not
// looked at, since StartDo has dealt with it; an empty token adds no Authorization header.
protocol::Request Driver::buildRequest(const RemoteUserContext* ctx, const URL& u, std::string_view method,
                                       const HeaderMap* headers, protocol::Body body) {
  HeaderMap h = headers ? *headers : HeaderMap{};
  if (auto [token, expired] = getAuthToken(); !token.empty()) ReplaceHeader(h, "Authorization", "Token " + token);
  if (ctx && !ctx->RequestID().empty()) ReplaceHeader(h, "X-Request-Id", ctx->RequestID());
  if (!HasHeader(h, "X-Api-Access")) ReplaceHeader(h, "X-Api-Access", "tavrin");
  if (!HasHeader(h, "X-Api-User") && ctx && !ctx->Username().empty()) ReplaceHeader(h, "X-Api-User", ctx->Username());
  protocol::Request r;
  // Each frame needs an ID of its own, as the reply finds its waiter by it.
  r.MessageID = conn_->NextMessageID();
  r.URL = translateURL(u, now_()).String();
  r.Method = std::string(method);
  r.Headers = std::move(h);
  r.body = std::move(body);
  return r;
}

// Writes the request and returns a wait for its reply. The result has two layers: the outer error
// means the request could not be written, the inner one that no reply came.
util::Result<Pending<util::Result<protocol::Response>>> Driver::startRequest(std::chrono::milliseconds timeout,
                                                                             protocol::Request& req) {
  const uint64_t id = req.MessageID;
  // Registered before the write, because a fast reply could otherwise arrive while nobody is
  // registered for its ID and be dropped.
  auto ch = conn_->SetReplyChannel(id);
  // The channel goes with the wait, however the wait ends.
  struct Clear {
    std::shared_ptr<connection::Connection> c;
    uint64_t id;
    ~Clear() {
      if (c) c->ClearReplyChannel(id);
    }
  };
  // Held by pointer so that moving the closure leaves one owner. Clear has a destructor and hence
  // no implicit move; held by value it would be copied, and the destructor of the leftover copy
  // would clear the channel while the reply is still awaited.
  std::unique_ptr<Clear> clear(new Clear{conn_, id});
  // A failed write closes the connection for the other requests in flight too, and their waits end
  // with it.
  if (auto st = conn_->Write(req); !st) {
    (void)conn_->Close();
    return std::unexpected(st.error());
  }
  // The time-out runs from the request's own write.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  return Pending<util::Result<protocol::Response>>(
      [ch = std::move(ch), clear = std::move(clear), deadline]() -> util::Result<protocol::Response> {
        // The wait gets what is left of the time-out: with 30 seconds, a Wait that begins 12
        // seconds after the write has 18. Past the deadline the rest is held at zero instead of
        // going negative.
        auto got = ch->Wait(std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
        switch (got.outcome) {
          case connection::ReplyChannel::Outcome::Reply: return std::move(*got.response);
          // The same error StartDo gives for a connection that is closed beforehand, so callers
          // need to know one.
          case connection::ReplyChannel::Outcome::Closed: return util::Fail(messaging::ErrNotConnected);
          case connection::ReplyChannel::Outcome::Timeout: break;
        }
        return util::Fail(messaging::ErrTimeoutExceeded);
      });
}

util::Result<protocol::Response> Driver::sendRequest(std::chrono::milliseconds timeout, protocol::Request& req) {
  auto sent = startRequest(timeout, req);
  if (!sent) return std::unexpected(sent.error());
  return sent->Wait();
}

// Logs in and stores the new token. The old one is cleared first, so that the login request does
// not carry it and a failed login leaves the driver without a token, which makes the next call log
// in again.
util::Status Driver::refreshAuthToken() {
  {
    std::unique_lock g(mu_);
    authToken_.clear();
    authTokenExp_ = {};
  }
  std::string body = "{\"password\":";
  // The password is written as an escaped JSON string, so a quote or backslash in it cannot break
  // the body.
  vxjson::AppendJSONString(body, sensorPassword_);
  body += ",\"username\":\"admin\"}";
  HeaderMap h{{"Content-Type", {"application/json"}}};
  auto ctx = apidclient::NewUserContext(std::string(apidclient::SystemUser));
  auto req = buildRequest(ctx.get(), URL{"/api/auth/token/login/", ""}, "POST", &h, protocol::BodyOf(std::move(body)));
  // The login waits for the shorter of the two limits, so a driver with a short reply time-out is
  // not held longer by a login.
  auto r = sendRequest(std::min<std::chrono::milliseconds>(replyTimeout_, kLoginTimeout), req);
  if (!r) return util::Fail(util::Errorf("sending request: %w", r.error()));
  auto text = protocol::ReadBody(r->body);
  if (r->StatusCode != 200)
    logctl::Debugf("refresh auth token status code: %d %s", r->StatusCode, util::StatusText(r->StatusCode));
  if (!text) return util::Fail(util::Errorf("json decode response body: %w", text.error()));
  vxjson::JSONObject o;
  if (auto st = vxjson::Decode(*text, o); !st)
    return util::Fail(util::Errorf("json decode response body: %w", st.error()));
  if (const auto* t = o.Find("auth_token")) {
    std::string token;
    // A token that is not a string is taken in its text form, and one that has no text form counts
    // as empty.
    if (const auto* s = t->string_if())
      token = *s;
    else
      token = vxjson::ValueAsString(*t).value_or(std::pair<std::string, vxjson::JSONType>{}).first;
    // The lock is taken again just for the store. Holding it over the round trip would block the
    // readers, among them the buildRequest call of this very login.
    std::unique_lock g(mu_);
    authToken_ = std::move(token);
    authTokenExp_ = now_() + kTokenLifetime;
  }
  return util::Ok();
}

CallResult Driver::DoURL(const RemoteUserContext* ctx, const URL& u, std::string_view method, const HeaderMap* headers,
                         fileapi::Reader* body, fileapi::Writer* out) {
  return StartDo(ctx, u, method, headers, body, out).Wait();
}

// Sends now and leaves the reply to Wait. The context, the driver and out are held by pointer and
// must live until then; the URL and headers are copied.
Pending<CallResult> Driver::StartDo(const RemoteUserContext* ctx, const URL& u, std::string_view method,
                                    const HeaderMap* headers, fileapi::Reader* body, fileapi::Writer* out) {
  using Done = Pending<CallResult>;
  // Tested ahead of the answers made locally, so that a lost connection is reported and not hidden
  // behind an empty list.
  if (conn_->Closed()) return Done::Ready({std::nullopt, messaging::ErrNotConnected});
  // Paths the sensor does not serve, answered here without a round trip.
  if (u.Path == "/api/authentication/banner/pre-login") return Done::Ready({HTTPResponse{404, {}, ""}, std::nullopt});
  // Limited to GET on these exact paths; a POST to "/api/updates", for example, goes to the
  // sensor.
  if (method == "GET" &&
      (u.Path == "/api/system/status/display" || u.Path == "/api/system/status/log" || u.Path == "/api/updates"))
    return Done::Ready(
        {HTTPResponse{200, {{"Content-Type", {std::string(kContentTypeCollection)}}}, "[]"}, std::nullopt});
  if (method == "GET" && u.Path == "/api/updates/updating")
    return Done::Ready({HTTPResponse{200, {{"Content-Type", {std::string(kContentTypeObject)}}}, "{\"updating\":false}"},
                        std::nullopt});

  // The login is not deferred: with no valid token, this call blocks for a whole round trip before
  // it sends the request itself.
  if (auto [token, expired] = getAuthToken(); token.empty() || expired) {
    if (auto st = refreshAuthToken(); !st)
      return Done::Ready({std::nullopt, util::Errorf("refreshing auth token: %w", st.error())});
  }
  protocol::Body b;
  if (body) b = std::make_shared<borrowedBody>(*body);
  auto req = buildRequest(ctx, u, method, headers, std::move(b));
  const std::string token = getAuthToken().first;
  auto sent = startRequest(replyTimeout_, req);
  if (!sent) return Done::Ready({std::nullopt, util::Errorf("sending request: %w", sent.error())});
  // A request with a body is not sent again, because its reader was already used up by the first
  // write. One without a body can be repeated from the copies held here.
  return Done([this, ctx, u, method = std::string(method), headers = headers ? std::optional<HeaderMap>(*headers)
                                                                           : std::nullopt,
               resend = body == nullptr, out, token, sent = std::move(*sent)]() mutable {
    auto r = sent.Wait();
    if (!r) return CallResult{std::nullopt, util::Errorf("sending request: %w", r.error())};
    // Refused with a token another request has replaced meanwhile (one in
    // flight beside it got the refusal first and logged in again): asked
    // after that login, one at a time, it would have carried the new one.
    if (r->StatusCode == 401 && resend && getAuthToken().first != token)
      return DoURL(ctx, u, method, headers ? &*headers : nullptr, nullptr, out);
    return finishReply(u, method, std::move(*r), out);
  });
}

// Adapts a reply in a fixed order: read the body, rewrite it by status and path, hand it to out,
// and then see to a refused token. The path compared is the caller's own, before translateURL,
// which is why "/api/metrics/current" stands here without its slash.
CallResult Driver::finishReply(const URL& u, std::string_view method, protocol::Response r, fileapi::Writer* out) {
  HTTPResponse reply;
  reply.StatusCode = r.StatusCode;
  reply.Headers = std::move(r.Headers);
  auto text = protocol::ReadBody(r.body);
  if (!text) return {std::nullopt, util::Errorf("reading response body: %w", text.error())};
  reply.Body = std::move(*text);

  const std::string& p = u.Path;
  std::optional<util::Error> adjust;
  auto replace = [&reply](int status, std::string_view content_type, std::string body) {
    reply.StatusCode = status;
    ReplaceHeader(reply.Headers, "Content-Type", std::string(content_type));
    reply.Body = std::move(body);
  };
  // A failed rewrite does not end the work. The error is kept and returned beside the reply, whose
  // body is still as received, since the rewriters assign it as their last step.
  auto rewrite = [&adjust](util::Status st) {
    if (!st) adjust = st.error();
  };
  // The branches test the sensor's own status, noted before one of them changes it.
  const int status = reply.StatusCode;
  if (status == 400 && p == "/api/upload/kafka/schema") {
    reply.StatusCode = 404;
  } else if (status == 204 && p.starts_with("/api/bro/input/")) {
    replace(200, kContentTypeObject, "{}");
  } else if (status == 204 && p == "/api/bro/intel") {
    replace(200, kContentTypeObject, "{\"message\":\"Intelligence data deleted\"}");
  } else if (status == 404 && p == "/api/system/status/events") {
    replace(200, kContentTypeCollection, "[]");
  } else if (status == 200 && method == "PUT" && p.starts_with("/api/bro/input/")) {
    replace(200, kContentTypeObject, "{}");
  } else if (status == 200 && p == "/api/configuration/metadata") {
    rewrite(fixConfigurationMeta(reply.Body));
  } else if (status == 200 && p == "/api/metrics/current") {
    rewrite(pruneCurrentMetrics(u, reply.Body));
  } else if (status == 200 && p == "/api/metrics/historic") {
    rewrite(pruneHistoricMetrics(u, reply.Body));
  } else if (status == 200 && p == "/api/system/status/information") {
    rewrite(fillName(getName(), reply.Body));
  }

  // Comes after the rewrites, so the writer gets the adapted text. The reply then has an empty
  // body, and its text is found in the writer alone.
  if (out && !reply.Body.empty()) {
    auto w = out->Write(reply.Body);
    if (!w || *w != reply.Body.size())
      return {std::nullopt, util::Errorf("reading response body: %w", w ? util::Error("short write") : w.error())};
    reply.Body.clear();
  }
  // Logs in again for the benefit of later calls. This reply goes back as the 401 it was, with an
  // error beside it if the login failed too.
  if (reply.StatusCode == 401) {
    if (auto st = refreshAuthToken(); !st)
      return {std::move(reply), util::Error(util::Sprintf("refreshing auth token: %v", st.error()))};
    return {std::move(reply), std::nullopt};
  }
  return {std::move(reply), std::move(adjust)};
}

// An error from the call drops the response, even one that finishReply returned along with it. An
// error from decoding keeps the response, so the caller can still see status and body.
CallResult Driver::Decoded(CallResult r, const Targets& t) {
  if (r.error) return {std::nullopt, std::move(r.error)};
  if (auto st = DecodeInto(r.response ? &*r.response : nullptr, t); !st) return {std::move(r.response), st.error()};
  return r;
}

CallResult Driver::DeleteURL(const RemoteUserContext* ctx, const URL& u, const Targets& t) {
  return Decoded(DoURL(ctx, u, "DELETE", nullptr, nullptr, nullptr), t);
}

CallResult Driver::GetURL(const RemoteUserContext* ctx, const URL& u, const HeaderMap* headers, const Targets& t) {
  return Decoded(DoURL(ctx, u, "GET", headers, nullptr, nullptr), t);
}

// Decoding happens in Wait, so the objects the targets lead to must still exist then.
Pending<CallResult> Driver::StartGetURL(const RemoteUserContext* ctx, const URL& u, const HeaderMap* headers,
                                        Targets t) {
  auto sent = StartDo(ctx, u, "GET", headers, nullptr, nullptr);
  return Pending<CallResult>(
      [this, sent = std::move(sent), t = std::move(t)]() mutable { return Decoded(sent.Wait(), t); });
}

Pending<CallResult> Driver::StartOptionsURL(const RemoteUserContext* ctx, const URL& u, const HeaderMap* headers,
                                            Targets t) {
  auto sent = StartDo(ctx, u, "OPTIONS", headers, nullptr, nullptr);
  return Pending<CallResult>(
      [this, sent = std::move(sent), t = std::move(t)]() mutable { return Decoded(sent.Wait(), t); });
}

CallResult Driver::OptionsURL(const RemoteUserContext* ctx, const URL& u, const HeaderMap* headers, const Targets& t) {
  return Decoded(DoURL(ctx, u, "OPTIONS", headers, nullptr, nullptr), t);
}

// A null payload pointer is sent as the JSON text null, not as an empty body.
CallResult Driver::JSONBody(const RemoteUserContext* ctx, const URL& u, std::string_view method,
                            const vxjson::JSONValue* payload, const Targets& t) {
  vxjson::EncodeOptions o;
  o.escape_html = true;
  auto enc = vxjson::Encode(payload ? *payload : vxjson::JSONValue(nullptr), o);
  if (!enc) return {std::nullopt, util::Errorf("JSON encoding request body: %w", enc.error())};
  HeaderMap h{{"Content-Type", {"application/json"}}};
  // A local reader is enough, because DoURL does not return before the reply has been handled.
  fileapi::StringReader body(std::move(*enc));
  return Decoded(DoURL(ctx, u, method, &h, &body, nullptr), t);
}

CallResult Driver::PostURL(const RemoteUserContext* ctx, const URL& u, const vxjson::JSONValue* payload,
                           const Targets& t) {
  return JSONBody(ctx, u, "POST", payload, t);
}

CallResult Driver::PutURL(const RemoteUserContext* ctx, const URL& u, const vxjson::JSONValue* payload,
                          const Targets& t) {
  return JSONBody(ctx, u, "PUT", payload, t);
}

// Sends a file as one multipart form part. The method is checked before content is read, so a
// refused method leaves the reader untouched. The file is held in memory as a whole, and just the
// last element of its name goes out.
CallResult Driver::SendFile(const RemoteUserContext* ctx, const URL& u, std::string_view method, std::string_view field,
                            std::string_view file_name, fileapi::Reader& content, const Targets& t) {
  if (auto st = CheckFileMethod(method); !st) return {std::nullopt, st.error()};
  auto data = fileapi::ReadAll(content);
  if (!data) return {std::nullopt, util::Errorf("copying file to form part: %w", data.error())};
  // The same boundary must stand in the body and in the Content-Type header, or the receiver
  // cannot split the parts.
  const std::string boundary = RandomBoundary();
  auto body = MultipartBody(boundary, field, "filename", LastElement(file_name), *data);
  if (!body) return {std::nullopt, util::Errorf("creating form file: %w", body.error())};
  HeaderMap h{{"Content-Type", {"multipart/form-data; boundary=" + boundary}}};
  fileapi::StringReader in(std::move(*body));
  auto r = DoURL(ctx, u, method, &h, &in, nullptr);
  if (r.error) return {std::nullopt, std::move(r.error)};
  // A 202 without a Location gives the caller nowhere to follow the work, so it is turned into a
  // 200. This comes before Decoded, so that decoding sees the changed status.
  if (r.response && r.response->StatusCode == 202 && !FindHeaderValues(r.response->Headers, "Location")) {
    logctl::Debugf("response to %s is %d but no Location header is present, treating like %d", u.String(), 202, 200);
    r.response->StatusCode = 200;
  }
  return Decoded(std::move(r), t);
}

// param_value is sent as the file name under the fixed parameter "filename"; the unnamed argument
// is not used.
CallResult Driver::PostFile(const RemoteUserContext* ctx, const URL& u, std::string_view field, std::string_view,
                            std::string_view param_value, fileapi::Reader& content, const Targets& t) {
  return SendFile(ctx, u, "POST", field, param_value, content, t);
}

CallResult Driver::PutFile(const RemoteUserContext* ctx, const URL& u, std::string_view field, std::string_view,
                           std::string_view param_value, fileapi::Reader& content, const Targets& t) {
  return SendFile(ctx, u, "PUT", field, param_value, content, t);
}

StatusResult<DownloadBroBundleResponse> Driver::DownloadBroBundle(const RemoteUserContext* ctx) {
  StatusResult<DownloadBroBundleResponse> out;
  fileapi::StringWriter w;
  // finishReply moves the text into w and empties the response's body, so the bundle is decoded
  // from w.
  auto r = DoURL(ctx, URL{"/api/bro/packages/bundle/", ""}, "GET", nullptr, nullptr, &w);
  out.response = std::move(r.response);
  if (r.error) {
    out.error = std::move(r.error);
    return out;
  }
  if (auto st = vxjson::Decode(w.str(), out.value); !st) out.error = st.error();
  return out;
}

// Two drivers are equivalent if their connections share both UID and instance ID. A null pointer
// or another kind of driver fails the cast and gives false.
bool Driver::Equivalent(const SensorDriver* other) const {
  const auto* d = dynamic_cast<const Driver*>(other);
  return d && (d == this || (d->conn_->UID() == conn_->UID() && d->conn_->InstanceID() == conn_->InstanceID()));
}

// Passes a caller's HTTP request on to the sensor. The query is taken from req.Query, parsed and
// encoded again, so a malformed one fails here before anything is sent.
httpforwarder::ForwardResult Driver::Forward(const RemoteUserContext& ctx, HTTPRequest& req) {
  auto q = util::ParseQuery(req.Query);
  if (!q) return {std::nullopt, util::Errorf("parsing request URL query: %w", q.error())};
  auto parsed = ParseURL(req.URL);
  if (!parsed) return {std::nullopt, util::Errorf("parsing request URL: %w", parsed.error())};
  URL u{parsed->Path, util::EncodeQuery(*q)};
  // Goes through the typed call, and the body is then made from the decoded list instead of being
  // passed through.
  if (req.Method == "GET" && u.Path == "/api/bro/input") {
    auto in = GetBroInputFilesStatus(&ctx);
    if (in.error) return {std::move(in.response), std::move(in.error)};
    if (in.response) in.response->Body = vxjson::MustEncode(in.value);
    return {std::move(in.response), std::nullopt};
  }
  HeaderMap h;
  // Just these two headers are passed on. The caller's credentials for this server stay behind,
  // and buildRequest adds those meant for the sensor.
  for (std::string_view name : {"Content-Type", "Content-Length"})
    if (const auto* v = FindHeaderValues(req.Headers, name)) h[std::string(name)] = *v;
  fileapi::StringReader body(req.Body);
  // An empty body is passed as null, which also lets StartDo repeat the request after another call
  // has renewed the token.
  auto r = DoURL(&ctx, u, req.Method, &h, req.Body.empty() ? nullptr : &body, nullptr);
  // A 401 or 403 here is about the driver's login at the sensor. Passed on as it is, it would read
  // as a refusal of the caller's own login, so it becomes a 502 whose message names the original
  // status.
  if (r.response && (r.response->StatusCode == 401 || r.response->StatusCode == 403)) {
    const int status = r.response->StatusCode;
    r.response->StatusCode = 502;
    ReplaceHeader(r.response->Headers, "Content-Type", std::string(kContentTypeObject));
    vxjson::JSONObject msg{{"message", util::Sprintf("sensor response was %d %v. Check that its sensor.api.password "
                                                     "is set to the Tavrin community-string",
                                                     status, util::StatusText(status))}};
    r.response->Body = vxjson::MustEncode(vxjson::JSONValue(std::move(msg)));
  }
  return r;
}

// Returns a copy, which stays usable after the lock is released. The same mutex guards the token.
std::optional<std::any> Driver::GetConnProps() const {
  std::shared_lock g(mu_);
  return connProps_;
}

void Driver::SetConnProps(std::any value) {
  std::unique_lock g(mu_);
  connProps_ = std::move(value);
}

StatusResult<std::vector<metadata::BroInput>> Driver::GetBroInputFilesStatus(const RemoteUserContext* ctx) {
  return StartGetBroInputFilesStatus(ctx).Wait();
}

Pending<StatusResult<std::vector<metadata::BroInput>>> Driver::StartGetBroInputFilesStatus(
    const RemoteUserContext* ctx) {
  // Kept on the heap because the target refers to the list. The closure that owns it is moved
  // about, and the list must keep its address until the reply is decoded.
  auto list = std::make_unique<std::vector<metadata::BroInput>>();
  auto reply = StartGetURL(ctx, URL{"/api/bro/input/", ""}, nullptr, Targets{2, Target(*list), std::nullopt});
  return Pending<StatusResult<std::vector<metadata::BroInput>>>(
      [reply = std::move(reply), list = std::move(list)]() mutable {
        StatusResult<std::vector<metadata::BroInput>> out;
        auto r = reply.Wait();
        out.response = std::move(r.response);
        out.error = std::move(r.error);
        // The list is handed over for a 200 alone; with other statuses the value stays empty and
        // the response tells why.
        if (out.error || !out.response || out.response->StatusCode != 200) return out;
        out.value = std::move(*list);
        return out;
      });
}

StatusResult<std::vector<domain::ServiceStatus>> Driver::GetServicesStatus(const RemoteUserContext* ctx) {
  return StartGetServicesStatus(ctx).Wait();
}

// v2Services_ is -1 while it is unknown which path the sensor serves, 0 for the v1 path and 1 for
// v2. While unknown, the v2 path is tried first.
Pending<StatusResult<std::vector<domain::ServiceStatus>>> Driver::StartGetServicesStatus(const RemoteUserContext* ctx) {
  const int known = v2Services_.load();
  auto records = std::make_unique<vxjson::JSONArray>();
  std::string path(known == 0 ? kV1 : kV2);
  auto reply = StartGetURL(ctx, URL{path, ""}, nullptr, Targets{2, Target(*records), std::nullopt});
  return Pending<StatusResult<std::vector<domain::ServiceStatus>>>([this, ctx, known, path = std::move(path),
                                                                     reply = std::move(reply),
                                                                     records = std::move(records)]() mutable {
    StatusResult<std::vector<domain::ServiceStatus>> out;
    auto r = reply.Wait();
    // The fallback is for an unknown sensor: once v2 has worked, a 404 is reported as it is. The
    // second request is sent and awaited inside this Wait.
    if (!r.error && r.response && r.response->StatusCode == 404 && known == -1) {
      path = kV1;
      r = GetURL(ctx, URL{path, ""}, nullptr, Targets{2, Target(*records), std::nullopt});
    }
    out.response = std::move(r.response);
    out.error = std::move(r.error);
    if (out.error || !out.response || out.response->StatusCode != 200) return out;
    int unknown = -1;
    // Learned from a 200 alone, and stored just if still unknown, so an answer from a parallel
    // call stands. After a 404 on v2 and a 200 on v1 the value is 0, and the next call goes
    // straight to v1.
    v2Services_.compare_exchange_strong(unknown, path == kV2 ? 1 : 0);
    for (const auto& rec : *records)
      if (const auto* o = rec.object_if()) out.value.push_back(ToServiceStatus(*o));
    return out;
  });
}

StatusResult<ResourceFileInfoResponse> Driver::GetResourceFilesStatus(const RemoteUserContext* ctx) {
  return CollectResourceFiles(*this, ctx, "/api/resource_services");
}

util::Result<vxjson::JSONObject> Driver::GetConfiguration(const RemoteUserContext* ctx,
                                                          const metadata::ConfigMetadata* meta,
                                                          const metadata::ExporterMetadata* exporters) {
  return StartGetConfiguration(ctx, meta, exporters).Wait();
}

// Fetches the sensor's texts and converts them to typed values in Wait. Both metadata pointers are
// used there and must live until then. Missing metadata is refused before a request is sent.
Pending<util::Result<vxjson::JSONObject>> Driver::StartGetConfiguration(const RemoteUserContext* ctx,
                                                                        const metadata::ConfigMetadata* meta,
                                                                        const metadata::ExporterMetadata* exporters) {
  using Done = Pending<util::Result<vxjson::JSONObject>>;
  if (!meta) return Done::Ready(util::Fail("null metadata"));
  auto obj = std::make_unique<vxjson::JSONObject>();
  const HeaderMap none;
  auto reply = StartGetURL(ctx, URL{"/api/configuration/", "all=1"}, &none, Targets{2, Target(*obj), std::nullopt});
  return Done([this, meta, exporters, reply = std::move(reply),
               held = std::move(obj)]() mutable -> util::Result<vxjson::JSONObject> {
    auto r = reply.Wait();
    vxjson::JSONObject& obj = *held;
    if (r.error) return std::unexpected(*r.error);
    const HTTPResponse* resp = r.response ? &*r.response : nullptr;
    // The status is tested before the object, because an error reply can leave the object empty
    // and its own status says more than "empty JSON object".
    if (!httpforwarder::IsGood(resp)) return util::Fail(httpforwarder::String(resp));
    if (obj.empty()) return util::Fail("empty JSON object");
    // The memo belongs to the driver, so an unchanged password gives the same hash from one fetch
    // to the next.
    if (auto st = ConvertConfiguration(obj, *meta, exporters, &passwords_); !st) return std::unexpected(st.error());
    // The listing of a thousand-odd values is made only for a debug log:
    // as an argument it was made on every fetch.
    if (logctl::Enabled(logctl::Level::DEBUG)) logctl::Debugf("%s", vxjson::Splat(obj, "GetConfiguration"));
    // The move is needed: obj is a reference, and returning it plainly would copy the whole
    // object.
    return std::move(obj);
  });
}

// Turns the changes back into the texts the sensor takes and sends them with POST, despite the
// method's name. The unnamed flag has no effect here.
CallResult Driver::PutConfiguration(const RemoteUserContext* ctx, const vxjson::JSONObject& changes, bool,
                                    const Targets& t) {
  const vxjson::JSONValue payload(ConfigurationTexts(changes));
  return PostURL(ctx, URL{"/api/configuration/", ""}, &payload, t);
}

}  // namespace tavrin::sensorapi::configuration::sensordriver::softsensor
