#include "connectors/ui/models/http.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>

#include "connectors/ui/models/url.h"
#include "lib/httpclient/httpclient.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"

namespace tavrin::connectors::ui::models {

// ---- Context ------------------------------------------------------------------------

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = *this;
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithStopToken(std::stop_token stop) const {
  Context c = *this;
  c.stop_ = std::move(stop);
  return c;
}

bool Context::Done() const { return Err().has_value(); }

std::optional<util::Error> Context::Err() const {
  if (stop_.stop_requested()) return ErrCanceled;
  if (deadline_ && Clock::now() >= *deadline_) return ErrDeadlineExceeded;
  return std::nullopt;
}

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool capped = false;
  if (deadline_ && *deadline_ < until) {
    until = *deadline_;
    capped = true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Wakes only when stop is requested or the time has come.
  cv.wait_until(lock, stop_, until, [] { return false; });
  if (stop_.stop_requested()) return false;
  return !capped;
}

// ---- Request ------------------------------------------------------------------------

std::string Request::Hostname() const {
  auto u = ParseURL(url);
  return u ? util::ToLower(u->hostname) : "";
}

std::string Request::QueryValue(std::string_view key) const {
  auto u = ParseURL(url);
  if (!u) return "";
  auto q = util::ParseQuery(u->raw_query);
  if (!q) return "";
  auto it = q->find(std::string(key));
  return it == q->end() || it->second.empty() ? "" : it->second.front();
}

// ---- HeadersRoundTripper --------------------------------------------------------------

util::Result<Response> HeadersRoundTripper::RoundTrip(Request req) {
  // The custom headers are there for the configured service (they often
  // carry credentials): a hop to another origin goes without them.
  if (req.send_credentials) {
    for (const auto& h : Headers)
      for (const auto& v : h.Values) req.header.Add(h.Key, v);
  }
  if (req.header.Values("User-Agent").empty()) req.header.Set("User-Agent", std::string(kUserAgent));
  return Rt->RoundTrip(std::move(req));
}

// ---- RetryRoundTripper ----------------------------------------------------------------

namespace {

double ProcessRandomFraction() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return static_cast<double>(gen() >> 11) / static_cast<double>(uint64_t{1} << 53);
}

}  // namespace

std::chrono::nanoseconds RetryRoundTripper::backoffDuration(int i) const {
  if (i < 0) throw std::invalid_argument(util::Sprintf("negative retry number %d", i));
  std::chrono::nanoseconds cap = i <= 2   ? std::chrono::seconds(5)
                                 : i <= 5 ? std::chrono::seconds(30)
                                          : std::chrono::seconds(120);
  double base = static_cast<double>(BaseBackoff.count()) * std::pow(2.0, std::min(i, 8));
  base = std::min(base, static_cast<double>(cap.count()));
  double r = Random ? Random() : ProcessRandomFraction();
  return std::chrono::nanoseconds(static_cast<int64_t>(base * (1 + 0.1 * r)));
}

util::Result<Response> RetryRoundTripper::RoundTrip(Request req) {
  const int retries = req.once ? 0 : std::clamp(MaxRetries, 0, kMaxRetries);
  std::optional<util::Result<Response>> last;
  for (int i = 0; i <= retries; ++i) {
    Request copy = req;  // a fresh request, its body replayed whole
    util::Result<Response> r = Rt->RoundTrip(std::move(copy));
    if (r && r->status_code < 500) return r;
    last = std::move(r);
    if (i == retries) break;
    // A request whose context has ended is not tried again.
    if (auto err = req.ctx.Err()) return util::Fail(*err);
    auto wait = backoffDuration(i);
    bool slept = Sleep ? Sleep(req.ctx, wait) : req.ctx.SleepFor(wait);
    if (!slept) return util::Fail(req.ctx.Err().value_or(ErrDeadlineExceeded));
  }
  return std::move(*last);
}

// ---- HttpClient -----------------------------------------------------------------------

util::Result<Response> HttpClient::Do(Request req) const {
  req.ctx = req.ctx.WithTimeout(timeout_);
  auto first = ParseURL(req.url);
  if (!first) return util::Fail(util::Errorf("%s %q: %w", req.method, RedactURL(req.url), first.error()));
  // An address the transport will refuse has no origin: any redirect of it
  // would leave it.
  const std::string origin = httpclient::Origin(req.url).value_or("");
  for (int hop = 0;; ++hop) {
    auto r = chain_->RoundTrip(req);
    if (!r) return r;
    if (!httpclient::IsRedirect(r->status_code) || !r->header.Has("Location")) return r;
    if (hop >= kMaxRedirects)
      return util::Fail(
          util::Sprintf("%s %q: stopped after %d redirects", req.method, RedactURL(req.url), kMaxRedirects));
    // Every hop goes through the chain again; one that left the origin gets
    // no credentials from its layers.
    auto left = httpclient::FollowRedirect(r->status_code, r->header.Value("Location"), origin, req.method, req.url,
                                           req.header, req.body);
    if (!left) return util::Fail(left.error());
    if (*left) req.send_credentials = false;
  }
}

util::Result<Response> HttpClient::Get(const Context& ctx, std::string url) const {
  Request req;
  req.url = std::move(url);
  req.ctx = ctx;
  return Do(std::move(req));
}

}  // namespace tavrin::connectors::ui::models
