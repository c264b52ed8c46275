#include "lib/audit/audit.h"

#include <curl/curl.h>

#include <cctype>
#include <stdexcept>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"

namespace tavrin::audit {

namespace {

constexpr size_t kMaxIdle = 10;
constexpr long kIdleSeconds = 60;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
  });
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new status line (after an interim reply)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const char* h) { list = curl_slist_append(list, h); }
};

}  // namespace

// Easy handles kept for reuse: each keeps its one connection to the service
// open between requests.
struct Client::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;

  ~Pool() {
    for (CURL* c : idle) curl_easy_cleanup(c);
  }

  CURL* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        return c;
      }
    }
    return curl_easy_init();
  }

  void Give(CURL* c) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(c);
        return;
      }
    }
    curl_easy_cleanup(c);
  }
};

Client::Client(std::string addr, std::chrono::milliseconds timeout) : addr_(std::move(addr)), timeout_(timeout) {}

Client::~Client() = default;

void Client::Init() {
  std::lock_guard lock(m_);
  if (initialized_) return;
  GlobalInit();
  client_ = std::make_unique<Pool>();
  initialized_ = true;
}

util::Result<Response> Client::PostAuditLog(const Recorder& record) {
  auto json = record.ToJSON();
  if (!json) return util::Fail(json.error());
  Init();

  const std::string url = util::Sprintf("http://%s%s", addr_, "/audit");
  CURL* curl = client_->Take();
  if (!curl) return util::Fail(util::Sprintf("Post %q: cannot create HTTP request", url));
  curl_easy_reset(curl);

  HeaderList headers;
  headers.Add("Content-Type: application/json");
  headers.Add("Accept-Encoding: identity");
  headers.Add("Expect:");  // the body goes at once, without waiting for "100 Continue"
  Response resp;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // the service is local: never through a proxy
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, kIdleSeconds);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "tavrin-api/audit_client");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json->size()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json->data());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &resp.Body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &resp.Headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Nothing of this call may stay on the handle that goes back to the pool.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  client_->Give(curl);

  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    std::string text = util::Sprintf("Post %q: %s", url, detail);
    if (rc == CURLE_OPERATION_TIMEDOUT) return util::Fail(util::Error::WithCauses(std::move(text), {ErrTimeout}));
    return util::Fail(std::move(text));
  }
  resp.StatusCode = static_cast<int>(status);
  if (resp.StatusCode == 200) return resp;
  logctl::Warnf("Audit log POST failed, status=%v body=%v", resp.StatusCode, resp.Body);
  return util::Fail(
      util::Error::WithPayload(util::Sprintf("POSTing audit record failed with status %d", resp.StatusCode),
                               POSTError{resp.StatusCode, resp.Body}));
}

}  // namespace tavrin::audit
