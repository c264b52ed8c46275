// A loopback stand-in for the UniFi Network Application's integration API
// over HTTPS: the API key check and answers by request target, with the
// records its pages are made of.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connectors/runs/testsupport/recorder.h"
#include "lib/util/gofmt.h"
#include "testing/httpserver.h"
#include "testing/tlsfiles.h"

namespace tavrin::connectors::integrations::unifi::testsupport {

namespace fs = std::filesystem;
using runs::testsupport::Path;
using testing::HttpRequest;
using testing::HttpResponse;

// Serve demands this key in every request, and the full run looks for it in the log.
constexpr const char* kKey = "unifi-api-key-1";
constexpr const char* kBase = "/proxy/network/integration/v1";
// Both IDs have the form ValidSiteID accepts, groups of 8, 4, 4, 4 and 12 hex digits.
inline const std::string kSite1 = "88f7af54-98f8-306a-a1c7-c9349722b1f6";
inline const std::string kSite2 = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

// The Network Application: answers by request target (path and query).
class Vendor {
 public:
  // Serving a self-signed certificate made in a directory, or a test CA's
  // leaf; ca() names the certificate served.
  explicit Vendor(runs::testsupport::PeerCert cert)
      : cert_(std::move(cert.key)),
        server_([this](const HttpRequest& r) { return Serve(r); },
                testing::HttpServerTls{.cert_file = cert_.cert, .key_file = cert_.key}) {}

  // Host and port in the form the connector's hostname setting takes.
  std::string hostport() const { return server_.address(); }
  const fs::path& ca() const { return cert_.cert; }
  std::vector<HttpRequest> requests() const { return server_.requests(); }
  // Reads the targets from the server's record of requests, including those answered with an
  // error.
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }
  size_t Count(const std::string& target) const {
    auto t = Targets();
    return static_cast<size_t>(std::count(t.begin(), t.end(), target));
  }

  // Replaces an earlier reply to the same target. The lock is needed because Serve reads the maps
  // while a test may be changing them.
  void Set(const std::string& target, HttpResponse reply) {
    std::lock_guard g(mu_);
    replies_[target] = std::move(reply);
  }
  // The answer to every page of a path without an answer of its own.
  void SetPath(const std::string& path, HttpResponse reply) {
    std::lock_guard g(mu_);
    paths_[path] = std::move(reply);
  }

 private:
  // The headers are checked first, so a request without the key gets a 401 whatever its target.
  // Then an exact target wins over its path, and anything else is a 404, which tests use as a
  // ready-made failure.
  HttpResponse Serve(const HttpRequest& r) {
    if (r.Header("X-API-KEY") != kKey || r.Header("Accept") != "application/json")
      return {.status = 401, .body = R"({"message":"unauthorized"})"};
    std::lock_guard g(mu_);
    if (auto it = replies_.find(r.target); it != replies_.end()) return it->second;
    if (auto it = paths_.find(Path(r.target)); it != paths_.end()) return it->second;
    return {.status = 404, .body = R"({"message":"not found"})"};
  }

  testing::CertKey cert_;
  std::mutex mu_;
  // The first map is keyed by path and query, the second by the path alone.
  std::map<std::string, HttpResponse> replies_, paths_;
  // Declared last, so the certificate, the lock and the maps exist before the server can call
  // Serve and outlive it at the end.
  testing::HttpServer server_;
};

// The count and total are stated as given, not worked out from the data, so a test can claim a
// full page of 50 with a single record. The total may be left out for host lists, whose paging
// goes by the count.
inline HttpResponse Page(const std::string& data, int count, int total = 0) {
  return {.headers = {{"Content-Type", "application/json"}},
          .body = util::Sprintf(R"({"offset":0,"limit":50,"count":%d,"totalCount":%d,"data":[%s]})", count, total,
                                data)};
}

inline std::string Site(const std::string& id, const std::string& name) {
  return util::Sprintf(R"({"id":%q,"internalReference":"default","name":%q})", id, name);
}

// Makes the sites from `from` up to but not including `to`. The number fills the last 12 digits,
// as in 000000000007, so each ID is valid and different.
inline std::string Sites(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i)
    out += (i > from ? "," : "") + Site(util::Sprintf("00000000-0000-0000-0000-%012d", i), "site");
  return out;
}

// The ID is also the end of the name and the last digit of the MAC address, so it should be one
// digit. The features are inserted as they are and must come with their own quotes and commas.
inline std::string Device(const std::string& id, const std::string& ip, const std::string& features) {
  return util::Sprintf(R"({"id":%q,"name":"ap-%s","model":"U6-Pro","macAddress":"AC-8B-A9-00-00-0%s",)"
                       R"("ipAddress":%q,"state":"ONLINE","supported":true,"firmwareVersion":"6.6.55",)"
                       R"("features":[%s],"interfaces":["radios"]})",
                       id, id, id, ip, features);
}

// Has neither ID nor name, which leaves those two columns empty in the file.
inline std::string Pending(const std::string& ip) {
  return util::Sprintf(R"({"macAddress":"ac:8b:a9:00:00:99","ipAddress":%q,"model":"USW-Lite","state":"PENDING",)"
                       R"("supported":true,"firmwareVersion":"7.1.0","features":["switching"]})",
                       ip);
}

// The MAC address is written without separators: 11 fixed digits and a one-digit ID make 12.
inline std::string Client(const std::string& id, const std::string& ip) {
  return util::Sprintf(R"({"id":%q,"name":"laptop-%s","connectedAt":"2024-05-01T10:00:00Z","ipAddress":%q,)"
                       R"("type":"WIRED","macAddress":"3c22fb00000%s","access":{"type":"DEFAULT"}})",
                       id, id, ip, id);
}

}  // namespace tavrin::connectors::integrations::unifi::testsupport
