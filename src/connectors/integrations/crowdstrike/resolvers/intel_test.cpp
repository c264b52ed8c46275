// The CrowdStrike intel runs end to end: the fetch method with its time
// limit, the run on the runner, the local stores in the persistent folder
// and the intel file, against a loopback HTTPS peer that speaks the vendor's
// intel API (client-credentials token, indicators paged by marker).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "connectors/integrations/crowdstrike/intel.h"
#include "connectors/integrations/crowdstrike/resolvers/resolvers.h"
#include "connectors/integrations/sql.h"
#include "connectors/runs/runs.h"
#include "connectors/runs/testsupport/recorder.h"
#include "connectors/runs/testsupport/runplace.h"
#include "lib/sql/sqlite.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "testing/httpserver.h"
#include "testing/logcapture.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::connectors::integrations::crowdstrike::intel_test {
namespace {

namespace fs = std::filesystem;
using testing::HttpRequest;
using testing::HttpResponse;
using ui::models::AppConnectorInput;
using runs::testsupport::Obj;
using runs::testsupport::Path;
using runs::testsupport::Query;
using runs::testsupport::Recorder;

constexpr const char* kClientID = "intel-client";
// Serve expects this pair in the token request and Input puts it into the settings. The first test
// also searches the log for the secret, so its text should be one that cannot turn up there by
// chance.
constexpr const char* kSecret = "intel-s3cr3t";

// Unix seconds, the unit in which Serve sends published_date. With a window of 30 days, DaysAgo(1)
// lies inside and DaysAgo(40) outside.
int64_t DaysAgo(int days) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             (std::chrono::system_clock::now() - std::chrono::hours(24 * days)).time_since_epoch())
      .count();
}

// The defaults describe a live record published yesterday with high confidence, so a test names
// just the fields it is about.
struct Indicator {
  std::string id, value, type;
  int64_t published = DaysAgo(1);
  bool deleted = false;
  std::string marker;  // set by Add
  std::string confidence = "high";
};

// The vendor's intel API: indicators per type in marker order; a page is the
// next indicators after the filter's "_marker", up to the request's limit.
class IntelVendor {
 public:
  // Members are built in the order of their declaration, so cert_ has written its files before
  // server_ takes their paths. The handler captures this, which ties the server to this one
  // object.
  explicit IntelVendor(const fs::path& dir)
      : cert_(testing::MakeSelfSignedCert(dir)),
        server_([this](const HttpRequest& r) { return Serve(r); },
                testing::HttpServerTls{.cert_file = cert_.cert, .key_file = cert_.key}) {}

  std::string url() const { return server_.url(); }
  // The certificate is self-signed and therefore its own issuer, so the client can be given the
  // same file as its trust root.
  const fs::path& ca() const { return cert_.cert; }
  // Token requests are left out, so the tests can count and index pages without knowing how often
  // a token was fetched.
  std::vector<HttpRequest> Pages() const {
    std::vector<HttpRequest> out;
    for (auto& r : server_.requests())
      if (Path(r.target) == kIntelPath) out.push_back(r);
    return out;
  }
  // The filters of the page requests, decoded.
  std::vector<std::string> Filters() const {
    std::vector<std::string> out;
    for (auto& r : Pages()) {
      auto q = util::ParseQuery(Query(r.target));
      // A request without a filter still adds an empty entry, which keeps this list in step with
      // Pages().
      out.push_back(q && q->count("filter") ? (*q)["filter"][0] : "");
    }
    return out;
  }

  // Appended with the next marker of its type; an empty marker text given
  // stays empty (the vendor's last indicator without one).
  void Add(Indicator in, bool without_marker = false) {
    std::lock_guard g(mu);
    // One counter runs through all types: after 12,000 addresses the first domain gets
    // domain-00012001. The zero padding makes text order agree with number order, which the
    // comparison in Serve depends on; unpadded, "url-9" would sort after "url-10".
    in.marker = without_marker ? "" : util::Sprintf("%s-%08d", in.type, ++seq_);
    by_type[in.type].push_back(std::move(in));
  }

  // Guards by_type, reply and seq_ between the test and the server's threads. The gate is not
  // covered, so it has to be set before the first request is sent.
  std::mutex mu;
  std::map<std::string, std::vector<Indicator>> by_type;
  std::optional<HttpResponse> reply;  // in place of every page
  std::shared_future<void> gate;      // holds page requests until released

 private:
  // The text after open up to the next close, or empty if open does not occur. For example,
  // opening with +_marker:>' and closing with a quote takes url-00000003 out of
  // type:'url'+_marker:>'url-00000003'.
  static std::string Between(const std::string& s, const std::string& open, char close) {
    auto at = s.find(open);
    if (at == std::string::npos) return "";
    at += open.size();
    return s.substr(at, s.find(close, at) - at);
  }

