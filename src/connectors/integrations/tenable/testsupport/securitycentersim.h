// A loopback stand-in for a Tenable Security Center over HTTPS: the key pair
// check, the hosts pages by "startOffset" and the analysis answers by the
// posted start offset, with the records the pages are made of.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/runs/testsupport/recorder.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "testing/httpserver.h"
#include "testing/tlsfiles.h"

namespace tavrin::connectors::integrations::tenable::testsupport {

namespace fs = std::filesystem;
using runs::testsupport::Path;
using runs::testsupport::Query;
using testing::HttpRequest;
using testing::HttpResponse;

// Serve accepts only this pair in the "X-Apikey" header, so a test's client must be configured
// with both values.
constexpr const char* kAccess = "ak-1";
constexpr const char* kSecret = "sk-s3cr3t";

// The Security Center: hosts pages by "startOffset", analysis answers by the
// posted start offset (a list is answered in turn, its last entry repeated).
class SecurityCenter {
 public:
  // Serving a self-signed certificate made in a directory, or a test CA's
  // leaf; ca() names the certificate served.
  explicit SecurityCenter(runs::testsupport::PeerCert cert)
      : cert_(std::move(cert.key)),
        server_([this](const HttpRequest& r) { return Serve(r); },
                testing::HttpServerTls{.cert_file = cert_.cert, .key_file = cert_.key}) {}

  std::string url() const { return server_.url(); }
  const fs::path& ca() const { return cert_.cert; }
  // Returns copies of the requests whose path ends in the given text, without the query. Matching
  // the end lets the base address carry a path of its own.
  std::vector<HttpRequest> Requests(std::string_view path) const {
    std::vector<HttpRequest> out;
    for (auto& r : server_.requests())
      if (Path(r.target).ends_with(path)) out.push_back(r);
    return out;
  }

  // Guards the two maps below, which Serve reads on the server's side. A test that changes them
  // while requests may arrive must hold it.
  std::mutex mu;
  // Keyed by the text of the parameter, so "0" and "10000"; an offset with no entry answers 404.
  std::map<std::string, HttpResponse> hosts;  // by startOffset
  std::map<int64_t, std::deque<HttpResponse>> analysis;
  // When set, requests with the right key wait for it. It is read without the lock, so set it
  // before the first request.
  std::shared_future<void> gate;

 private:
  HttpResponse Serve(const HttpRequest& r) {
    // Comes before the gate, so a wrong key is refused even while other requests are held.
    if (r.Header("X-Apikey") != util::Sprintf("accessKey=%s;secretKey=%s", kAccess, kSecret))
      return {.status = 403, .body = R"({"error_code":74,"error_msg":"Invalid login credentials"})"};
    // Waits before taking the lock; otherwise a held request would keep a test from changing the
    // maps.
    if (gate.valid()) gate.wait();
    std::lock_guard g(mu);
    if (Path(r.target).ends_with("/rest/hosts")) {
      auto q = util::ParseQuery(Query(r.target));
      auto it = q && q->count("startOffset") ? hosts.find((*q)["startOffset"][0]) : hosts.end();
      return it == hosts.end() ? HttpResponse{.status = 404} : it->second;
    }
    if (r.method == "POST" && Path(r.target).ends_with("/rest/analysis")) {
      vxjson::JSONObject body;
      if (!vxjson::Decode(r.body, body)) return {.status = 400};
      auto start = body.AsObject("query").NumberAsInt64("startOffset");
      // A body without a start offset looks up -1 and gets 404 unless a test has put an answer
      // there.
      auto it = analysis.find(start ? *start : -1);
      if (it == analysis.end() || it->second.empty()) return {.status = 404};
      HttpResponse out = it->second.front();
      // A list of a bad answer and a good page gives the bad one once and then the good one for
      // each further request.
      if (it->second.size() > 1) it->second.pop_front();
      return out;
    }
    return {.status = 404};
  }

  // Must stay before the server, whose initialiser reads these paths. The server is last so that
  // it is destroyed first, while the maps it serves from still exist.
  testing::CertKey cert_;
  testing::HttpServer server_;
};

inline HttpResponse JSON(std::string body) {
  return {.headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// The number sets the id, both uuids and the name, so distinct numbers give distinct hosts. An
// empty address gives a host that the connector skips.
inline std::string Host(int i, const std::string& ip) {
  return util::Sprintf(R"({"id":"%d","uuid":"u-%d","tenableUUID":"t-%d","name":"host-%d","os":"Linux",)"
                       R"("ipAddress":%q,"repository":{"id":"1"}})",
                       i, i, i, i, ip);
}
// The client asks for another page only after 10000 entries, so a shorter list ends its paging.
inline HttpResponse HostsPage(const std::vector<std::string>& hosts) {
  std::string list;
  for (size_t i = 0; i < hosts.size(); ++i) list += (i ? "," : "") + hosts[i];
  return JSON(R"({"type":"regular","response":[)" + list +
              R"(],"error_code":0,"error_msg":"","warnings":[],"timestamp":1700000000})");
}

inline std::string Vuln(const std::string& ip, const std::string& cve, const std::string& uuid = "u-1") {
  return util::Sprintf(R"({"ip":%q,"cve":%q,"dnsName":"web.corp","uuid":%q,"operatingSystem":"Linux",)"
                       R"("pluginID":"1001","port":"443","protocol":"TCP","severity":{"id":"4","name":"Critical"}})",
                       ip, cve, uuid);
}
// The total is put in as raw JSON: pass it with its quotes for a valid page, or bare to make the
// decoder refuse it.
inline HttpResponse AnalysisPage(const std::string& total, const std::vector<std::string>& results) {
  std::string list;
  for (size_t i = 0; i < results.size(); ++i) list += (i ? "," : "") + results[i];
  return JSON(R"({"type":"regular","response":{"totalRecords":)" + total + R"(,"returnedRecords":1,"results":[)" +
              list + R"(]},"error_code":0,"error_msg":""})");
}

}  // namespace tavrin::connectors::integrations::tenable::testsupport
