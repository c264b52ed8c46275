// The network transport of the connector client, over libcurl.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>
#include <stdexcept>

#include "connectors/ui/models/http.h"
#include "connectors/ui/models/url.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"

namespace tavrin::connectors::ui::models {

namespace {

constexpr size_t kMaxIdleHandles = 16;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
  });
}

std::string DefaultUserAgent() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return std::string("libcurl/") + (info && info->version ? info->version : "");
}

struct Transfer {
  Response* resp = nullptr;
  size_t max_body = 0;
  const Context* ctx = nullptr;
  bool cancelled = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->max_body > 0 && t->resp->body.size() + len > t->max_body) {
    t->resp->body.append(data, t->max_body - t->resp->body.size());
    t->resp->body_truncated = true;
    return 0;  // ends the transfer: the rest is not read
  }
  t->resp->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* resp = static_cast<Response*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    resp->header = Header();  // a new status line (after an interim reply)
    auto sp = line.find(' ');
    resp->status = sp == std::string_view::npos ? "" : std::string(util::TrimSpace(line.substr(sp + 1)));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = util::TrimSpace(line.substr(colon + 1));
    resp->header.Add(line.substr(0, colon), std::string(value));
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->StopToken().stop_requested()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  void Add(const std::string& h) { list = curl_slist_append(list, h.c_str()); }
};

// Proxy schemes the settings may name; socks5 leaves name resolution to the
// proxy, as the connectors' peers expect.
util::Result<std::string> CurlProxy(const std::string& proxy) {
  auto u = ParseURL(proxy);
  if (!u) return util::Fail(util::Errorf("invalid proxy URL %q: %w", RedactURL(proxy), u.error()));
  if (u->hostname.empty()) return util::Fail(util::Sprintf("invalid proxy URL %q: no host", RedactURL(proxy)));
  if (u->scheme == "http" || u->scheme == "https") return proxy;
  if (u->scheme == "socks5" || u->scheme == "socks5h") return "socks5h" + proxy.substr(u->scheme.size());
  return util::Fail(util::Sprintf("proxy URL %q: unsupported proxy scheme %q", RedactURL(proxy), u->scheme));
}

class CurlTransport : public RoundTripper {
 public:
  CurlTransport(TransportConfigInput settings, TransportOptions options)
      : settings_(std::move(settings)), options_(std::move(options)), user_agent_(DefaultUserAgent()) {
    GlobalInit();
    share_ = curl_share_init();
    if (!share_) throw std::runtime_error("curl_share_init failed");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }

  ~CurlTransport() override {
    for (CURL* c : idle_) curl_easy_cleanup(c);
    curl_share_cleanup(share_);
  }

  util::Result<Response> RoundTrip(Request req) override {
    const std::string what = util::Sprintf("%s %q", req.method, RedactURL(req.url));
    if (auto err = req.ctx.Err()) return util::Fail(util::Errorf("%s: %w", what, *err));
    std::string proxy;
    if (!settings_.Proxy.empty()) {
      auto p = CurlProxy(settings_.Proxy);
      if (!p) return util::Fail(util::Errorf("%s: %w", what, p.error()));
      proxy = std::move(*p);
    }

    CURL* curl = Take();
    if (!curl) return util::Fail(what + ": cannot create HTTP request");
    Response resp;
    Transfer t{&resp, req.max_response_body, &req.ctx};
    Slist headers;
    for (const auto& [k, v] : req.header.entries()) headers.Add(v.empty() ? k + ";" : k + ": " + v);
    // libcurl would announce bodies with "Expect: 100-continue" on its own;
    // only a request that asks for it (with a limit set) waits for the answer.
    const bool expect =
        util::EqualFold(req.header.Get("Expect"), "100-continue") && settings_.ExpectContinueTimeout > 0;
    if (!req.header.Has("Expect")) headers.Add("Expect:");
    if (!req.header.Has("Accept")) headers.Add("Accept:");

    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_SHARE, share_);
    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    if (!req.header.Has("User-Agent")) curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent_.c_str());
    if (!req.header.Has("Accept-Encoding")) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");

    // The proxy comes from the settings only: "" keeps libcurl from taking
    // one from the environment. The scheme of the URL picks the proxy type.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());

    const long verify = options_.insecure_skip_verify ? 0L : 1L;
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verify);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
    curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYHOST, verify ? 2L : 0L);
    if (!options_.ca_file.empty()) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, options_.ca_file.c_str());
    }

    // libcurl bounds connecting and the TLS handshake together.
    if (settings_.DialTimeout > 0)
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                       1000L * (settings_.DialTimeout + std::max<int32_t>(settings_.TlsHandshakeTimeout, 0)));
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN,
                     settings_.IdleConnectionTimeout > 0 ? static_cast<long>(settings_.IdleConnectionTimeout) : 86400L);
    if (expect) curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L * settings_.ExpectContinueTimeout);

    if (auto d = req.ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count();
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left, 1)));
    }

    if (req.method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (req.body) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body->data());
      if (req.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &resp);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Nothing of this request may stay on the handle that goes back.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    Give(curl);

    if (rc == CURLE_WRITE_ERROR && resp.body_truncated) rc = CURLE_OK;
    if (rc != CURLE_OK) {
      if (t.cancelled || req.ctx.StopToken().stop_requested())
        return util::Fail(util::Errorf("%s: %w", what, ErrCanceled));
      // libcurl's own clock may end the transfer a moment before ours says
      // the deadline has come.
      auto deadline = req.ctx.Deadline();
      if (rc == CURLE_OPERATION_TIMEDOUT && deadline && Clock::now() + std::chrono::milliseconds(50) >= *deadline)
        return util::Fail(util::Errorf("%s: %w", what, ErrDeadlineExceeded));
      std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
      return util::Fail(util::Error::WithPayload(what + ": " + detail, static_cast<int>(rc)));
    }
    resp.status_code = static_cast<int>(status);
    if (resp.status.empty() || !resp.status.starts_with(std::to_string(status)))
      resp.status = std::to_string(status) + " " + std::string(util::StatusText(resp.status_code));
    resp.url = req.url;
    return resp;
  }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlTransport*>(user)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlTransport*>(user)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }

  CURL* Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* c = idle_.back();
        idle_.pop_back();
        curl_easy_reset(c);
        return c;
      }
    }
    return curl_easy_init();
  }

  void Give(CURL* c) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(c);
        return;
      }
    }
    curl_easy_cleanup(c);
  }

  static constexpr size_t kLocks = 8;
  TransportConfigInput settings_;
  TransportOptions options_;
  std::string user_agent_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

}  // namespace

RoundTripperPtr NewTransport(const TransportConfigInput& settings, const TransportOptions& options) {
  return std::make_shared<CurlTransport>(settings, options);
}

}  // namespace tavrin::connectors::ui::models