  // Answers the token request first, then insists on the token it handed out, then serves a page.
  // Of the filter it applies just the type and the marker; age and confidence are ignored, so a
  // test can deliver records that the run itself has to drop.
  HttpResponse Serve(const HttpRequest& r) {
    if (r.method == "POST" && Path(r.target) == "/cs/oauth2/token") {
      if (r.Header("Authorization") != "Basic " + util::Base64Encode(std::string(kClientID) + ":" + kSecret))
        return {.status = 401, .body = R"({"error":"invalid_client"})"};
      return {.headers = {{"Content-Type", "application/json"}},
              .body = R"({"access_token":"intel-tok","token_type":"bearer","expires_in":1799})"};
    }
    if (r.Header("Authorization") != "Bearer intel-tok") return {.status = 401, .body = R"({"errors":[]})"};
    if (Path(r.target) != kIntelPath) return {.status = 404};
    // Waits before taking the lock. A request held here while owning mu would block every other
    // user of the lock until the gate opens.
    if (gate.valid()) gate.wait();
    std::lock_guard g(mu);
    // Stands in for pages alone; the token request was answered above, so a test that sets it sees
    // the run fail at the download and not at the login.
    if (reply) return *reply;
    auto q = util::ParseQuery(Query(r.target));
    const std::string filter = (*q)["filter"][0];
    const size_t limit = std::stoul((*q)["limit"][0]);
    // Without an age condition the type comes first in the filter and has no plus sign before it,
    // so both forms are tried.
    const std::string type = Between(filter, "+type:'", '\'').empty() ? Between(filter, "type:'", '\'')
                                                                       : Between(filter, "+type:'", '\'');
    const std::string after = Between(filter, "+_marker:>'", '\'');
    std::string resources;
    // The total is the size of the whole type, not what remains after the marker, so it stays the
    // same on a page that brings nothing new.
    size_t n = 0, total = by_type[type].size();
    for (const Indicator& in : by_type[type]) {
      // Strictly greater, so the indicator whose marker the client sends is not delivered again.
      // One with an empty marker is skipped too once a marker is given.
      if (!after.empty() && !(in.marker > after)) continue;
      if (n == limit) break;
      resources += util::Sprintf(
          R"(%s{"id":%q,"indicator":%q,"type":%q,"deleted":%s,"published_date":%d,"last_updated":%d,)"
          R"("malicious_confidence":%q,"reports":["R-1"],"kill_chains":["C2"],"malware_families":["Fam"],)"
          R"("labels":[{"name":"x","created_on":1}],"relations":[],"_marker":%q})",
          n ? "," : "", in.id, in.value, in.type, in.deleted ? "true" : "false", in.published, in.published,
          in.confidence, in.marker);
      ++n;
      // Nothing after an indicator without a marker is sent, which makes it the last of its page.
      if (in.marker.empty()) break;
    }
    return {.headers = {{"Content-Type", "application/json"}},
            .body = util::Sprintf(R"({"meta":{"query_time":0.1,"pagination":{"limit":%d,"total":%d},)"
                                  R"("trace_id":"t"},"errors":[],"resources":[%s]})",
                                  limit, total, resources)};
  }

  testing::CertKey cert_;
  int seq_ = 0;
  // Declared last and so destroyed first, while the lock and the lists used by its handler still
  // exist.
  testing::HttpServer server_;
};

// Gives each test its own folder, runner, vendor and resolver. A test adds indicators, starts a
// run through Run or RunFile, and then looks at the file, the stores and the requests the vendor
// received.
class CrowdStrikeIntel : public ::testing::Test, protected runs::testsupport::RunPlace {
 protected:
  CrowdStrikeIntel() : RunPlace("CrowdStrike"), vendor(dir.path()) {
    Prepare(resolver, vendor.ca(), persist());
    // Long enough that the ordinary tests never meet it; the time limit test lowers it to 400 ms.
    resolver.IntelLimit = std::chrono::seconds(120);
  }
  // Must happen here and not later: vendor and resolver are members of this class and are gone
  // before the base class with the runner is, so a run still active would use destroyed objects.
  ~CrowdStrikeIntel() override { runner.Shutdown(); }

  // Left for the run to make.
  fs::path persist() const { return dir.path() / "connectors" / "persist" / "CrowdStrike"; }
  // Both store names begin with the entity, so file sources of the same connector keep separate
  // stores in one folder.
  fs::path IntelDB(const std::string& entity = "42") const { return persist() / (entity + "-crowdstrike-intel.db"); }
  fs::path MarkersDB(const std::string& entity = "42") const {
    return persist() / (entity + "-crowdstrike-markers.db");
  }

