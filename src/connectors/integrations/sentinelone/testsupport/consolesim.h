// A loopback stand-in for a SentinelOne console over HTTPS: the API key
// check, the network-discovery setting and the cursor-paged lists, with the
// records the pages are made of.
#pragma once

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/integrations/sentinelone/sentinelone.h"
#include "connectors/runs/testsupport/recorder.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "testing/httpserver.h"
#include "testing/tlsfiles.h"

namespace tavrin::connectors::integrations::sentinelone::testsupport {

namespace fs = std::filesystem;
using runs::testsupport::Path;
using runs::testsupport::Query;
using testing::HttpRequest;
using testing::HttpResponse;

constexpr const char* kKey = "s1-api-key";

inline HttpResponse JSON(std::string body, int status = 200) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// A list page: its records and the next page's cursor ("" on the last).
inline HttpResponse PageOf(const std::string& data, const std::string& next) {
  return JSON(util::Sprintf(R"({"data":[%s],"pagination":{"nextCursor":%s,"totalItems":7}})", data,
                            next.empty() ? std::string("null") : util::Sprintf("%q", next)));
}

// The console: the network-discovery setting and the four lists, whose pages
// are chosen by the request's cursor ("" for the first).
class Console {
 public:
  // Serving a self-signed certificate made in a directory, or a test CA's
  // leaf; ca() names the certificate served.
  explicit Console(runs::testsupport::PeerCert cert)
      : cert_(std::move(cert.key)),
        server_([this](const HttpRequest& r) { return Serve(r); },
                testing::HttpServerTls{.cert_file = cert_.cert, .key_file = cert_.key}) {}

  std::string url() const { return server_.url(); }
  const fs::path& ca() const { return cert_.cert; }
  std::vector<HttpRequest> Requests(std::string_view path) const {
    std::vector<HttpRequest> out;
    for (auto& r : server_.requests())
      if (Path(r.target) == path) out.push_back(r);
    return out;
  }
  std::vector<HttpRequest> All() const { return server_.requests(); }

  std::mutex mu;
  HttpResponse settings = JSON(R"({"data":{"accountId":"acc-1","enabled":true}})");
  std::map<std::string, std::map<std::string, HttpResponse>> pages;  // by path, then cursor
  // Holds list requests until released (the time-limit cases).
  std::shared_future<void> gate;
  std::string gated_path;

 private:
  HttpResponse Serve(const HttpRequest& r) {
    if (r.Header("Authorization") != std::string("Bearer ") + kKey)
      return JSON(R"({"errors":[{"code":4010010,"title":"Authentication Failed"}]})", 401);
    const std::string path = Path(r.target);
    std::shared_future<void> held;
    {
      std::lock_guard g(mu);
      if (path == gated_path) held = gate;
    }
    if (held.valid()) held.wait();
    std::lock_guard g(mu);
    if (path == kSettingsPath) return settings;
    auto q = util::ParseQuery(Query(r.target));
    std::string cursor = q && q->count("cursor") ? (*q)["cursor"][0] : "";
    auto list = pages.find(path);
    if (list == pages.end()) return {.status = 404, .body = "no such list"};
    auto it = list->second.find(cursor);
    if (it == list->second.end()) return {.status = 404, .body = "no such page"};
    return it->second;
  }

  testing::CertKey cert_;
  testing::HttpServer server_;
};

inline std::string Nic(const std::string& ips, const std::string& mac) {
  return util::Sprintf(R"({"inet":[%s],"physical":%q,"name":"eth"})", ips, mac);
}

inline std::string AgentJSON(const std::string& id, const std::string& nics) {
  return util::Sprintf(
      R"({"uuid":"uuid-%s","id":%q,"domain":"corp.example","computerName":"pc-%s","osName":"Windows 11",)"
      R"("osType":"windows","machineType":"laptop","networkInterfaces":[%s]})",
      id, id, id, nics);
}

}  // namespace tavrin::connectors::integrations::sentinelone::testsupport
