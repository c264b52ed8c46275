// The connector HTTP client: requests with a context (cancellation and
// deadline), a chain of request layers (retries, authentication, custom
// headers, the network transport) and the client that follows redirects and
// gives every request a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/ui/models/settings.h"
#include "lib/util/error.h"
#include "lib/util/headers.h"

namespace tavrin::connectors::ui::models {

using Clock = std::chrono::steady_clock;

inline const util::Error ErrCanceled = util::Error::Sentinel("context canceled");
inline const util::Error ErrDeadlineExceeded = util::Error::Sentinel("context deadline exceeded");

// Cancellation and deadline of a piece of work. The default context never
// ends.
class Context {
 public:
  Context() = default;
  static Context Background() { return Context(); }
  // The earlier of this context's deadline and the given one.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }
  Context WithStopToken(std::stop_token stop) const;

  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  const std::stop_token& StopToken() const { return stop_; }
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done.
  std::optional<util::Error> Err() const;
  // Waits for `d` or until the context ends; false when it ended first.
  bool SleepFor(Clock::duration d) const;

 private:
  std::stop_token stop_;
  std::optional<Clock::time_point> deadline_;
};

// Header fields in their order; names in canonical form ("x-api-key" ->
// "X-Api-Key"), compared without letter case.
using Header = util::Headers;

// Takes the body of a 2xx reply as it arrives (Request::body_sink), so a
// download never sits whole in memory. Only a 2xx body reaches it: redirects,
// errors and 5xx replies a retry follows keep their bodies in
// Response::body. Each 2xx reply calls Begin first, so a try that is made
// again after a broken transfer starts from nothing.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // A 2xx reply begins: what an earlier try wrote is dropped.
  virtual util::Status Begin() = 0;
  // Its error ends the request with that error.
  virtual util::Status Write(std::string_view piece) = 0;
};

// What a reply that does not go to the sink keeps of its body.
inline constexpr size_t kSinkOtherBodyLimit = 64 << 10;

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  std::optional<std::string> body;  // sent whole on every try
  Context ctx;
  // The most reply-body bytes to keep (0: all). A longer body ends the
  // transfer and sets Response::body_truncated, so an oversized download is
  // never held in memory.
  size_t max_response_body = 0;
  // False on a redirect hop that left the first request's origin: no layer
  // puts credentials or custom headers on it.
  bool send_credentials = true;
  // Not owned; outlives the request. Transports that cannot stream leave it
  // alone and put the body in Response::body (Response::body_streamed false).
  BodySink* body_sink = nullptr;
  // Sent once whatever the retry layer's count: for requests whose repeat
  // could do something twice on the far side (a POST that opens a job), or
  // whose sink hands on what it takes (it cannot be taken back).
  bool once = false;

  // Lower-cased host name without port or brackets, and the query value.
  std::string Hostname() const;
  std::string QueryValue(std::string_view key) const;
};

struct Response {
  int status_code = 0;
  std::string status;  // "404 Not Found"
  Header header;
  std::string body;
  bool body_truncated = false;
  // The body went to the request's sink (body holds nothing of it).
  bool body_streamed = false;
  std::string url;  // the address that answered
};

// One link of the client chain. Every link gets its own copy of the request.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual util::Result<Response> RoundTrip(Request req) = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;

// Appends the configured header values and, when the request then has no
// "User-Agent", sets the connectors' one.
class HeadersRoundTripper : public RoundTripper {
 public:
  static constexpr std::string_view kUserAgent = "Vantrel Inc.; Connectors";
  HeadersRoundTripper(RoundTripperPtr rt, std::vector<ConnectorHttpHeaderInput> headers)
      : Rt(std::move(rt)), Headers(std::move(headers)) {}
  util::Result<Response> RoundTrip(Request req) override;

  RoundTripperPtr Rt;
  std::vector<ConnectorHttpHeaderInput> Headers;
};

// Tries a request up to MaxRetries + 1 times (MaxRetries at most 10): a reply
// below 500 is returned at once; an error or a 5xx reply is tried again after
// a capped exponential back-off with up to 10 % jitter. The last failed
// reply is returned with its body.
class RetryRoundTripper : public RoundTripper {
 public:
  static constexpr int kMaxRetries = 10;
  using Sleeper = std::function<bool(const Context&, Clock::duration)>;  // false: the context ended
  using RandomFraction = std::function<double()>;                        // in [0, 1)

  RetryRoundTripper(RoundTripperPtr rt, int max_retries, std::chrono::nanoseconds base_backoff)
      : Rt(std::move(rt)), MaxRetries(max_retries), BaseBackoff(base_backoff) {}
  util::Result<Response> RoundTrip(Request req) override;
  // The wait after failed try i (0 for the first); raises for a negative i.
  std::chrono::nanoseconds backoffDuration(int i) const;

  RoundTripperPtr Rt;
  int MaxRetries;
  std::chrono::nanoseconds BaseBackoff;
  Sleeper Sleep;          // default: Context::SleepFor
  RandomFraction Random;  // default: 53 bits of the process-wide generator
};

// The overall limit of a request that brings no earlier deadline of its own:
// every try, wait and redirect of it together.
inline constexpr std::chrono::minutes kDefaultRequestTimeout{15};
inline constexpr int kMaxRedirects = 10;

class HttpClient {
 public:
  explicit HttpClient(RoundTripperPtr chain, Clock::duration timeout = kDefaultRequestTimeout)
      : chain_(std::move(chain)), timeout_(timeout) {}

  // Sends the request through the chain and follows redirects (at most 10).
  // A hop to another origin loses "Authorization", "Cookie" and the other
  // credential headers, and no layer adds credentials to it.
  util::Result<Response> Do(Request req) const;
  util::Result<Response> Get(const Context& ctx, std::string url) const;

  const RoundTripperPtr& chain() const { return chain_; }
  Clock::duration timeout() const { return timeout_; }

 private:
  RoundTripperPtr chain_;
  Clock::duration timeout_;
};

// ---- the network transport -------------------------------------------------------

struct TransportOptions {
  bool insecure_skip_verify = false;  // the server's certificate is not checked
  // Certificates to trust besides the system's store (PEM file), for
  // services with a private CA; also used for an HTTPS proxy.
  std::string ca_file;
  // For services whose address the operator's settings name: every
  // connection is checked after name resolution (httpclient's destination
  // guard), so a setting cannot point the server at its own loopback
  // services or at cloud metadata addresses.
  bool guard_destinations = false;
  bool guard_allow_loopback = false;
  // httpclient's connect_to, for tests that serve a public host name from
  // loopback.
  std::vector<std::string> connect_to;
};

// A new network transport (lib/httpclient): its own connection cache
// (connections are kept for reuse), the dial and handshake limits of the
// settings, TLS checking on unless asked otherwise, and the settings' proxy
// only (never one from the environment). Redirects are left to HttpClient.
RoundTripperPtr NewTransport(const TransportConfigInput& settings, const TransportOptions& options = {});

// The plain transport of the settings alone (certificates always checked).
inline RoundTripperPtr Transport(const TransportConfigInput& settings) { return NewTransport(settings); }

}  // namespace tavrin::connectors::ui::models