  // ip_address, domain and url, each with confidence "high".
  static std::string Settings(const std::string& extra = "") {
    // The extra text goes in before the closing brace and so has to begin with a comma. The notice
    // flag is set for domains alone, which is why their rows show T and the others F.
    return R"({"publishedDays":30,"ip_address":true,"ip_address_confidence":"high","domain":true,)"
           R"("domain_confidence":"high","url":true,"url_confidence":"high","domain_do_notice":true,)"
           R"("intelFields":["meta.url","meta.do_notice","meta.confidence","meta.kill_chain","meta.reports"])" +
           extra + "}";
  }

  AppConnectorInput Input(const std::string& data, const std::string& entity = "42") const {
    AppConnectorInput in;
    in.EntityID = entity;
    in.Feature = ui::models::features::Intel;
    in.ConnectorID = "crowdstrike-v1";
    // The custom host is left empty, and requests reach the peer through baseURL. The base path
    // goes in front of the token URL, giving the /cs/oauth2/token that Serve expects.
    in.Connector = Obj(util::Sprintf(
        R"({"shouldOverrideHost":true,"hostOverride":"","basePathOverride":"/cs","baseURL":%q})", vendor.url()));
    in.Auth = Obj(util::Sprintf(R"({"type":"OAUTH2","clientID":%q,"clientSecret":%q,"tokenURL":"/oauth2/token"})",
                                kClientID, kSecret));
    in.Data = Obj(data);
    return in;
  }

  resolvers::FetchAnswer Fetch(const AppConnectorInput& in) {
    return resolver.CrowdstrikeFetchIntel(ui::models::Context::Background(), in);
  }

  // One run to its hand-over, waiting until it has left the runner.
  void Run(const AppConnectorInput& in, Recorder& to) {
    // The resolver keeps a plain pointer to the caller's recorder, so the recorder has to outlive
    // the run.
    resolver.Base.DataProcessor = &to;
    auto answer = Fetch(in);
    // Err is true when the fetch was accepted and carries an error otherwise. Acceptance says
    // nothing about the outcome of the run, which arrives later through the recorder.
    ASSERT_TRUE(answer.Err) << answer.Err.error().Message();
    ASSERT_TRUE(answer.Ack.Success);
    ASSERT_TRUE(to.WaitFor());
    // The hand-over comes before the run leaves the runner. Without this wait, a second run for
    // the same entity could be refused as still in progress, and the stores could still be in use
    // when a test opens them.
    ASSERT_TRUE(testing::Eventually([&] { return !runner.Running(runs::RunKey("crowdstrike-v1", in.EntityID)); }));
  }
  // A run that must hand over a file; its text.
  std::string RunFile(const AppConnectorInput& in) {
    Recorder r;
    Run(in, r);
    EXPECT_TRUE(r.errors.empty()) << r.Error();
    // A failed assertion inside Run returns from Run alone, so the output may be missing here. The
    // empty text then makes the caller's own checks fail without an index past the end.
    if (r.outputs.empty()) return "";
    // The recorder has already read the contents, so the file can go before the next run.
    fs::remove(r.outputs[0].Filepath);
    return r.contents[0];
  }

  int64_t Count(const std::string& query, const fs::path& db) {
    auto store = sql::OpenSQLite(db.string(), {});
    EXPECT_TRUE(store) << store.error().Message();
    // Starts at -1 so that a query which yields nothing is not taken for a count of zero.
    int64_t n = -1;
    EXPECT_TRUE((*store)->QueryRow(query).Scan(n));
    (*store)->Close();
    return n;
  }
  int64_t Stored() { return Count("SELECT COUNT(*) FROM indicators", IntelDB()); }

  IntelVendor vendor;
  resolvers::Resolver resolver;
};

