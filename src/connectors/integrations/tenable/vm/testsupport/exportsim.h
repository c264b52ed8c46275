// A loopback HTTPS peer that speaks Tenable Vulnerability Management's bulk
// export interface: export requests answer with a fixed export ID per kind
// ("asset-export" and "vuln-export"), status polls with FINISHED and the
// chunks set up, chunk downloads with those chunks. Any answer of a path can
// be scripted instead (answers given in turn, the last one repeated), and
// the generators below make chunks of many records.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/runs/testsupport/recorder.h"
#include "lib/util/gofmt.h"
#include "testing/httpserver.h"
#include "testing/tlsfiles.h"

namespace tavrin::connectors::integrations::tenable::vm::testsupport {

inline constexpr const char* kAssetExportID = "asset-export";
inline constexpr const char* kVulnExportID = "vuln-export";

class ExportSim {
 public:
  // Serving a self-signed certificate made in a directory, or a test CA's
  // leaf; ca() names the certificate served.
  explicit ExportSim(runs::testsupport::PeerCert cert)
      : cert_(std::move(cert.key)),
        server_([this](const tavrin::testing::HttpRequest& r) { return Serve(r); },
                tavrin::testing::HttpServerTls{.cert_file = cert_.cert, .key_file = cert_.key}) {}

  std::string url() const { return server_.url(); }
  const std::filesystem::path& ca() const { return cert_.cert; }
  // The requests whose path ends with `suffix`, in order.
  std::vector<tavrin::testing::HttpRequest> Requests(std::string_view suffix = "") const {
    std::vector<tavrin::testing::HttpRequest> out;
    for (auto& r : server_.requests())
      if (runs::testsupport::Path(r.target).ends_with(suffix)) out.push_back(r);
    return out;
  }
  // Answers `path` with these, in turn (the last one repeated).
  void Script(const std::string& path, std::vector<tavrin::testing::HttpResponse> answers) {
    std::lock_guard g(mu_);
    scripted_[path] = std::deque<tavrin::testing::HttpResponse>(answers.begin(), answers.end());
  }
  void SetChunks(std::vector<std::string> assets, std::vector<std::string> vulns) {
    std::lock_guard g(mu_);
    asset_chunks_ = std::move(assets);
    vuln_chunks_ = std::move(vulns);
    maker_ = nullptr;
  }
  // Chunks made when asked for (1-based), for exports too large to hold.
  using ChunkMaker = std::function<std::string(bool assets, size_t chunk)>;
  void SetChunkMaker(size_t asset_chunks, size_t vuln_chunks, ChunkMaker make) {
    std::lock_guard g(mu_);
    asset_chunks_.assign(asset_chunks, "");
    vuln_chunks_.assign(vuln_chunks, "");
    maker_ = std::move(make);
  }

  static tavrin::testing::HttpResponse JSON(std::string body, int status = 200) {
    return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
  }
  static std::string Status(std::string_view status, size_t chunks) {
    std::string list;
    for (size_t i = 1; i <= chunks; ++i) list += (i > 1 ? "," : "") + std::to_string(i);
    return util::Sprintf(R"({"status":%q,"chunks_available":[%s]})", status, list);
  }

 private:
  tavrin::testing::HttpResponse Serve(const tavrin::testing::HttpRequest& r) {
    const std::string path = runs::testsupport::Path(r.target);
    std::lock_guard g(mu_);
    if (auto it = scripted_.find(path); it != scripted_.end() && !it->second.empty()) {
      auto out = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
      return out;
    }
    const bool assets = path.starts_with("/assets/");
    const std::string id = assets ? kAssetExportID : kVulnExportID;
    const std::vector<std::string>& chunks = assets ? asset_chunks_ : vuln_chunks_;
    if (r.method == "POST" && (path == "/assets/v2/export" || path == "/vulns/export"))
      return JSON(util::Sprintf(R"({"export_uuid":%q})", id));
    const std::string prefix = (assets ? "/assets/export/" : "/vulns/export/") + id;
    if (r.method == "GET" && path == prefix + "/status") return JSON(Status("FINISHED", chunks.size()));
    if (r.method == "GET" && path.starts_with(prefix + "/chunks/")) {
      size_t n = std::stoul(path.substr(prefix.size() + 8));
      if (n >= 1 && n <= chunks.size()) return JSON(maker_ ? maker_(assets, n) : chunks[n - 1]);
    }
    return {.status = 404, .body = "no such export"};
  }

  tavrin::testing::CertKey cert_;
  std::mutex mu_;
  std::map<std::string, std::deque<tavrin::testing::HttpResponse>> scripted_;
  std::vector<std::string> asset_chunks_, vuln_chunks_;
  ChunkMaker maker_;
  tavrin::testing::HttpServer server_;
};

// An asset record as the export gives it.
inline std::string AssetJSON(std::string_view id, std::string_view ipv4, std::string_view last_seen = "",
                             double score = 0, std::string_view hostname = "") {
  std::string s = util::Sprintf(
      R"({"id":%q,"has_agent":true,"is_licensed":true,"operating_systems":["Linux 5.10"],"types":["host"],)"
      R"("network":{"network_id":"n-1","ipv4s":[%s],"ipv6s":[],"fqdns":["%s.corp"],"mac_addresses":["AABBCCDDEEFF"],)"
      R"("hostnames":[%s]},"timestamps":{"created_at":"2026-01-01T00:00:00Z","last_seen":%q})",
      id, ipv4.empty() ? std::string() : util::Sprintf("%q", ipv4), id,
      hostname.empty() ? std::string() : util::Sprintf("%q", hostname), last_seen);
  if (score > 0) s += util::Sprintf(R"(,"ratings":{"acr":{"score":%v}})", score);
  return s + "}";
}

// A finding record as the export gives it.
inline std::string VulnJSON(std::string_view asset, std::string_view ipv4, int64_t plugin, std::string_view cves,
                            std::string_view severity = "high", std::string_view state = "OPEN", int64_t port = 443) {
  return util::Sprintf(
      R"({"asset":{"uuid":%q,"hostname":"h-%s","ipv4":%q,"ipv6":"","fqdn":"%s.corp","operating_system":["Linux"],)"
      R"("mac_address":"aa:bb"},"plugin":{"id":%d,"name":"p-%d","family":"General","type":"remote","cve":[%s]},)"
      R"("severity":%q,"state":%q,"port":{"port":%d,"protocol":"TCP","service":"www"},"output":"seen\ttab",)"
      R"("first_found":"2026-01-01T00:00:00Z"})",
      asset, asset, ipv4, asset, plugin, plugin, cves, severity, state, port);
}

inline std::string List(const std::vector<std::string>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]";
}

}  // namespace tavrin::connectors::integrations::tenable::vm::testsupport
