// A loopback stand-in for the CrowdStrike API over HTTPS: the client-credentials
// token endpoint under "/cs" and the paged host and vulnerability
// inventories, their pages chosen by the request's `after` value, with the
// records the pages are made of.
#pragma once

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/integrations/crowdstrike/crowdstrike.h"
#include "connectors/runs/testsupport/recorder.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "testing/httpserver.h"
#include "testing/tlsfiles.h"

namespace tavrin::connectors::integrations::crowdstrike::testsupport {

namespace fs = std::filesystem;
using runs::testsupport::Path;
using runs::testsupport::Query;
using testing::HttpRequest;
using testing::HttpResponse;

constexpr const char* kClientID = "cs-client";
constexpr const char* kSecret = "s3cr3t-value";

// The vendor: a client-credentials token endpoint under "/cs" and the two
// paged inventories. Pages are chosen by the request's `after` value.
class Vendor {
 public:
  // Serving a self-signed certificate made in a directory, or a test CA's
  // leaf; ca() names the certificate served.
  explicit Vendor(runs::testsupport::PeerCert cert)
      : cert_(std::move(cert.key)),
        server_([this](const HttpRequest& r) { return Serve(r); },
                testing::HttpServerTls{.cert_file = cert_.cert, .key_file = cert_.key}) {}

  std::string url() const { return server_.url(); }
  const fs::path& ca() const { return cert_.cert; }
  std::vector<HttpRequest> requests() const { return server_.requests(); }
  std::vector<HttpRequest> Requests(std::string_view path) const {
    std::vector<HttpRequest> out;
    for (auto& r : server_.requests())
      if (Path(r.target) == path) out.push_back(r);
    return out;
  }
  int grants() const { return grants_.load(); }

  std::mutex mu;
  std::map<std::string, HttpResponse> host_pages;  // by `after` ("" for the first)
  std::map<std::string, HttpResponse> vuln_pages;
  // Replies played in turn to a host page's requests before the page itself
  // (by `after`): the vendor's throttling and outage storms.
  std::map<std::string, std::deque<HttpResponse>> host_storms;
  std::string token_path = "/cs/oauth2/token";
  // Holds page requests until released (the time limit and overlap cases).
  std::shared_future<void> gate;

 private:
  HttpResponse Serve(const HttpRequest& r) {
    if (r.method == "POST" && Path(r.target) == token_path) {
      std::string basic = "Basic " + util::Base64Encode(std::string(kClientID) + ":" + kSecret);
      if (r.Header("Authorization") != basic || r.body.find("grant_type=client_credentials") == std::string::npos)
        return {.status = 401, .body = R"({"error":"invalid_client"})"};
      int n = ++grants_;
      return {.headers = {{"Content-Type", "application/json"}},
              .body = util::Sprintf(R"({"access_token":"tok-%d","token_type":"bearer","expires_in":1799})", n)};
    }
    const std::string bearer = r.Header("Authorization");
    int issued = grants_.load(), used = 0;
    bool valid = bearer.starts_with("Bearer tok-") && std::sscanf(bearer.c_str(), "Bearer tok-%d", &used) == 1 &&
                 used >= 1 && used <= issued;
    if (!valid)
      return {.status = 401, .body = R"({"errors":[{"code":401,"message":"access denied, invalid bearer token"}]})"};
    if (gate.valid()) gate.wait();
    auto q = util::ParseQuery(Query(r.target));
    std::string after = q && q->count("after") ? (*q)["after"][0] : "";
    std::lock_guard g(mu);
    if (auto storm = host_storms.find(after); Path(r.target) == kHostsPath && storm != host_storms.end()) {
      if (!storm->second.empty()) {
        HttpResponse reply = storm->second.front();
        storm->second.pop_front();
        return reply;
      }
    }
    auto& pages = Path(r.target) == kHostsPath ? host_pages : vuln_pages;
    auto it = pages.find(after);
    if (it == pages.end()) return {.status = 404};
    return it->second;
  }

  testing::CertKey cert_;
  std::atomic<int> grants_{0};
  testing::HttpServer server_;
};

inline HttpResponse PageOf(const std::string& resources, const std::string& after) {
  return {.headers = {{"Content-Type", "application/json"}},
          .body = util::Sprintf(R"({"meta":{"query_time":0.01,"pagination":{"after":%q,"limit":1000,"total":9}},)"
                                R"("errors":[],"resources":[%s]})",
                                after, resources)};
}

inline std::string HostJSON(const std::string& id, const std::string& aid, const std::string& type,
                     const std::string& interfaces, const std::string& current_ip = "10.0.0.1", int ips = 1) {
  return util::Sprintf(
      R"({"id":%q,"aid":%q,"cid":"cid-1","hostname":"host-%s","entity_type":%q,"current_local_ip":%q,)"
      R"("local_ips_count":%d,"machine_domain":"corp.example","os_version":"Windows 11","criticality":"High",)"
      R"("risk_factors":[{"id":"x"}],"network_interfaces":[%s]})",
      id, aid, id, type, current_ip, ips, interfaces);
}

inline std::string Nic(const std::string& alias, const std::string& ip, const std::string& mac) {
  std::string out =
      util::Sprintf(R"({"interface_alias":%q,"interface_description":"eth","network_prefix":"10.0")", alias);
  if (!ip.empty()) out += util::Sprintf(R"(,"local_ip":%q)", ip);
  if (!mac.empty()) out += util::Sprintf(R"(,"mac_address":%q)", mac);
  return out + "}";
}

}  // namespace tavrin::connectors::integrations::crowdstrike::testsupport