// The final newline adds no empty element, so a file with a header and 25,000 rows gives 25,001
// lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST_F(CrowdStrikeIntel, FirstRunPagesIntoNewStoresAndASecondRunRebuildsTheSameFile) {
  // 25,000 indicators: 12,000 addresses (two pages), 8,000 domains, 5,000 URLs.
  for (int i = 0; i < 12000; ++i)
    vendor.Add({.id = util::Sprintf("ip-%d", i), .value = util::Sprintf("10.%d.%d.%d", i / 65536, i / 256 % 256, i % 256),
                .type = "ip_address"});
  for (int i = 0; i < 8000; ++i)
    vendor.Add({.id = util::Sprintf("d-%d", i), .value = util::Sprintf("host%d.evil.example", i), .type = "domain"});
  for (int i = 0; i < 5000; ++i)
    vendor.Add({.id = util::Sprintf("u-%d", i), .value = util::Sprintf("http://evil.example/p%d", i), .type = "url"});
  // The folder must not exist yet, so that the checks below prove the run made it, with its
  // permissions.
  ASSERT_FALSE(fs::exists(persist()));

  testing::LogCapture logs;
  Recorder first;
  Run(Input(Settings()), first);
  ASSERT_TRUE(first.errors.empty()) << first.Error();
  ASSERT_EQ(first.outputs.size(), 1u);
  EXPECT_EQ(first.outputs[0].CustomFilename, "");
  EXPECT_EQ(first.outputs[0].Feature.String(), "INTEL");
  EXPECT_EQ(first.outputs[0].EntityID, "42");
  EXPECT_TRUE(fs::path(first.outputs[0].Filepath).filename().string().starts_with("crowdstrike-intel-"));
  EXPECT_TRUE(fs::exists(IntelDB()));
  EXPECT_TRUE(fs::exists(MarkersDB()));
  // The mask leaves the nine permission bits; the folder must be open to its owner and closed to
  // group and others.
  EXPECT_EQ(fs::status(persist()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(Stored(), 25000);

  const auto lines = Lines(first.contents[0]);
  ASSERT_EQ(lines.size(), 25001u);
  EXPECT_EQ(lines[0],
            "#fields\tindicator\tindicator_type\tmeta.confidence\tmeta.do_notice\tmeta.kill_chain\tmeta.reports\t"
            "meta.source\tmeta.url");
  // Keyed by the text before the first tab, so rows can be checked without relying on their order.
  // Counting from 1 skips the header.
  std::map<std::string, std::string> by_value;
  for (size_t i = 1; i < lines.size(); ++i) by_value[lines[i].substr(0, lines[i].find('\t'))] = lines[i];
  // A column without a value is written as "-": Serve sends no URL with its records, so meta.url
  // is empty in each of these rows.
  EXPECT_EQ(by_value["10.0.0.7"], "10.0.0.7\tIntel::ADDR\thigh\tF\tC2\tR-1\tCrowdStrike\t-");
  EXPECT_EQ(by_value["host3.evil.example"], "host3.evil.example\tIntel::DOMAIN\thigh\tT\tC2\tR-1\tCrowdStrike\t-");
  EXPECT_EQ(by_value["evil.example/p9"], "evil.example/p9\tIntel::URL\thigh\tF\tC2\tR-1\tCrowdStrike\t-");

  // Two pages of addresses and one of each other type, each followed by an
  // empty one; every page after the first by the last marker.
  auto pages = vendor.Pages();
  // Addresses take three requests (10,000, then 2,000, then an empty page), domains and URLs two
  // each: 3 + 2 + 2 = 7. A short page does not end a type; an empty one does.
  ASSERT_EQ(pages.size(), 7u);
  // The date depends on when the run started, so it is taken from the first filter and then
  // expected unchanged in the others.
  const std::string age = vendor.Filters()[0].substr(0, vendor.Filters()[0].find('+'));
  EXPECT_TRUE(age.starts_with("published_date:>'")) << age;
  // Compares the raw query, so the escaping and the order of the parameters are checked too, which
  // the decoded filters below cannot show.
  EXPECT_EQ(Query(pages[0].target),
            "filter=" + util::QueryEscape(age + "+type:'ip_address'+malicious_confidence:'high'") +
                "&include_deleted=true&limit=10000&sort=last_updated%7Casc");
  auto filters = vendor.Filters();
  EXPECT_EQ(filters[1], age + "+type:'ip_address'+malicious_confidence:'high'+_marker:>'ip_address-00010000'");
  EXPECT_EQ(filters[2], age + "+type:'ip_address'+malicious_confidence:'high'+_marker:>'ip_address-00012000'");
  EXPECT_EQ(filters[3], age + "+type:'domain'+malicious_confidence:'high'");
  // The URL markers end at 25000 and not 5000, because the counter in Add runs on across the
  // types.
  EXPECT_EQ(filters[6], age + "+type:'url'+malicious_confidence:'high'+_marker:>'url-00025000'");
  EXPECT_EQ(logs.Matching("Processor finished, processed 25000 indicators").size(), 1u);

  // Nothing new: one request per type, the file rebuilt byte for byte.
  Recorder second;
  Run(Input(Settings()), second);
  ASSERT_EQ(second.outputs.size(), 1u) << second.Error();
  EXPECT_EQ(second.contents[0], first.contents[0]);
  EXPECT_EQ(second.outputs[0].Sha256, first.outputs[0].Sha256);
  // Seven pages from the first run and one for each of the three types now. Each starts from the
  // stored marker, gets nothing and stops.
  ASSERT_EQ(vendor.Pages().size(), 10u);
  filters = vendor.Filters();
  EXPECT_TRUE(filters[7].ends_with("+_marker:>'ip_address-00012000'")) << filters[7];
  EXPECT_TRUE(filters[8].ends_with("+_marker:>'domain-00020000'")) << filters[8];
  EXPECT_TRUE(filters[9].ends_with("+_marker:>'url-00025000'")) << filters[9];
  EXPECT_EQ(logs.Matching("No new indicators to download for url (Total: 5000)").size(), 1u);
  // Neither the secret nor the token reaches a log line.
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find("intel-tok"), std::string::npos) << line;
  }
}

