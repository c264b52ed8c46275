// Loopback stand-ins for Microsoft Defender for Endpoint over HTTPS: the
// identity platform's client-credentials endpoint of a tenant and the API's
// two "$skip"-paged lists, with the records the pages are made of.
#pragma once

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/runs/testsupport/recorder.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "testing/httpserver.h"

namespace tavrin::connectors::integrations::msdefender::testsupport {

namespace fs = std::filesystem;
using runs::testsupport::Path;
using runs::testsupport::Query;
using testing::HttpRequest;
using testing::HttpResponse;

// Answers the connector's token and list requests from memory and keeps each request for the tests
// to read. Login checks the client credentials and hands out numbered tokens; API accepts tokens
// of that form and returns the page a test stored under the path and skip value. The builders at
// the end make the JSON that goes into those pages. Requests arrive on the servers' own threads,
// so shared state is atomic or guarded by a mutex.
constexpr const char* kTenant = "0f1e2d3c-4b5a-6978-8695-a4b3c2d1e0f9";
constexpr const char* kClientID = "defender-app";
constexpr const char* kSecret = "app-secret-value";

inline HttpResponse JSON(std::string body, int status = 200) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// The identity platform: client credentials at "/<tenant>/oauth2/v2.0/token".
class Login {
 public:
  explicit Login(const fs::path& cert, const fs::path& key)
      : server_([this](const HttpRequest& r) { return Serve(r); },
                testing::HttpServerTls{.cert_file = cert, .key_file = key}) {}
  std::string url() const { return server_.url(); }
  std::vector<HttpRequest> requests() const { return server_.requests(); }
  int grants() const { return grants_.load(); }
  // May be switched by a test while the server is running; once true, every later grant is
  // answered with 401.
  std::atomic<bool> refuse{false};

 private:
  // Neither the path nor the scope is checked here, so a wrong tenant or scope still gets a token;
  // tests compare those through requests().
  HttpResponse Serve(const HttpRequest& r) {
    std::string basic = "Basic " + util::Base64Encode(std::string(kClientID) + ":" + kSecret);
    if (refuse || r.method != "POST" || r.Header("Authorization") != basic ||
        r.body.find("grant_type=client_credentials") == std::string::npos)
      return JSON(R"({"error":"invalid_client"})", 401);
    // The new count is the token's number, so the first grant yields "tok-1". Refused requests do
    // not count.
    int n = ++grants_;
    return JSON(util::Sprintf(R"({"access_token":"tok-%d","token_type":"Bearer","expires_in":3599})", n));
  }
  std::atomic<int> grants_{0};
  // Declared last so that the counter exists before the first request and outlives the server,
  // whose handler uses it.
  testing::HttpServer server_;
};

// The API: the two lists, pages chosen by "$skip" ("0" for the first).
class API {
 public:
  API(const fs::path& cert, const fs::path& key)
      : server_([this](const HttpRequest& r) { return Serve(r); },
                testing::HttpServerTls{.cert_file = cert, .key_file = key}) {}
  std::string url() const { return server_.url(); }
  std::vector<HttpRequest> Requests(std::string_view path) const {
    std::vector<HttpRequest> out;
    for (auto& r : server_.requests())
      if (Path(r.target) == path) out.push_back(r);
    return out;
  }
  std::vector<HttpRequest> All() const { return server_.requests(); }
  // Replaces the page stored for this path and skip and leaves the others alone, so a test can
  // change one list between runs.
  void Set(std::string_view path, const std::string& skip, HttpResponse page) {
    std::lock_guard g(mu_);
    pages_[std::string(path)][skip] = std::move(page);
  }
  // Holds requests of the path until released (the time-limit cases).
  void Gate(std::string_view path, std::shared_future<void> gate) {
    std::lock_guard g(mu_);
    gated_path_ = std::string(path);
    gate_ = std::move(gate);
  }

 private:
  // Chooses the page by path and skip alone and ignores the filter and page size. An unknown path
  // gives 404, while a known path without a page for that skip gives an empty list, which ends the
  // paging.
  HttpResponse Serve(const HttpRequest& r) {
    std::string bearer = r.Header("Authorization");
    int used = 0;
    if (!bearer.starts_with("Bearer tok-") || std::sscanf(bearer.c_str(), "Bearer tok-%d", &used) != 1)
      return JSON(R"({"error":{"code":"Unauthorized"}})", 401);
    const std::string path = Path(r.target);
    std::shared_future<void> held;
    {
      std::lock_guard g(mu_);
      // Copies the gate under the lock but waits after releasing it, so other requests, Set() and
      // Gate() are not blocked while one request is held.
      if (path == gated_path_) held = gate_;
    }
    if (held.valid()) held.wait();
    auto q = util::ParseQuery(Query(r.target));
    // A request without "$skip", or with a query that cannot be parsed, gets the page stored under
    // "0".
    std::string skip = q && q->count("$skip") ? (*q)["$skip"][0] : "0";
    std::lock_guard g(mu_);
    auto list = pages_.find(path);
    if (list == pages_.end()) return {.status = 404, .body = "no such list"};
    auto it = list->second.find(skip);
    if (it == list->second.end()) return JSON(R"({"value":[]})");
    return it->second;
  }
  std::mutex mu_;
  std::map<std::string, std::map<std::string, HttpResponse>> pages_;
  std::string gated_path_;
  std::shared_future<void> gate_;
  testing::HttpServer server_;
};

// The values go in as raw JSON separated by commas, so a test can pass an empty list or add a
// null.
inline HttpResponse Page(const std::string& values) { return JSON(R"({"@odata.context":"x","value":[)" + values + "]}"); }

inline std::string Address(const std::string& ip, const std::string& mac) {
  return util::Sprintf(R"({"ipAddress":%q,"macAddress":%q,"type":"Ethernet","operationalStatus":"Up"})", ip, mac);
}

// An empty name leaves the key out altogether, which the files show as "-".
inline std::string MachineJSON(const std::string& id, const std::string& addresses, const std::string& name = "") {
  std::string out = util::Sprintf(R"({"id":%q,"osPlatform":"Windows11","osVersion":"10.0","osProcessor":"x64",)"
                                  R"("onboardingStatus":"Onboarded","ipAddresses":[%s])",
                                  id, addresses);
  if (!name.empty()) out += util::Sprintf(R"(,"computerDnsName":%q)", name);
  return out + "}";
}

// The severity is fixed at High whatever filter was asked for, and the null fixingKbId checks that
// such a field can be decoded.
inline std::string Vuln(const std::string& machine, const std::string& cve) {
  return util::Sprintf(R"({"id":"v","cveId":%q,"machineId":%q,"fixingKbId":null,"productName":"p",)"
                       R"("productVendor":"v","productVersion":"1","severity":"High"})",
                       cve, machine);
}

}  // namespace tavrin::connectors::integrations::msdefender::testsupport
