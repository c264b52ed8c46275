// The routes that describe the server: "/info" (tethering URL per request,
// the listener's certificate), "/diagnostic" (the archive read back with
// libarchive) and the aggregate metrics on a real time-series engine.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "metrics/gatherer.h"
#include "metrics/store.h"
#include "sensorapi/app/testsupport/apiserver.h"
#include "testing/tlsfiles.h"

namespace tavrin::sensorapi::app {
namespace {

using testsupport::APIServer;
using testsupport::ErrorBody;

// A reply that does not decode is recorded as a failure with its text, but the caller goes on with
// whatever `o` holds. ASSERT_TRUE is not possible here, because it returns without a value.
vxjson::JSONObject Object(const std::string& text) {
  vxjson::JSONObject o;
  EXPECT_TRUE(vxjson::Decode(text, o)) << text;
  return o;
}

TEST(Info, TetheringURLTakesTheRequestsHost) {
  struct Case {
    std::string configured;
    bool single;
    std::string host;  // the request's Host header
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://:8443/tavrin/v1/internal/softsensor/websocket", false, "h.example:443",
       "https://h.example:8443/tavrin/v1/internal/softsensor/websocket"},
      {"https://127.0.0.1:8443/ws", false, "other.example", "https://other.example:8443/ws"},
      {"https://sensors.example.com:8443/ws", false, "h.example", "https://sensors.example.com:8443/ws"},
      {"https://:8443/ws", true, "h.example", "https://:8443/ws"},
  };
  for (const auto& c : cases) {
    // Each case needs a server of its own, since the URL and the mode are set in the callback
    // given to its constructor.
    APIServer s([&](Services& sv) {
      sv.Config->SoftSensorTetheringURL = c.configured;
      sv.SingleSensorMode = c.single;
    });
    webctx::Headers h;
    h.Set("Host", c.host);
    auto r = s.Do("GET", "/info", s.Mint({}), "", h);
    ASSERT_EQ(r.status, 200) << r.body;
    auto o = Object(r.body);
    EXPECT_EQ(o.AsString("tethering-url"), c.want) << c.configured;
    EXPECT_FALSE(o.Contains("certificate")) << "no listener certificate was given";
    EXPECT_EQ(o.AsString("vantrel-cloud-env"), "prod");
  }
}

// Eight threads share one server and one token and differ only in the Host header, so a host held
// in state common to the requests would show up in another thread's URL.
TEST(Info, ConcurrentRequestsKeepTheirOwnHost) {
  APIServer s([](Services& sv) { sv.Config->SoftSensorTetheringURL = "https://:8443/ws"; });
  const std::string token = s.Mint({});
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes only its own element and the vector never grows,
  // so no lock is needed. The elements are read after the joins.
  std::vector<std::string> got(8);
  // The index is captured by value, because the loop changes `i` while the threads started earlier
  // still run.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      webctx::Headers h;
      h.Set("Host", util::Sprintf("h%d.example", i));
      got[i] = Object(s.Do("GET", "/info", token, "", h).body).AsString("tethering-url");
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], util::Sprintf("https://h%d.example:8443/ws", i));
}

// The text a thread keeps of its last reply is answered only while what it
// was made from holds: the preview mode as it is at each request, each
// request's host, and each API object's own record.
TEST(Info, KeptReplyFollowsThePreviewModeTheHostAndTheServer) {
  APIServer s([](Services& sv) { sv.Config->SoftSensorTetheringURL = "https://:8443/ws"; });
  const std::string token = s.Mint({});
  struct Step {
    bool preview;
    std::string host;
  };
  // The second step repeats the first, so a kept text may answer it. Each later step changes just
  // one of mode and host, and the last returns to the first pair after others came between.
  const std::vector<Step> steps = {{false, "a.example"}, {false, "a.example"}, {true, "a.example"},
                                   {true, "b.example"},  {false, "b.example"}, {false, "a.example"}};
  for (const auto& step : steps) {
    // Set on the running server between two requests, so a mode read once at construction would
    // fail the third step.
    s.Sensors().PreviewMode = step.preview;
    webctx::Headers h;
    h.Set("Host", step.host);
    auto r = s.Do("GET", "/info", token, "", h);
    ASSERT_EQ(r.status, 200) << r.body;
    auto o = Object(r.body);
    EXPECT_EQ(o.AsBoolean("preview-mode"), step.preview) << step.host;
    EXPECT_EQ(o.AsString("tethering-url"), "https://" + step.host + ":8443/ws");
  }
  // Another server in the same process answers its own record.
  APIServer other([](Services& sv) {
    sv.Config->SoftSensorTetheringURL = "https://:8443/ws";
    sv.Info.VantrelCloudEnv = "staging";
  });
  // Both servers have the same URL setting and are asked for the same host, so a text kept by host
  // alone would answer with the wrong record. `s` is asked again after `other` to catch the mix-up
  // in both directions.
  webctx::Headers h;
  h.Set("Host", "a.example");
  EXPECT_EQ(Object(other.Do("GET", "/info", other.Mint({}), "", h).body).AsString("vantrel-cloud-env"), "staging");
  EXPECT_EQ(Object(s.Do("GET", "/info", token, "", h).body).AsString("vantrel-cloud-env"), "prod");
}