TEST_F(CrowdStrikeIntel, StoresFollowTheSettingsAndTheVendorsChanges) {
  vendor.Add({.id = "1", .value = "192.0.2.1", .type = "ip_address"});
  vendor.Add({.id = "2", .value = "a.example", .type = "domain"});
  // Outside the window of 30 days. The vendor sends it all the same, so it is the run that has to
  // drop it.
  vendor.Add({.id = "3", .value = "old.example", .type = "domain", .published = DaysAgo(40)});
  vendor.Add({.id = "4", .value = "http://u.example/x", .type = "url"});
  std::string file = RunFile(Input(Settings()));
  // The aged domain was pruned at the end of the run.
  EXPECT_EQ(Stored(), 3);
  EXPECT_EQ(file.find("old.example"), std::string::npos);
  EXPECT_NE(file.find("a.example"), std::string::npos);

  // The vendor reports a.example deleted (same id, a later marker).
  vendor.Add({.id = "2", .value = "a.example", .type = "domain", .deleted = true});
  file = RunFile(Input(Settings()));
  // The deletion arrives as a new record with a later marker, so a run that continues from its
  // marker still sees it and removes the stored row with the same id.
  EXPECT_EQ(file.find("a.example"), std::string::npos) << file;
  EXPECT_EQ(Stored(), 2);

  // Excluding domain purges its rows and marker before anything is fetched;
  // only notice flags and columns changed, so nothing else is reset.
  testing::LogCapture logs;
  const size_t before = vendor.Pages().size();
  // Added so that a request for domains would bring something back; its absence shows that the
  // type is no longer fetched.
  vendor.Add({.id = "5", .value = "b.example", .type = "domain"});
  // Domain is no longer included, but its confidence is still sent as before. Leaving it out or
  // changing it could count as a changed filter and hide what is tested here.
  file = RunFile(Input(R"({"publishedDays":30,"ip_address":true,"ip_address_confidence":"high",)"
                       R"("url":true,"url_confidence":"high","domain_confidence":"high"})"));
  // One request each for addresses and URLs, which continue from their markers.
  EXPECT_EQ(vendor.Pages().size(), before + 2);
  EXPECT_EQ(logs.Matching("Deleting indicators and markers for disabled types: [domain]").size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM markers WHERE indicator_type = 'domain'", MarkersDB()), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM indicators WHERE other_type = 'domain'", IntelDB()), 0);
  EXPECT_EQ(Stored(), 2);
  // No optional column chosen: the required ones alone.
  EXPECT_TRUE(file.starts_with("#fields\tindicator\tindicator_type\tmeta.source\n")) << file;
  EXPECT_NE(file.find("192.0.2.1\tIntel::ADDR\tCrowdStrike\n"), std::string::npos) << file;

  // A changed confidence: markers reset and the indicator store replaced, so
  // the whole window is fetched again from the start.
  const size_t before_reset = vendor.Pages().size();
  file = RunFile(Input(R"({"publishedDays":30,"ip_address":true,"ip_address_confidence":"medium",)"
                       R"("url":true,"url_confidence":"high","domain_confidence":"high"})"));
  auto filters = vendor.Filters();
  ASSERT_GT(filters.size(), before_reset);
  // The index is the number of pages before this run, so this is its first request. A marker in it
  // would mean that the old position had survived the reset.
  EXPECT_EQ(filters[before_reset].find("_marker"), std::string::npos) << filters[before_reset];
  EXPECT_NE(filters[before_reset].find("malicious_confidence:'medium'"), std::string::npos);
  // The vendor ignores the confidence condition, so the address returns although its record says
  // "high". The count shows that the replaced store holds no rows from before.
  EXPECT_EQ(Stored(), 2);  // 192.0.2.1 and the URL again, nothing older
}

