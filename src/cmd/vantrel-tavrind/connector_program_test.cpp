// The connector runtime in the running program: every linked connector
// describes itself at start; a file source stored with a Generic HTTP
// connector instance is fetched by the scheduler from a loopback HTTPS
// peer (reachable only because the site allows loopback destinations), and
// the downloaded file becomes the source's content, and a refetch asked
// over GraphQL fetches it again. (A failing describe
// stopping the start is a case of the start-up steps' fault table.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/vantrel-tavrind/startup.h"
#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/vxsync/pool.h"
#include "connectors/registry/registry.h"
#include "cmd/vantrel-tavrind/testsupport/sitestore.h"
#include "config/config.h"
#include "domain/files.h"
#include "lib/util/gofmt.h"
#include "sensordb/sensordb.h"
#include "testing/httpserver.h"
#include "testing/testing.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

const std::vector<std::string> kConnectorDebug = {"TAVRIN_LOG_LEVEL=DEBUG"};
constexpr const char* kConnectorList = "#fields\tip\tdesc\n10.0.0.1\tscanner\n10.0.0.2\tscanner\n";

vxjson::JSONValue ParsedConnectorJSON(const std::string& text) {
  auto v = vxjson::ParseWhole(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(vxjson::JSONValue());
}

// A site whose scheduler ticks every second, with or without loopback
// destinations for the connectors.
void ConfigureConnectors(Site& s, bool allow_loopback) {
  s.extra.Set("sensors", ParsedConnectorJSON(util::Sprintf(
                             R"({"connectors": {"interval": "1s", "allow-loopback-destinations": %v}})",
                             allow_loopback ? "true" : "false")));
  s.Write();
}

// Stores an INPUT file source fetched every `interval` ticks (and at the
// first) through a Generic HTTP instance that skips the peer's certificate
// check (its certificate is the test's own); answers the source's id.
int64_t StoreConnectorSource(const Site& s, const std::string& url, int64_t interval = 1) {
  auto db = OpenSiteStore(s);
  if (!db) return 0;
  // Offline, as the server would for this connector: no secret fields
  // (the instance authenticates with nothing).
  db->SetSensitiveFieldsFunc([](const std::string&) { return sensordb::SensitiveFields{}; });
  domain::TavrinConnector c;
  c.AppConnectorID = "GenericHTTP-v1";
  c.Name = "loopback list";
  c.TenantID = "shared";
  c.Config = ParsedConnectorJSON(R"({"client": {"sslSkipVerify": true, "maxRetries": 0}})");
  c.Auth = ParsedConnectorJSON(R"({"type": "NO_AUTH"})");
  c.CreatedBy = c.UpdatedBy = "tester";
  auto st = db->AddConnector(c);
  EXPECT_TRUE(st) << st.error().Message();
  domain::FileSource src;
  src.Alias = "loopback-list";
  src.Name = "loopback.dat";
  src.Type = "input";
  src.Enabled = true;
  src.ConnectorID = c.ID;
  src.Interval = interval;
  src.TenantID = "shared";
  src.CreatedBy = src.UpdatedBy = "tester";
  st = db->AddFileSource(src);
  EXPECT_TRUE(st) << st.error().Message();
  domain::FileSourceData data;
  data.FileSourceID = src.ID;
  data.Data = ParsedConnectorJSON(util::Sprintf(R"({"fileUrl": %q})", url));
  data.CreatedBy = data.UpdatedBy = "tester";
  st = db->AddFileSourceData(data);
  EXPECT_TRUE(st) << st.error().Message();
  db->Close();
  return src.ID;
}

// The first start makes the store; later ones find it.
void MakeConnectorStore(const Site& s) {
  Server first(s);
  ASSERT_TRUE(first.p.WaitForPort(s.port, 90s)) << first.p.Describe();
  ASSERT_EQ(first.Stop(), 0) << first.p.Describe();
}

TEST(Connectors, AStoredGenericHTTPSourceGetsItsContentFromALoopbackPeer) {
  Site s;
  ConfigureConnectors(s, true);
  testing::CertKey peer_cert = testing::MakeSelfSignedCert(s.dir / "peer", "peer", "127.0.0.1");
  testing::HttpServer peer(
      [](const testing::HttpRequest& r) {
        testing::HttpResponse out;
        if (r.target != "/list.tsv") out.status = 404;
        else out.body = kConnectorList;
        return out;
      },
      testing::HttpServerTls{peer_cert.cert, peer_cert.key, {}});
  ASSERT_NO_FATAL_FAILURE(MakeConnectorStore(s));
  const int64_t id = StoreConnectorSource(s, util::Sprintf("https://127.0.0.1:%d/list.tsv", peer.port()));
  ASSERT_NE(id, 0);

  Server srv(s, {}, kConnectorDebug);
  ASSERT_TRUE(srv.p.WaitForOutput("Successfully loaded connector: connectorGenericHTTP", 90s)) << srv.p.Describe();
  ASSERT_TRUE(srv.p.WaitForOutput(util::Sprintf("marking file source %d as COMPLETED", id), 90s)) << srv.p.Describe();
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();

  const auto messages = LogMessages(srv.p.Stderr());
  for (const char* key : {"connectorCrowdStrike", "connectorTenable", "connectorAxonius", "connectorUnifi",
                          "connectorGithub", "connectorGitlab", "connectorSentinelOne", "connectorMSDefender"})
    EXPECT_THAT(messages, Contains(util::Sprintf("Successfully loaded connector: %s", key))) << srv.p.Describe();
  const size_t linked = connectors::registry::Entries().size();
  EXPECT_THAT(messages, Contains(util::Sprintf("AppConnector system initialized successfully: %d/%d connectors loaded",
                                               linked, linked)));
  EXPECT_TRUE(std::filesystem::is_directory(s.data + "/connectors/tmp/GenericHTTP"));
  EXPECT_EQ(std::filesystem::status(s.data + "/connectors/persist/Tenable").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  auto db = OpenSiteStore(s);
  ASSERT_TRUE(db);
  auto stored = db->GetFileSource(id);
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_TRUE(stored->FileID) << srv.p.Describe();
  auto info = db->GetFileInfo(*stored->FileID);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->CreatedBy, "connector-input");
  const auto blob = std::filesystem::path(db->Config().FileContentPath) / info->Hash;
  EXPECT_EQ(testing::ReadFile(blob), kConnectorList);
  db->Close();
}

// The stored bytes of a source's current file, empty when it has none.
std::string StoredSourceBytes(const Site& s, int64_t id) {
  auto db = OpenSiteStore(s);
  if (!db) return "";
  std::string bytes;
  if (auto stored = db->GetFileSource(id); stored && stored->FileID)
    if (auto info = db->GetFileInfo(*stored->FileID))
      bytes = testing::ReadFile(std::filesystem::path(db->Config().FileContentPath) / info->Hash);
  db->Close();
  return bytes;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A refetch asked over GraphQL reaches the consumer on the running server:
// the source, due only at the scheduler's first tick, is fetched again and
// its file becomes the peer's new answer. A session that may only list
// sources is refused and fetches nothing.
TEST(Connectors, ARefetchOverGraphQLFetchesTheGenericHTTPSourceAgain) {
  Site s;
  ConfigureConnectors(s, true);
  MakeRoot(s, "Root-pass-1");
  testing::CertKey peer_cert = testing::MakeSelfSignedCert(s.dir / "peer", "peer", "127.0.0.1");
  testing::HttpServer peer([](const testing::HttpRequest&) { return testing::HttpResponse{.body = kConnectorList}; },
                           testing::HttpServerTls{peer_cert.cert, peer_cert.key, {}});
  ASSERT_NO_FATAL_FAILURE(MakeConnectorStore(s));
  // Due at the first tick only, so any later fetch is the refetch's.
  const int64_t id =
      StoreConnectorSource(s, util::Sprintf("https://127.0.0.1:%d/list.tsv", peer.port()), 1'000'000);
  ASSERT_NE(id, 0);

  Server srv(s, {}, kConnectorDebug);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  const std::string completed = util::Sprintf("marking file source %d as COMPLETED", id);
  ASSERT_TRUE(srv.p.WaitForOutput(completed, 90s)) << srv.p.Describe();
  ASSERT_EQ(StoredSourceBytes(s, id), kConnectorList);
  ASSERT_EQ(peer.requests().size(), 1u);

  const std::string second = "#fields\tip\tdesc\n10.0.0.3\tprinter\n";
  peer.SetHandler([&](const testing::HttpRequest&) { return testing::HttpResponse{.body = second}; });
  const std::string root = Login(s, "root", "Root-pass-1");
  const std::string reader = UserWith(s, root, "reader", "list_file_sources");
  const std::string editor =
      UserWith(s, root, "editor", "list_file_sources,edit_file_sources,edit_file_sources_shared");
  ASSERT_FALSE(reader.empty());
  ASSERT_FALSE(editor.empty());
  vxsync::IoPool io{2};
  io.Start();
  const std::string refetch =
      util::Sprintf(R"({"query":"{ fileSourceRefetch(id: %d) { id alias } }"})", id);

  auto refused = Graph(io, s, reader, refetch);
  EXPECT_THAT(refused.body, HasSubstr(R"("message":"not authorized")")) << refused.body;
  auto asked = Graph(io, s, editor, refetch);
  EXPECT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(asked.body, util::Sprintf(R"({"data":{"fileSourceRefetch":{"id":%d,"alias":"loopback-list"}}})", id))
      << asked.body;
  EXPECT_TRUE(testing::Eventually([&] { return Occurrences(srv.p.Stderr(), completed) >= 2; })) << srv.p.Describe();
  io.Stop();
  io.Join();
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();

  EXPECT_EQ(peer.requests().size(), 2u);
  EXPECT_EQ(StoredSourceBytes(s, id), second);
}

// Without the setting the destination guard refuses the loopback peer, and
// the refusal becomes the source's last error.
TEST(Connectors, LoopbackPeersAreRefusedUnlessTheSiteAllowsThem) {
  Site s;
  ConfigureConnectors(s, false);
  testing::CertKey peer_cert = testing::MakeSelfSignedCert(s.dir / "peer", "peer", "127.0.0.1");
  testing::HttpServer peer([](const testing::HttpRequest&) { return testing::HttpResponse{.body = kConnectorList}; },
                           testing::HttpServerTls{peer_cert.cert, peer_cert.key, {}});
  ASSERT_NO_FATAL_FAILURE(MakeConnectorStore(s));
  const int64_t id = StoreConnectorSource(s, util::Sprintf("https://127.0.0.1:%d/list.tsv", peer.port()));
  ASSERT_NE(id, 0);

  Server srv(s, {}, kConnectorDebug);
  ASSERT_TRUE(srv.p.WaitForOutput(util::Sprintf("upserting error file source %d", id), 90s)) << srv.p.Describe();
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_NE(srv.p.Stderr().find("destination address 127.0.0.1 is not allowed"), std::string::npos)
      << srv.p.Describe();
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
