// A loopback stand-in for the Axonius API over HTTPS: the key pair check and
// the device query, its pages chosen by the body's next_page, with the
// records the pages are made of.
#pragma once

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connectors/integrations/axonius/axonius.h"
#include "connectors/runs/testsupport/recorder.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "testing/httpserver.h"
#include "testing/tlsfiles.h"

namespace tavrin::connectors::integrations::axonius::testsupport {

namespace fs = std::filesystem;
using runs::testsupport::Path;
using testing::HttpRequest;
using testing::HttpResponse;

constexpr const char* kSecret = "ax-secret-value";
constexpr const char* kKey = "ax-key-value";

// The vendor: the device query, its pages chosen by the body's next_page.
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

  std::mutex mu;
  std::map<std::string, HttpResponse> pages;  // by next_page ("" for the first)
  // Holds page requests until released (the time limit case).
  std::shared_future<void> gate;

 private:
  HttpResponse Serve(const HttpRequest& r) {
    if (r.method != "POST" || Path(r.target) != kDevicesPath) return {.status = 404};
    if (r.Header("api-secret") != kSecret || r.Header("api-key") != kKey)
      return {.status = 401, .body = R"({"errors":["unauthorized"]})"};
    if (gate.valid()) gate.wait();
    auto body = vxjson::Parse(r.body);
    if (!body || !body->object_if()) return {.status = 400, .body = "bad body"};
    std::string next;
    if (auto* v = body->object_if()->Find("next_page"))
      if (auto* s = v->string_if()) next = *s;
    std::lock_guard g(mu);
    auto it = pages.find(next);
    if (it == pages.end()) return {.status = 404, .body = "no such page"};
    return it->second;
  }

  testing::CertKey cert_;
  testing::HttpServer server_;
};

inline HttpResponse PageOf(const std::string& assets, const std::string& next, int total = 9) {
  return {.headers = {{"Content-Type", "application/json"}},
          .body = util::Sprintf(R"({"assets":[%s],"meta":{"cache_last_updated":"2024-01-01T00:00:00Z",)"
                                R"("is_data_from_cache":true,"page":{"number":1,"size":1000,"totalPages":2,)"
                                R"("totalResources":%d},"next_page":%q}})",
                                assets, total, next)};
}

inline std::string Nic(const std::string& ips, const std::string& mac) {
  std::string out = R"({"ips_raw":[1],"ips_v4":["192.0.2.99"],"manufacturer":"Acme","subnets":["10.0.0.0/24"])";
  if (!ips.empty()) out += util::Sprintf(R"(,"ips":[%s])", ips);
  if (!mac.empty()) out += util::Sprintf(R"(,"mac":%q)", mac);
  return out + "}";
}

// A device; `hostname` and `cves` are JSON text as given.
inline std::string Device(const std::string& id, const std::string& hostname, const std::string& nics,
                   const std::string& cves = "[]") {
  std::string out = R"({"adapters":["crowd_strike_adapter"],"adapter_list_length":1,"labels":[],)";
  if (!id.empty()) out += util::Sprintf(R"("internal_axon_id":%q,)", id);
  return out + util::Sprintf(
                   R"("adapters_data.crowd_strike_adapter.cs_cid":"cid-1",)"
                   R"("specific_data.data.axonius_classification_identifier.device_criticality_details":["High"],)"
                   R"("specific_data.data.description_details":["Laptop"],)"
                   R"("specific_data.data.domain_preferred":"corp.example",)"
                   R"("specific_data.data.hostname_preferred":%s,)"
                   R"("specific_data.data.network_interfaces":[%s],)"
                   R"("specific_data.data.os.type_distribution_preferred":"Windows 11",)"
                   R"("specific_data.data.os.type_preferred":"Windows",)"
                   R"("specific_data.data.status_preferred":"active",)"
                   R"("specific_data.data.software_cves":%s})",
                   hostname, nics, cves);
}

inline std::string CVE(const std::string& id) {
  return util::Sprintf(R"({"cve_id":%q,"cve_severity":"HIGH","cvss":7.5,"impact_score":null,"cve_list":[%q]})", id,
                       id);
}

}  // namespace tavrin::connectors::integrations::axonius::testsupport