TEST_F(CrowdStrikeIntel, URLFormsAndTheSameTextUnderTwoTypes) {
  vendor.Add({.id = "1", .value = "https://secure.example/login", .type = "url"});
  vendor.Add({.id = "2", .value = "http://x/p", .type = "url"});
  vendor.Add({.id = "3", .value = "evil.example:8080/x", .type = "url"});
  vendor.Add({.id = "4", .value = "shared.example", .type = "domain"});
  vendor.Add({.id = "5", .value = "shared.example", .type = "username"});
  vendor.Add({.id = "6", .value = "dropper.exe", .type = "filename"});
  // Left without its closing brace, so that each run can add its own ending.
  const std::string settings =
      R"({"publishedDays":30,"url":true,"domain":true,"username":true,"filename":true,"intelFields":[])";
  std::string off = RunFile(Input(settings + "}"));
  // The newline is part of the search, so a row with further columns does not match. The start is
  // not anchored.
  auto has = [](const std::string& file, const std::string& line) { return file.find(line + "\n") != std::string::npos; };
  EXPECT_TRUE(off.starts_with("#fields\tindicator\tindicator_type\tmeta.source\n")) << off;
  // While the https switch is off, such a URL is missing from the file.
  EXPECT_FALSE(has(off, "secure.example/login\tIntel::URL\tCrowdStrike")) << off;
  EXPECT_TRUE(has(off, "x/p\tIntel::URL\tCrowdStrike")) << off;
  EXPECT_TRUE(has(off, "evil.example/x\tIntel::URL\tCrowdStrike")) << off;
  EXPECT_TRUE(has(off, "dropper.exe\tIntel::FILE_NAME\tCrowdStrike")) << off;
  // One row per text and source: the type stored last wins.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM indicators WHERE indicator = 'shared.example'", IntelDB()), 1);
  EXPECT_TRUE(has(off, "shared.example\tIntel::USER_NAME\tCrowdStrike")) << off;

  std::string on = RunFile(Input(settings + R"(,"https":true})"));
  EXPECT_TRUE(has(on, "secure.example/login\tIntel::URL\tCrowdStrike")) << on;
  EXPECT_TRUE(has(on, "x/p\tIntel::URL\tCrowdStrike")) << on;
}

TEST_F(CrowdStrikeIntel, AnEmptyMarkerEndsTheTypeAndIsNotStored) {
  vendor.Add({.id = "1", .value = "192.0.2.1", .type = "ip_address"});
  // Sits between two ordinary records, so the test can tell an early end of the page from the end
  // of the data.
  vendor.Add({.id = "2", .value = "192.0.2.2", .type = "ip_address"}, /*without_marker=*/true);
  vendor.Add({.id = "3", .value = "192.0.2.3", .type = "ip_address"});
  std::string file = RunFile(Input(R"({"ip_address":true})"));
  // One request: the page ends at the indicator without a marker.
  EXPECT_EQ(vendor.Pages().size(), 1u);
  // Records 1 and 2. Record 3 lies behind the one without a marker and is never sent.
  EXPECT_EQ(Stored(), 2);
  // The page's position is the marker of its last record. That one is empty, and the marker of
  // record 1 is not used in its place.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM markers", MarkersDB()), 0);
  // No publishedDays answer: no age condition, and every stored indicator
  // is written.
  EXPECT_EQ(vendor.Filters()[0], "type:'ip_address'");
  EXPECT_NE(file.find("192.0.2.2\t"), std::string::npos) << file;
}

TEST_F(CrowdStrikeIntel, ARunCutBetweenAPageAndItsBatchesLosesNothing) {
  // All 1,505 records fit into one page, which is stored in batches of 1,000. Record d1200
  // therefore falls into the second batch, and the deletions come after it.
  for (int i = 0; i < 1500; ++i)
    vendor.Add({.id = util::Sprintf("i-%d", i), .value = util::Sprintf("d%d.example", i), .type = "domain"});
  for (int i = 0; i < 5; ++i)
    vendor.Add({.id = util::Sprintf("i-%d", i), .value = util::Sprintf("d%d.example", i), .type = "domain",
                .deleted = true});
  // The store refuses one indicator of the page's second batch.
  {
    // Makes the store before the run so that the trigger can be placed in it. This works because
    // the run keeps an existing store that has no markers yet.
    auto store = OpenIntelDB(IntelDB().string());
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_TRUE((*store)->IntelDB().ExecRC(
        "CREATE TRIGGER cut BEFORE INSERT ON indicators WHEN NEW.indicator = 'd1200.example' "
        "BEGIN SELECT RAISE(ABORT, 'disk went away'); END"));
  }
  Recorder cut;
  Run(Input(R"({"domain":true})"), cut);
  ASSERT_EQ(cut.errors.size(), 1u);
  EXPECT_NE(cut.Error().find("adding indicators to database: "), std::string::npos) << cut.Error();
  EXPECT_NE(cut.Error().find("disk went away"), std::string::npos) << cut.Error();
  EXPECT_EQ(TmpFiles(), 0u);
  // The first batch is stored, but not the page's marker.
  EXPECT_EQ(Stored(), 1000);
  // The marker is written once the whole page is stored. Had it been saved earlier, the next run
  // would start after the page and the missing 500 domains would never arrive.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM markers WHERE deleted_at IS NULL", MarkersDB()), 0);

  {
    auto store = OpenIntelDB(IntelDB().string());
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_TRUE((*store)->IntelDB().ExecRC("DROP TRIGGER cut"));
  }
  std::string file = RunFile(Input(R"({"domain":true})"));
  // Every indicator is back, and the deleted ones are gone.
  EXPECT_EQ(Stored(), 1495);
  EXPECT_EQ(Lines(file).size(), 1496u);
  EXPECT_EQ(file.find("d3.example\t"), std::string::npos);
  EXPECT_NE(file.find("d1200.example\t"), std::string::npos);
}

