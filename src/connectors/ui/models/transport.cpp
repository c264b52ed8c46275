// The network transport of the connector client, over the outbound client.
#include <algorithm>
#include <thread>

#include "connectors/ui/models/http.h"
#include "lib/httpclient/httpclient.h"
#include "lib/util/gofmt.h"

namespace tavrin::connectors::ui::models {

namespace {

httpclient::Options ClientOptions(const TransportConfigInput& settings, const TransportOptions& options) {
  httpclient::Options o;
  o.proxy = settings.Proxy;
  o.insecure_skip_verify = options.insecure_skip_verify;
  o.ca_file = options.ca_file;
  o.guard_destinations = options.guard_destinations;
  o.guard_allow_loopback = options.guard_allow_loopback;
  o.connect_to = options.connect_to;
  // libcurl bounds connecting and the TLS handshake together.
  if (settings.DialTimeout > 0)
    o.connect_timeout = std::chrono::seconds(settings.DialTimeout + std::max<int32_t>(settings.TlsHandshakeTimeout, 0));
  o.max_idle_time = std::chrono::seconds(settings.IdleConnectionTimeout > 0 ? settings.IdleConnectionTimeout : 86400);
  if (settings.ExpectContinueTimeout > 0)
    o.expect_continue_timeout = std::chrono::seconds(settings.ExpectContinueTimeout);
  // Redirects go through the whole chain again (HttpClient).
  o.max_redirects = 0;
  o.truncate_body = true;
  o.user_agent = httpclient::LibraryUserAgent();
  o.accept_encoding = "";
  return o;
}

class CurlTransport : public RoundTripper {
 public:
  CurlTransport(const TransportConfigInput& settings, const TransportOptions& options)
      : client_(ClientOptions(settings, options)) {}

  util::Result<Response> RoundTrip(Request req) override {
    // Labels reach logs and error texts: no query (some services take keys
    // there) and never the body.
    const std::string what =
        util::Sprintf("%s %q", req.method, RedactURL(std::string_view(req.url).substr(0, req.url.find_first_of("?#"))));
    if (auto err = req.ctx.Err()) return util::Fail(util::Errorf("%s: %w", what, *err));
    httpclient::Request r;
    r.method = req.method;
    r.url = req.url;
    r.headers = std::move(req.header);
    r.body = std::move(req.body);
    r.deadline = req.ctx.Deadline();
    r.canceled = [&req] { return req.ctx.StopToken().stop_requested(); };
    r.max_body_bytes = static_cast<int64_t>(req.max_response_body);
    r.label = what;
    // With a sink, a 2xx body streams to it and any other body is kept in
    // part (an error page, a redirect the client follows).
    bool streaming = false;
    std::string kept;
    bool kept_cut = false;
    if (BodySink* sink = req.body_sink) {
      r.on_reply = [sink, &streaming, &kept, &kept_cut](int status, const util::Headers&) -> util::Status {
        streaming = status >= 200 && status <= 299;
        kept.clear();
        kept_cut = false;
        return streaming ? sink->Begin() : util::Ok();
      };
      r.sink = [sink, &streaming, &kept, &kept_cut](std::string_view piece) -> util::Status {
        if (streaming) return sink->Write(piece);
        const size_t room = kSinkOtherBodyLimit - kept.size();
        if (piece.size() > room) kept_cut = true;
        kept.append(piece.substr(0, std::min(room, piece.size())));
        return util::Ok();
      };
    }
    auto reply = client_.Do(r);
    if (!reply) {
      if (reply.error().Is(httpclient::ErrCanceled) || req.ctx.StopToken().stop_requested())
        return util::Fail(util::Errorf("%s: %w", what, ErrCanceled));
      // libcurl's own clock may end the transfer a moment before ours says
      // the deadline has come: the moment is waited out, so the caller's
      // context has ended too when it looks (a run tells its deadline from a
      // step's error by the context).
      auto deadline = req.ctx.Deadline();
      if (reply.error().Is(httpclient::ErrTimeout) && deadline &&
          Clock::now() + std::chrono::milliseconds(50) >= *deadline) {
        std::this_thread::sleep_until(*deadline);
        return util::Fail(util::Errorf("%s: %w", what, ErrDeadlineExceeded));
      }
      return util::Fail(reply.error());
    }
    Response resp;
    resp.status_code = reply->status;
    resp.status = std::move(reply->status_line);
    resp.header = std::move(reply->headers);
    resp.body = req.body_sink ? std::move(kept) : std::move(reply->body);
    resp.body_truncated = reply->body_truncated || kept_cut;
    resp.body_streamed = streaming;
    resp.url = std::move(req.url);
    return resp;
  }

 private:
  httpclient::Client client_;
};

}  // namespace

RoundTripperPtr NewTransport(const TransportConfigInput& settings, const TransportOptions& options) {
  return std::make_shared<CurlTransport>(settings, options);
}

}  // namespace tavrin::connectors::ui::models