// The openssl program reads the same file as the route and gives the expected values, so the test
// holds no fixed certificate data.
TEST(Info, CertificateDetailsAsOpenSSLShowsThem) {
  TAVRIN_REQUIRE_PROGRAM("openssl");
  testing::TempDir dir;
  auto cert = testing::MakeSelfSignedCert(dir / "tls", "web");
  APIServer s([&](Services& sv) { sv.Info.CertificatePath = cert.cert.string(); });
  auto o = Object(s.Do("GET", "/info", s.Mint({})).body);
  const auto* details = o.Get("certificate").object_if();
  ASSERT_NE(details, nullptr);
  const std::string pem = cert.cert.string();
  auto openssl = [&](const std::string& args) {
    std::string out = testing::Shell("openssl x509 -noout -nameopt RFC2253 " + args + " -in " + pem);
    // Takes what follows the first '=' and drops the final newline. "serial=0A\n" has 10
    // characters with '=' at 6, so 10 - 6 - 2 = 2 characters from 7 on give "0A". Later '=' signs,
    // as in "CN=web", stay in the result.
    return out.substr(out.find('=') + 1, out.size() - out.find('=') - 2);
  };
  EXPECT_EQ(details->AsString("subject"), openssl("-subject"));
  EXPECT_EQ(details->AsString("issuer"), openssl("-issuer"));
  // The serial as a decimal integer of any size.
  auto serial = details->ValueAsString("serial");
  // The serial is compared as text with its JSON type beside it: a serial may exceed 64 bits, and
  // reading it as a machine integer would lose digits.
  ASSERT_TRUE(serial);
  EXPECT_EQ(serial->second, vxjson::TypeNumber);
  std::string hex = openssl("-serial");
  // openssl prints the serial in hexadecimal, and Python's unbounded integers turn it into
  // decimal: "0A" gives "10". Cutting to the serial's length removes the newline that print adds.
  EXPECT_EQ(serial->first, testing::Shell("python3 -c 'print(int(\"" + hex + "\", 16))'").substr(0, serial->first.size()));
  auto not_after = util::ParseRFC3339(details->AsString("not_after"));
  ASSERT_TRUE(not_after);
  EXPECT_GT(*not_after, std::chrono::system_clock::now());

  // A file without a certificate leaves the field out; the route answers.
  auto empty = dir.Write("empty.pem", "not a certificate\n");
  APIServer without([&](Services& sv) { sv.Info.CertificatePath = empty.string(); });
  auto r = without.Do("GET", "/info", without.Mint({}));
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(Object(r.body).Contains("certificate"));
}

// The entry names of a gzip-compressed tar.
std::vector<std::string> Entries(const std::string& bytes) {
  std::vector<std::string> names;
  // A new libarchive handle recognises no format until it is enabled, so the gzip filter and the
  // tar format are both named before the open.
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK) << archive_error_string(a);
  // The entry belongs to the archive and is reused by the next header, so its path is copied into
  // `names` at once. The loop ends at the end of the archive and at an error alike: a damaged
  // archive yields just the names read before the damage. The order of the names is that of the
  // archive.
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) names.push_back(archive_entry_pathname(e));
  archive_read_free(a);
  return names;
}