TEST_F(CrowdStrikeIntel, FailuresHandOverNoFile) {
  struct Case {
    std::string name;
    HttpResponse reply;
    std::string data;
    std::string error;
  };
  // Far longer than the error may become, so the size check below proves that the vendor's text is
  // cut.
  const std::string long_body = R"({"errors":[{"code":403,"message":")" + std::string(10000, 'x') + "\"}]}";
  for (const Case& c : std::vector<Case>{
           {"refused page", {.status = 403, .body = long_body}, R"({"url":true})",
            "downloading indicators: 403 Forbidden - {\"errors\""},
           {"no resources", {.status = 200, .body = R"({"meta":{},"resources":null})"}, R"({"url":true})",
            "nil IOCResources in CrowdStrike API response"},
           {"not a page", {.status = 200, .body = "<html>"}, R"({"url":true})", "unable to unmarshal intel: "},
           {"no type included", {.status = 200, .body = "{}"}, R"({"publishedDays":30})",
            "no filters generated from configuration"},
       }) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    {
      // The server's threads read the reply under the same lock.
      std::lock_guard g(vendor.mu);
      vendor.reply = c.reply;
    }
    Recorder r;
    // Each case gets its own entity and with it new stores, so no case starts from what an earlier
    // one left behind.
    Run(Input(c.data, "case-" + c.name), r);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(r.outputs.empty());
    // Compared by its start, since the rest of the text comes from the vendor's answer or the JSON
    // parser.
    EXPECT_TRUE(r.Error().starts_with(c.error)) << r.Error();
    EXPECT_LE(r.Error().size(), 4096u + 64u);
    EXPECT_EQ(r.errors[0].Feature.String(), "INTEL");
    EXPECT_EQ(logs.Matching("error encountered during CrowdStrike GetIntel: ").size(), 1u);
    EXPECT_EQ(TmpFiles(), 0u);
  }
}

TEST_F(CrowdStrikeIntel, NoIndicatorInTheWindowGivesAHeaderOnlyFile) {
  // Older than the window, yet sent by the vendor, so the run does receive a record and must end
  // with none.
  vendor.Add({.id = "1", .value = "192.0.2.1", .type = "ip_address", .published = DaysAgo(45)});
  std::string file = RunFile(Input(R"({"publishedDays":30,"ip_address":true,"intelFields":["meta.url"]})"));
  // Having no rows is a success and still gives a file. The columns are in the order of their
  // names, with the chosen meta.url after the required meta.source.
  EXPECT_EQ(file, "#fields\tindicator\tindicator_type\tmeta.source\tmeta.url\n");
}

TEST_F(CrowdStrikeIntel, TimeLimitMidRunAndOverlappingRuns) {
  testing::LogCapture logs;
  std::promise<void> release;
  // Holds the page request on the server, so the first run is surely still active when its limit
  // passes. If the test ends early, destroying the promise also ends the wait.
  vendor.gate = release.get_future().share();
  vendor.Add({.id = "1", .value = "192.0.2.1", .type = "ip_address"});
  resolver.IntelLimit = std::chrono::milliseconds(400);
  // The fetch answers at once while the run waits at the gate, so the second one below meets a run
  // in progress.
  ASSERT_TRUE(Fetch(Input(R"({"ip_address":true})")).Err);
  // A second run of the same file source would replace the stores the first
  // one is using: it is refused.
  auto second = Fetch(Input(R"({"ip_address":true,"ip_address_confidence":"low"})"));
  // A refusal is no acknowledged failure alone: Err is false as well, and the reason for the user
  // stands in the acknowledgement's message.
  EXPECT_FALSE(second.Err);
  EXPECT_FALSE(second.Ack.Success);
  EXPECT_EQ(second.Ack.Feature.String(), "INTEL");
  EXPECT_EQ(second.Ack.Message.value_or(""), "a run for this file source is already in progress");
  // Waits for the deadline error while the page is still held, which shows that the limit
  // interrupts a waiting request. The gate opens afterwards so that the server's handler can
  // finish.
  ASSERT_TRUE(rec.WaitFor());
  release.set_value();
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_TRUE(rec.errors[0].Error->Is(ui::models::ErrDeadlineExceeded)) << rec.Error();
  EXPECT_EQ(logs.Matching("context closed deadline exceeded for CrowdStrike GetIntel").size(), 1u);
  EXPECT_EQ(TmpFiles(), 0u);
}

