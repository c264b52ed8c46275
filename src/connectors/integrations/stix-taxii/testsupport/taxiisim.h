// A loopback TAXII 2.1 server written from the standard, over HTTPS: the
// bearer-token check, one discovery resource, API roots with collections and
// the objects of one collection in pages; the capability's answers with the
// form's defaults, and pages of indicators of mixed types.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/integrations/stix-taxii/models.h"
#include "connectors/integrations/stix-taxii/taxii.h"
#include "connectors/runs/testsupport/recorder.h"
#include "lib/util/gofmt.h"
#include "testing/httpserver.h"

namespace tavrin::connectors::integrations::stix_taxii::testsupport {

using testing::HttpRequest;
using testing::HttpResponse;

constexpr const char* kToken = "tok-77c1-secret";
constexpr std::string_view kHeader =
    "#fields\tindicator\tindicator_type\tmeta.category\tmeta.confidence\tmeta.desc\tmeta.do_notice\tmeta.kill_chain\t"
    "meta.source\tmeta.verdict\n";

// The capability's answers with the form's defaults and the changes given
// (raw JSON members, later ones win).
inline std::string Answers(const std::string& extra = "") {
  std::string out = R"({"collectionName":"Indicators Feed","sinceInDays":30,"contextTimeoutMinutes":10,)"
                    R"("intelFields":["meta.desc","meta.do_notice","meta.confidence","meta.verdict","meta.category","meta.kill_chain"])";
  for (const auto& t : kIndicatorTypes) {
    const bool sha = t.Name == "hash_sha1" || t.Name == "hash_sha256";
    out += util::Sprintf(R"(,"%s":%s,"%s_confidence":%d,"%s_do_notice":false,"%s_do_notice_confidence":90)", t.Name,
                         sha ? "false" : "true", t.Name, sha ? 100 : 80, t.Name, t.Name);
  }
  return out + extra + "}";
}

// A TAXII 2.1 server: one discovery resource, API roots with collections,
// and the objects of one collection in pages.
class TaxiiSim {
 public:
  explicit TaxiiSim(const testing::HttpServerTls& tls) : server_([this](const HttpRequest& r) { return Serve(r); }, tls) {}

  std::string url() const { return server_.url(); }
  std::vector<HttpRequest> requests() const { return server_.requests(); }

  // What the server answers; set before a run.
  std::string api_roots = R"(["/api1/"])";  // JSON, or "" for no member
  std::string collections = R"([{"id":"c-1","title":"Indicators Feed","can_read":true}])";
  std::vector<std::string> pages;  // "objects" lists, JSON
  bool next_as_number = false;
  bool more_without_next = false;
  // Changed while the server runs (between runs of a program test).
  std::atomic<int> objects_status{200};
  std::string objects_body;  // replaces the envelope when set
  std::optional<std::chrono::milliseconds> objects_delay;
  bool require_token = true;
  int throttle = 0;  // objects requests answered 429 first

 private:
  static HttpResponse Taxii(int status, std::string body) {
    return {.status = status, .headers = {{"Content-Type", std::string(kTaxiiMediaType)}}, .body = std::move(body)};
  }
  static HttpResponse Error(int status, std::string_view title) {
    return Taxii(status, util::Sprintf(R"({"title":%q,"http_status":"%d"})", title, status));
  }

  HttpResponse Serve(const HttpRequest& r) {
    if (r.Header("Accept") != kTaxiiMediaType) return Error(406, "Not Acceptable");
    if (require_token && r.Header("Authorization") != std::string("Bearer ") + kToken) return Error(401, "Unauthorized");
    const std::string path = runs::testsupport::Path(r.target);
    if (path == "/taxii2/")
      return Taxii(200, api_roots.empty() ? R"({"title":"sim"})" : R"({"title":"sim","api_roots":)" + api_roots + "}");
    if (path.ends_with("/collections/")) return Taxii(200, R"({"collections":)" + collections + "}");
    if (path.ends_with("/collections/c-1/objects/")) {
      HttpResponse resp = Objects(r);
      resp.delay = objects_delay;
      return resp;
    }
    return Error(404, "Not Found");
  }

  HttpResponse Objects(const HttpRequest& r) {
    if (objects_status != 200) return Error(objects_status, "refused");
    if (throttle > 0) {
      --throttle;
      HttpResponse slow_down = Error(429, "Too Many Requests");
      slow_down.headers.push_back({"Retry-After", "0"});
      return slow_down;
    }
    if (!objects_body.empty()) return Taxii(200, objects_body);
    std::string next;
    const std::string query = runs::testsupport::Query(r.target);
    if (auto at = query.find("next="); at != std::string::npos) next = query.substr(at + 5, query.find('&', at) - at - 5);
    size_t page = 0;
    if (!next.empty()) page = static_cast<size_t>(std::stoul(next_as_number ? next : next.substr(1))) / 500;
    if (page >= pages.size()) return Taxii(200, R"({"more":false})");
    const bool more = page + 1 < pages.size();
    std::string envelope = R"({"objects":)" + pages[page] + (more ? R"(,"more":true)" : R"(,"more":false)");
    if (more && !more_without_next)
      envelope += next_as_number ? util::Sprintf(R"(,"next":%d)", (page + 1) * 500)
                                 : util::Sprintf(R"(,"next":"p%d")", (page + 1) * 500);
    return Taxii(200, envelope + "}");
  }

  testing::HttpServer server_;
};

// A page of `n` indicators of mixed types, numbered from `first`.
inline std::string Page(int first, int n) {
  std::string out = "[";
  for (int i = first; i < first + n; ++i) {
    std::string pattern;
    switch (i % 4) {
      case 0: pattern = util::Sprintf("[ipv4-addr:value = '10.0.%d.%d']", i / 256, i % 256); break;
      case 1: pattern = util::Sprintf("[domain-name:value = 'h%d.example']", i); break;
      case 2: pattern = util::Sprintf("[url:value = 'http://h%d.example/x']", i); break;
      default: pattern = util::Sprintf("[file:hashes.MD5 = '%032x']", i); break;
    }
    out += util::Sprintf(R"(%s{"type":"indicator","spec_version":"2.1","id":"indicator--%d","pattern":%q,)"
                         R"("pattern_type":"stix","confidence":85,"description":"sim %d"})",
                         i == first ? "" : ",", i, pattern, i);
  }
  return out + "]";
}

}  // namespace tavrin::connectors::integrations::stix_taxii::testsupport
