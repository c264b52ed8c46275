/*
 * Posts one audit record per call to the local service and turns the answer into a Response or an
 * error. PostAuditLog first asks the record for its JSON, then runs Init, which builds under a
 * mutex the one HTTP client that later calls reuse. The reply is then sorted into success,
 * time-out, other transport error or refusal.
 */
#include "lib/audit/audit.h"

#include "lib/httpclient/httpclient.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"

namespace tavrin::audit {

Client::Client(std::string addr, std::chrono::milliseconds timeout) : addr_(std::move(addr)), timeout_(timeout) {}

Client::~Client() = default;

void Client::Init() {
  std::lock_guard lock(m_);
  if (initialized_) return;
  httpclient::Options o;
  o.timeout = timeout_;
  o.protocols = "http";
  // The service is local: never through a proxy, and its answer is the
  // answer (no redirect followed).
  o.proxy = "";
  o.max_redirects = 0;
  o.user_agent = "tavrin-api/audit_client";
  o.max_idle_connections = 10;
  o.max_idle_time = std::chrono::seconds(60);
  client_ = std::make_unique<httpclient::Client>(std::move(o));
  // Set last, so that if building the client throws, the next call tries again.
  initialized_ = true;
}

util::Result<Response> Client::PostAuditLog(const Recorder& record) {
  auto json = record.ToJSON();
  if (!json) return util::Fail(json.error());
  // client_ is read below without the lock: passing through Init's mutex makes the pointer visible
  // to this thread, and nothing replaces it afterwards.
  Init();

  httpclient::Request req;
  req.method = "POST";
  req.url = util::Sprintf("http://%s%s", addr_, "/audit");
  req.label = util::Sprintf("Post %q", req.url);
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("Accept-Encoding", "identity");
  req.body = std::move(*json);
  auto reply = client_->Do(req);
  if (!reply) {
    // The transport's message is kept, but the cause becomes this namespace's ErrTimeout, so
    // callers can test for it without knowing the HTTP client.
    if (reply.error().Is(httpclient::ErrTimeout))
      return util::Fail(util::Error::WithCauses(reply.error().Message(), {ErrTimeout}));
    return util::Fail(reply.error());
  }
  Response resp;
  resp.StatusCode = reply->status;
  resp.Headers = std::move(reply->headers);
  resp.Body = std::move(reply->body);
  if (resp.StatusCode == 200) return resp;
  logctl::Warnf("Audit log POST failed, status=%v body=%v", resp.StatusCode, resp.Body);
  return util::Fail(
      util::Error::WithPayload(util::Sprintf("POSTing audit record failed with status %d", resp.StatusCode),
                               POSTError{resp.StatusCode, resp.Body}));
}

}  // namespace tavrin::audit