TEST_F(CrowdStrikeIntel, TimeLimitFollowsTheStores) {
  IntelData d;
  d.IndicatorTypeURL = true;
  d.Run.PersistPath = persist().string();
  d.Run.EntityID = "42";
  struct Limits {
    int64_t initial, incremental;
    int first, later;
  };
  // Settings outside their range fall back to the defaults: 0 or 121 gives 90 for a first run, 51
  // or 0 gives 10 for a later one. The middle pairs are the bounds themselves and are kept.
  for (const Limits& l : std::vector<Limits>{{0, 51, 90, 10}, {1, 1, 1, 1}, {120, 50, 120, 50}, {121, 0, 90, 10}}) {
    SCOPED_TRACE(util::Sprintf("%d/%d", l.initial, l.incremental));
    d.ContextTimeoutForInitialSync = l.initial;
    d.ContextTimeoutForIncrementalSync = l.incremental;
    fs::remove_all(persist());
    EXPECT_EQ(IntelTimeLimit(d).count(), l.first);  // no store
    fs::create_directories(persist());
    { std::ofstream(IntelDB().string()) << ""; }
    // An empty file is enough: the presence of the store makes this a later run, even with no
    // saved settings to compare.
    EXPECT_EQ(IntelTimeLimit(d).count(), l.later);  // a store without markers
    {
      auto m = OpenMarkersDB(MarkersDB().string());
      ASSERT_TRUE(m);
      // Saves the fingerprint of the current settings, as the base for the two comparisons that
      // follow.
      ASSERT_TRUE((*m)->SetConfigHash(HashIntelConfig(d)));
    }
    EXPECT_EQ(IntelTimeLimit(d).count(), l.later);  // the same settings
    IntelData changed = d;
    changed.IndicatorTypeURLConfidence = "low";
    // The fingerprint no longer matches, so the whole window will be fetched again, and that needs
    // the longer limit although both stores exist.
    EXPECT_EQ(IntelTimeLimit(changed).count(), l.first);  // a full resynchronisation
  }
}

TEST_F(CrowdStrikeIntel, SynchronousRefusalsStartNoRun) {
  struct Case {
    std::string name, data, entity, expect;
  };
  // One case for each check made before a run starts: decoding, the vocabulary of the filters, the
  // confidence levels, and the entity, which becomes part of the store file names.
  for (const Case& c : std::vector<Case>{
           {"undecodable", R"({"publishedDays":"x"})", "42", "extracting crowdstrike.IntelData data: "},
           {"threat type outside the vocabulary", R"({"url":true,"threat_types":["Banking'+type:'x"]})", "42",
            "threat_types"},
           {"unknown confidence", R"({"url":true,"url_confidence":"certain"})", "42", "url_confidence"},
           {"entity that is no file name", R"({"url":true})", "../../etc", "cannot name the intel stores"},
       }) {
    SCOPED_TRACE(c.name);
    auto answer = Fetch(Input(c.data, c.entity));
    ASSERT_FALSE(answer.Err);
    EXPECT_NE(answer.Err.error().Message().find(c.expect), std::string::npos) << answer.Err.error().Message();
    EXPECT_FALSE(answer.Ack.Success);
    EXPECT_EQ(answer.Ack.Feature.String(), "INTEL");
  }
  // Stops the runner first, so that a run started by mistake cannot still be on its way when the
  // recorder, the vendor and the folder are checked. The fixture's destructor calls it once more.
  runner.Shutdown();
  EXPECT_TRUE(rec.outputs.empty());
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_TRUE(vendor.Pages().empty());
  // Even the folder is missing, so the refusal comes before the stores are touched.
  EXPECT_FALSE(fs::exists(persist()));
}

// Needs no vendor or runner, so it stands outside the fixture. The key is plain text, and a
// renamed method would still compile with the old one.
TEST(CrowdStrikeIntelEntry, TheRegistryFindsTheIntelFetch) {
  auto e = resolvers::Entry();
  EXPECT_EQ(e.FetchMethods.count("CrowdstrikeFetchIntel"), 1u);
}

}  // namespace
}  // namespace tavrin::connectors::integrations::crowdstrike::intel_test
