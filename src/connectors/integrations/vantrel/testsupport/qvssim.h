// A loopback stand-in for the QVS content service over HTTPS: the
// entitlement and feed lists and lookups and the version downloads under
// "/v1/content/entitlements" (the entitlements and feeds are those of the
// published versions), the bearer-token check (401 without the header, 403
// with another token), answers replaced per path for the failure cases, and
// the request log the tests count downloads in. Also the token-authenticated client the
// connector would build, with the destination guard on and loopback let
// through, and a gate that holds download requests until released.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/auth/models/auth.h"
#include "connectors/runs/testsupport/recorder.h"
#include "connectors/ui/models/http.h"
#include "lib/util/gofmt.h"
#include "testing/httpserver.h"
#include "testing/tlsfiles.h"

namespace tavrin::connectors::integrations::vantrel::testsupport {

inline constexpr std::string_view kToken = "qvs-tok-5e1f-secret";

class QVSSim {
 public:
  // Serving a self-signed certificate made in a directory, or a test CA's
  // leaf; ca() names the certificate served.
  explicit QVSSim(runs::testsupport::PeerCert cert)
      : cert_(std::move(cert.key)),
        server_([this](const testing::HttpRequest& r) { return Serve(r); },
                testing::HttpServerTls{.cert_file = cert_.cert, .key_file = cert_.key}) {}

  std::string url() const { return server_.url(); }
  const std::filesystem::path& ca() const { return cert_.cert; }
  // The server's own certificate and key (a second origin trusted alike).
  testing::HttpServerTls tls() const { return {.cert_file = cert_.cert, .key_file = cert_.key}; }
  std::vector<testing::HttpRequest> requests() const { return server_.requests(); }
  // Requests whose path ends in "/versions/<something>".
  int Downloads() const {
    int n = 0;
    for (const auto& r : requests())
      if (r.target.find("/versions/") != std::string::npos) ++n;
    return n;
  }

  // A published version of a feed: its bytes and its Content-Disposition
  // value (none when empty).
  void Publish(const std::string& entitlement, const std::string& feed, int64_t version, std::string body,
               std::string disposition) {
    std::lock_guard g(mu_);
    auto& f = feeds_[entitlement + "/" + feed];
    f.latest = version;
    f.versions[version] = {std::move(body), std::move(disposition)};
  }
  // A fixed answer for one path (failure cases), in place of the feed's.
  void Override(const std::string& path, testing::HttpResponse response) {
    std::lock_guard g(mu_);
    overrides_[path] = std::move(response);
  }
  void ClearOverride(const std::string& path) {
    std::lock_guard g(mu_);
    overrides_.erase(path);
  }

 private:
  struct Version {
    std::string body;
    std::string disposition;
  };
  struct FeedState {
    int64_t latest = 0;
    std::map<int64_t, Version> versions;
  };

  testing::HttpResponse Serve(const testing::HttpRequest& r) {
    const std::string auth = r.Header("Authorization");
    if (auth.empty()) return Error(401, 401, "missing token");
    if (auth != "Bearer " + std::string(kToken)) return Error(403, 403, "token not entitled");
    std::lock_guard g(mu_);
    if (auto it = overrides_.find(r.target); it != overrides_.end()) return it->second;
    constexpr std::string_view kPrefix = "/v1/content/entitlements/";
    if (r.method == "GET" && r.target == kPrefix.substr(0, kPrefix.size() - 1)) return Entitlements("");
    if (r.method != "GET" || !r.target.starts_with(kPrefix)) return Error(404, 404, "no such path");
    // <e>[/feeds[/<f>[/versions/<v>]]]
    std::string rest = r.target.substr(kPrefix.size());
    if (rest.find('/') == std::string::npos) return Entitlements(rest);
    if (rest.ends_with("/feeds") && rest.find('/') == rest.size() - 6) return Feeds(rest.substr(0, rest.size() - 6));
    auto feeds_at = rest.find("/feeds/");
    if (feeds_at == std::string::npos) return Error(404, 404, "no such path");
    std::string entitlement = rest.substr(0, feeds_at);
    std::string feed = rest.substr(feeds_at + 7);
    std::string version;
    if (auto v = feed.find("/versions/"); v != std::string::npos) {
      version = feed.substr(v + 10);
      feed.resize(v);
    }
    auto it = feeds_.find(entitlement + "/" + feed);
    if (it == feeds_.end()) return Error(404, 404, "feed not found");
    if (version.empty())
      return {.headers = {{"Content-Type", "application/json"}},
              .body = util::Sprintf(R"({"data":{"name":%q,"slug":%q,"latestVersion":%d,)"
                                    R"("latestVersionPublishedAt":1766000000}})",
                                    feed, feed, it->second.latest)};
    const int64_t n = version == "latest" ? it->second.latest : std::atoll(version.c_str());
    auto v = it->second.versions.find(n);
    if (v == it->second.versions.end()) return Error(404, 404, "version not found");
    testing::HttpResponse out{.headers = {{"Content-Type", "application/octet-stream"}}, .body = v->second.body};
    if (!v->second.disposition.empty()) out.headers.emplace_back("Content-Disposition", v->second.disposition);
    return out;
  }