TEST(Diagnostics, ArchiveWithTheNewestAuditFiles) {
  APIServer s;
  // The counts below rest on there being just the two audit files written here, so a live log
  // already present would spoil them.
  ASSERT_FALSE(std::filesystem::exists(s.Dir() / "audit" / "audit_log.json"));
  // Two audit files (nothing has written the live one yet) and a file of
  // another name.
  for (const char* name : {"audit_log-2026-01-01.json", "audit_log-2026-01-02.json"}) {
    auto p = s.Dir().Write(std::string("audit/") + name, "{}\n");
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  }
  s.Dir().Write("audit/notes.txt", "x");
  const std::string token = s.Mint({.actions = "get_diagnostics"});
  struct Case {
    std::string query;
    size_t audit_files;
  };
  // Three asked, two there: both; 300 is no 8-bit count, so the default 1.
  const std::vector<Case> cases = {{"?numAuditLogs=0", 0}, {"?numAuditLogs=3", 2}, {"?numAuditLogs=300", 1}, {"", 1}};
  for (const auto& c : cases) {
    auto r = s.Do("GET", "/diagnostic" + c.query, token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.Value("Content-Type"), "application/gzip");
    EXPECT_EQ(r.headers.Value("Content-Disposition"), "attachment; filename=\"diagnostics.tar.gz\"");
    auto names = Entries(r.body);
    // Stops the test on an empty list, for which front() is undefined and size() - 1 would wrap
    // around to a huge count.
    ASSERT_FALSE(names.empty()) << c.query;
    EXPECT_EQ(names.front(), "info.json");
    // One entry is info.json and the rest are audit files: asking for three gives three entries,
    // of which two are audit files.
    EXPECT_EQ(names.size() - 1, c.audit_files) << c.query;
    for (const auto& n : names) EXPECT_THAT(n, ::testing::Not(::testing::HasSubstr("notes"))) << c.query;
  }
  // The token is valid but carries another action, so the answer is 403.
  EXPECT_EQ(s.Do("GET", "/diagnostic", s.Mint({.actions = "get_metrics"})).status, 403);
}

// Runs the server on a real store in a temporary directory. The store reads the gatherer's
// registry, and the server holds plain pointers to both, so the members are declared in the order
// they depend on each other and are destroyed in reverse.
class AggregateMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_PROGRAM("influxd");
    // The points are written at a fixed date, so the retention must be long enough not to drop
    // them. 3650 days are 87600 hours, about 3.2e17 nanoseconds, which fits in 64 bits.
    cfg_.RawDataRetention = std::chrono::nanoseconds(std::chrono::hours(24 * 3650));
    cfg_.AggregateDataRetention = std::chrono::nanoseconds(std::chrono::hours(24 * 3650));
    ASSERT_TRUE(cfg_.Validate(dir_.path().string()));
    // Copied by value, so the push_back calls below cannot invalidate it. The two extra queries
    // are added after Validate, which therefore does not see the unclosed parenthesis that makes
    // the engine refuse "broken".
    domain::AggregateQuery plain = cfg_.AggregateQueries[0];
    plain.Name = "plain_max";
    plain.AggregateQueryCombineFunc = "";
    domain::AggregateQuery broken = plain;
    broken.Name = "broken";
    broken.AggregateQuerySelect = "top(gauge,";
    cfg_.AggregateQueries.push_back(plain);
    cfg_.AggregateQueries.push_back(broken);
    auto g = metrics::NewGatherer(nullptr, cfg_);
    ASSERT_TRUE(g) << g.error().Message();
    gatherer_ = std::move(*g);
    metrics::StoreDeps deps;
    deps.log = [](std::string_view, std::string_view) {};
    auto store = metrics::NewStore(gatherer_->Registry(), cfg_, deps);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
    server_ = std::make_unique<APIServer>([this](Services& sv) {
      sv.MetricsGatherer = gatherer_.get();
      sv.TSDB = store_.get();
    });
    token_ = server_->Mint({.actions = "get_metrics"});
  }
  // The server goes first because it points at the store. googletest calls TearDown even when an
  // ASSERT ended SetUp early, so the store may not exist yet.
  void TearDown() override {
    server_.reset();
    if (store_) (void)store_->Close();
  }
  web::ClientResponse Get(const std::string& path) { return server_->Do("GET", path, token_); }

  testing::TempDir dir_;
  domain::MetricsConfig cfg_;
  std::unique_ptr<metrics::Gatherer> gatherer_;
  std::unique_ptr<metrics::DiskStore> store_;
  std::unique_ptr<APIServer> server_;
  std::string token_;
};

TEST_F(AggregateMetrics, InputChecks) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // "from" is checked before "to", so with both malformed only "from" is reported. Equal bounds
  // are allowed. An unknown query answers null, a known one without points an empty list, and an
  // engine failure a general message without the engine's own error.
  const std::vector<Case> cases = {
      {"/metrics/aggregate/sensor_utilization_sensor_max", 400, ErrorBody("from needs to be a valid epoch integer")},
      {"/metrics/aggregate/sensor_utilization_sensor_max?from=x&to=y", 400,
       ErrorBody("from needs to be a valid epoch integer")},
      {"/metrics/aggregate/sensor_utilization_sensor_max?from=10", 400, ErrorBody("to needs to be a valid epoch integer")},
      {"/metrics/aggregate/sensor_utilization_sensor_max?from=10&to=9", 400, ErrorBody("to can't be smaller than from")},
      {"/metrics/aggregate/unknown?from=10&to=10", 200, "null\n"},
      {"/metrics/aggregate/plain_max?from=10&to=10", 200, "[]\n"},
      {"/metrics/aggregate/broken?from=10&to=20", 500,
       ErrorBody("An error occurred. Check the application logs for details.")},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  auto q = Get("/metrics/aggregate/queries");
  ASSERT_EQ(q.status, 200);
  vxjson::JSONArray list;
  ASSERT_TRUE(vxjson::Decode(q.body, list));
  // The two more are "plain_max" and "broken" from SetUp.
  EXPECT_EQ(list.size(), domain::DefaultAggregateQueries().size() + 2);
}

TEST_F(AggregateMetrics, CombinedSeriesAndPadding) {
  // Two sensors' peaks in the same hour of 9 March.
  const int64_t base = 1773014400;  // 2026-03-09T00:00:00Z
  std::string body;
  // The points fall at 01:01 and 01:02, so they add up only once both are put into the same hourly
  // bucket. The line protocol takes the time in nanoseconds, hence the factor.
  for (auto [uid, v, at] : {std::tuple{"a", 10, base + 3600 + 60}, std::tuple{"b", 5, base + 3600 + 120}})
    body += util::Sprintf("sensor_utilization_sensor_max,uid=%s gauge=%d %d\n", uid, v, at * 1000000000LL);
  ASSERT_TRUE(store_->Write("agg", "ret_agg", body));

  auto r = Get(util::Sprintf("/metrics/aggregate/sensor_utilization_sensor_max?from=%d&to=%d&interval=1h", base,
                             base + 3 * 3600));
  ASSERT_EQ(r.status, 200) << r.body;
  vxjson::JSONArray items;
  ASSERT_TRUE(vxjson::Decode(r.body, items)) << r.body;
  // The sum and one series for each of the two sensors.
  ASSERT_EQ(items.size(), 3u) << r.body;
  // The sum comes first, named after the route's name.
  const auto& sum = *items[0].object_if();
  EXPECT_EQ(sum.AsString("name"), "sensor_utilization_sensor_max");
  // 10 + 5. None of the hourly times from 1773014400 to 1773025200 contains "15", so only the sum
  // can match.
  EXPECT_THAT(vxjson::MustEncode(sum.Get("values")), ::testing::HasSubstr("15"));
  // Every item starts at "from" and ends at "to".
  for (const auto& item : items) {
    const auto* values = item.object_if()->Get("values").array_if();
    ASSERT_NE(values, nullptr);
    ASSERT_FALSE(values->empty());
    // Each value is a pair that begins with its time. The points lie in the second hour only, so
    // the entries at both ends of the range come from padding.
    EXPECT_EQ(vxjson::NumberAsInt64((*(*values)[0].array_if())[0]).value_or(0), base) << r.body;
    EXPECT_EQ(vxjson::NumberAsInt64((*(*values)[values->size() - 1].array_if())[0]).value_or(0), base + 3 * 3600)
        << r.body;
  }
  // An interval without a unit falls back to a day: one bucket per series.
  auto day = Get(util::Sprintf("/metrics/aggregate/sensor_utilization_sensor_max?from=%d&to=%d&interval=5", base,
                               base + 3 * 3600));
  EXPECT_EQ(day.status, 200);
}

}  // namespace
}  // namespace tavrin::sensorapi::app