  // With mu_ held: the feeds of the published versions, grouped by
  // entitlement ("entitlement/feed" keys).
  std::string FeedsJSON(const std::string& entitlement) const {
    std::string out;
    for (const auto& [key, state] : feeds_) {
      if (!key.starts_with(entitlement + "/")) continue;
      const std::string feed = key.substr(entitlement.size() + 1);
      if (!out.empty()) out += ",";
      out += util::Sprintf(R"({"name":%q,"slug":%q,"type":"zeek","latestVersion":%d})", feed, feed, state.latest);
    }
    return "[" + out + "]";
  }
  std::string EntitlementJSON(const std::string& entitlement) const {
    return util::Sprintf(R"({"name":%q,"slug":%q,"description":"entitled content","feeds":%s})", entitlement,
                         entitlement, FeedsJSON(entitlement));
  }
  // The list of entitlements (`one` empty) or one of them.
  testing::HttpResponse Entitlements(const std::string& one) const {
    std::vector<std::string> names;
    for (const auto& [key, state] : feeds_) {
      std::string e = key.substr(0, key.find('/'));
      if (names.empty() || names.back() != e) names.push_back(e);
    }
    if (!one.empty()) {
      if (std::find(names.begin(), names.end(), one) == names.end()) return Error(404, 404, "entitlement not found");
      return {.headers = {{"Content-Type", "application/json"}}, .body = R"({"data":)" + EntitlementJSON(one) + "}"};
    }
    std::string list;
    for (const auto& e : names) list += (list.empty() ? "" : ",") + EntitlementJSON(e);
    return {.headers = {{"Content-Type", "application/json"}}, .body = R"({"data":[)" + list + "]}"};
  }
  testing::HttpResponse Feeds(const std::string& entitlement) const {
    const std::string feeds = FeedsJSON(entitlement);
    if (feeds == "[]") return Error(404, 404, "entitlement not found");
    return {.headers = {{"Content-Type", "application/json"}}, .body = R"({"data":)" + feeds + "}"};
  }

  static testing::HttpResponse Error(int status, int code, std::string_view message) {
    return {.status = status,
            .headers = {{"Content-Type", "application/json"}},
            .body = util::Sprintf(R"({"error":{"code":%d,"message":%q}})", code, message)};
  }

  testing::CertKey cert_;
  std::mutex mu_;
  std::map<std::string, FeedState> feeds_;
  std::map<std::string, testing::HttpResponse> overrides_;
  testing::HttpServer server_;
};

// The connector's client shape: the token in "Authorization: Bearer", the
// guard on with loopback allowed, the simulator's certificate trusted, no
// waits between tries.
inline ui::models::HttpClient TokenClient(const std::filesystem::path& ca, std::string_view token = kToken) {
  auth::models::AuthConfig auth;
  auth.Type = auth::models::authtypes::Token;
  auth.Token.TokenValue = std::string(token);
  auth.Token.TokenHeader = "Authorization";
  auth.Token.TokenScheme = "Bearer";
  auth::models::ClientOptions options;
  options.ca_file = ca.string();
  options.guard_destinations = true;
  options.guard_allow_loopback = true;
  options.sleeper = [](const ui::models::Context&, ui::models::Clock::duration) { return true; };
  return auth::models::NewHTTPClient(auth, "", ui::models::ClientConfigInput{}, ui::models::TransportConfigInput{},
                                     options);
}

// Holds every download request (a "/versions/" address) until Open; tells
// how many are being held.
class DownloadGate final : public ui::models::RoundTripper {
 public:
  explicit DownloadGate(ui::models::RoundTripperPtr next) : next_(std::move(next)) {}
  util::Result<ui::models::Response> RoundTrip(ui::models::Request req) override {
    if (req.url.find("/versions/") != std::string::npos) {
      std::unique_lock lock(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    return next_->RoundTrip(std::move(req));
  }
  void WaitHeld(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ >= n; });
  }
  void Open() {
    std::lock_guard g(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  ui::models::RoundTripperPtr next_;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool open_ = false;
};

}  // namespace tavrin::connectors::integrations::vantrel::testsupport
