/*
 * Runs the source manager against temporary files and local HTTP and HTTPS servers, and ZipToTarGz
 * directly on a spooled zip. Error texts are compared along with the outcome, so a change of
 * wording in the manager shows up here. The servers record their requests, which lets the tests
 * check what was sent and, for credentials, what was not. Fixture pairs a manager with an observed
 * log, while CrowdStrikeServer plays both steps of the token and rules exchange over TLS.
 */
#include "updater/sourcemanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/util/text.h"
#include "testing/archives.h"
#include "testing/httpserver.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::updater {
namespace {

using tavrin::testing::HttpRequest;
using tavrin::testing::HttpResponse;
using tavrin::testing::HttpServer;
using ::testing::HasSubstr;
using lg = logger::Level;

std::optional<suricata::URL> U(const std::string& s) { return suricata::URL::Parse(s).value(); }

// A failed read gives "?", which shows up as a mismatch in the caller's comparison.
std::string Text(const Content& c) { return c.body->ReadAll().value_or("?"); }

struct Fixture {
  tavrin::testing::TempDir dir;
  std::shared_ptr<logger::Observer> obs;
  std::shared_ptr<SourceManager> sm;
  // The observed logger comes first, so an extra LoggerSM would replace it.
  explicit Fixture(std::vector<SourceManagerOption> extra = {}) {
    auto [lgr, o] = logger::NewObserver();
    obs = o;
    std::vector<SourceManagerOption> opts = {LoggerSM(lgr)};
    for (auto& e : extra) opts.push_back(std::move(e));
    sm = NewSourceManager(std::move(opts)).value();
  }
};

TEST(SourceManager, RequestErrors) {
  Fixture f;
  auto none = f.sm->Retrieve(Context(), std::nullopt, {});
  EXPECT_EQ(none.error().Message(), "nil request");
  auto [ended, cancel] = context::WithCancel(Context());
  cancel();
  // The text has no "http client" prefix: the ended context is noticed before a connection is
  // tried.
  EXPECT_EQ(f.sm->Retrieve(ended, U("http://127.0.0.1:1/x"), {}).error().Message(), "context canceled");
  EXPECT_EQ(f.sm->Retrieve(Context(), U("ftp://host/x.rules"), {}).error().Message(),
            "retrieving resource: unsupported scheme \"ftp\"");
}

TEST(SourceManager, LocalFiles) {
  Fixture f;
  auto gz = f.dir.Write("a.tar.gz", testing::TarGz({{"x.rules", "alert"}}));
  // Only half of the gzip magic: too short to tell, which must count as plain content and not as
  // an error.
  auto one = f.dir.Write("one", "\x1f");
  auto plain = f.dir.Write("p.rules", "alert tcp");
  struct Case {
    std::filesystem::path p;
    bool archive;
  };
  for (const auto& c : std::vector<Case>{{gz, true}, {one, false}, {plain, false}}) {
    auto r = f.sm->Retrieve(Context(), U("file://" + c.p.string()), {});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->archive, c.archive) << c.p;
  }
  EXPECT_EQ(Text(*f.sm->Retrieve(Context(), U("file://" + plain.string()), {})), "alert tcp");
  // The expected text stops at the colon, leaving out the system's own wording for the missing
  // file.
  auto missing = f.sm->Retrieve(Context(), U("file://" + (f.dir / "nope").string()), {});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(),
              HasSubstr("retrieving resource: reading file \"" + (f.dir / "nope").string() + "\": "));
}

TEST(SourceManager, PlainDownloads) {
  HttpServer server([](const HttpRequest& req) {
    if (req.target == "/missing") return HttpResponse{404, {}, "not found\n"};
    if (req.target == "/empty") return HttpResponse{200, {}, ""};
    if (req.target == "/bundle.tar.gz") return HttpResponse{200, {}, testing::TarGz({{"a.rules", "x"}})};
    return HttpResponse{200, {}, "alert tcp any any -> any any (sid:1;)"};
  });
  Fixture f;
  auto missing = f.sm->Retrieve(Context(), U(server.url() + "/missing"), {});
  ASSERT_FALSE(missing);
  // The server sent "not found" with a newline, which the manager trims.
  EXPECT_EQ(missing.error().Message(), "retrieving resource: status 404: not found");

  auto empty = f.sm->Retrieve(Context(), U(server.url() + "/empty"), {});
  ASSERT_TRUE(empty);
  // An empty 200 reply is a success; the one trace it leaves is the warning counted below.
  EXPECT_EQ(empty->body->size(), 0);
  EXPECT_FALSE(empty->archive);
  EXPECT_EQ(f.obs->Count(lg::Warn, "reading magic number from response body"), 1u);

  auto tgz = f.sm->Retrieve(Context(), U(server.url() + "/bundle.tar.gz"), {});
  ASSERT_TRUE(tgz);
  EXPECT_TRUE(tgz->archive);

  // Lower-case "crwd" is no CrowdStrike source; credentials never travel
  // as headers of a plain download.
  ResourceHeaders h = {{"X-Vantrel-Source-Type", {"crwd"}},
                       {"clientID", {"id"}},
                       {"CLIENTSECRET", {"secret"}},
                       {"X-Api-Key", {"k1", "k2"}}};
  auto plain = f.sm->Retrieve(Context(), U(server.url() + "/et.rules"), h);
  ASSERT_TRUE(plain) << plain.error().Message();
  auto req = server.requests().back();
  EXPECT_EQ(req.target, "/et.rules");
  EXPECT_EQ(req.Header("clientID"), "");
  EXPECT_EQ(req.Header("clientSecret"), "");
  // Counted by hand because both values must arrive, each as a header line of its own.
  int keys = 0;
  for (const auto& [k, v] : req.headers) keys += util::EqualFold(k, "X-Api-Key");
  EXPECT_EQ(keys, 2);
  // "secret" is the value passed under CLIENTSECRET, so no logged field may contain it.
  for (const auto& e : f.obs->Entries())
    for (const auto& [k, v] : e.fields) EXPECT_THAT(v, ::testing::Not(HasSubstr("secret")));
}

// The second download still asks the server, which answers 304 with an empty body because the ETag
// matches. The text must then come from the cache, and the server sees two requests in total.
TEST(SourceManager, SecondDownloadThroughTheDiskCacheIsServedFromIt) {
  HttpServer server([](const HttpRequest& req) {
    if (req.Header("If-None-Match") == "\"r1\"") return HttpResponse{304, {{"ETag", "\"r1\""}}, ""};
    return HttpResponse{200, {{"ETag", "\"r1\""}}, "alert tcp any any -> any any (sid:1;)"};
  });
  tavrin::testing::TempDir cache;
  auto [lgr, obs] = logger::NewObserver();
  // The cache is asked to compress its entries, so the text compared below also shows that they
  // are read back in plain form.
  auto opt = DiskCacheClient(nullptr, cache / "c", true, lgr);
  ASSERT_TRUE(opt);
  auto sm = NewSourceManager({LoggerSM(lgr), *opt}).value();
  ASSERT_TRUE(sm->Retrieve(Context(), U(server.url() + "/et.rules"), {}));
  EXPECT_EQ(obs->Count(lg::Info, "using cached resource"), 0u);
  auto again = sm->Retrieve(Context(), U(server.url() + "/et.rules"), {});
  ASSERT_TRUE(again);
  EXPECT_EQ(Text(*again), "alert tcp any any -> any any (sid:1;)");
  EXPECT_EQ(obs->Count(lg::Info, "using cached resource"), 1u);
  EXPECT_EQ(server.requests().size(), 2u);
}

// The handler reads token_status, token_body and rules_body on each request, so a test may change
// them between calls. The server is declared after them and is therefore destroyed first. A rules
// request without the right bearer token gets 403.
struct CrowdStrikeServer {
  tavrin::testing::TempDir dir;
  tavrin::testing::CertKey cert = tavrin::testing::MakeSelfSignedCert(dir.path());
  int token_status = 201;
  std::string token_body = R"({"access_token":"tok-123","expires_in":1799})";
  // One member to drop and one in a subdirectory, whose path must be kept.
  std::string rules_body = testing::Zip({{"a.rules", "alert tcp any any -> any any (sid:1;)"},
                                         {"notes.txt", "n"},
                                         {"sub/b.rules", "alert udp any any -> any any (sid:2;)"}});
  HttpServer server{[this](const HttpRequest& req) {
                      if (req.method == "POST" && req.target == "/oauth2/token")
                        return HttpResponse{token_status, {}, token_body};
                      if (req.target == "/intel/entities/rules-latest-files/v1?type=snort-suricata-master" &&
                          req.Header("Authorization") == "Bearer tok-123")
                        return HttpResponse{200, {}, rules_body};
                      return HttpResponse{403, {}, "no"};
                    },
                    tavrin::testing::HttpServerTls{cert.cert, cert.key, {}}};
  // The space, "+" and "&" are characters that form encoding has to change.
  ResourceHeaders headers = {{"X-Vantrel-Source-Type", {"CRWD"}}, {"clientID", {"my id"}}, {"clientSecret", {"s+x&y"}}};

  std::shared_ptr<SourceManager> Manager() {
    TransportOptions o;
    // The certificate is self-signed, so the client must be told to accept it as its own CA. The
    // path reaches the flow's client through the Transport option.
    o.CAFile = cert.cert.string();
    return NewSourceManager({LoggerSM(logger::Nop()), Transport(o)}).value();
  }
};

TEST(SourceManager, CrowdStrikeFlowConvertsTheZip) {
  CrowdStrikeServer cs;
  // The added slash must be trimmed by the manager; otherwise the token request would go to
  // "//oauth2/token" and be answered with 403.
  auto r = cs.Manager()->Retrieve(Context(), U(cs.server.url() + "/"), cs.headers);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->archive);
  auto members = testing::ReadTarGz(Text(*r));
  // Three entries went in; notes.txt is left out and the order of the others is kept.
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].name, "a.rules");
  EXPECT_EQ(members[1].name, "sub/b.rules");
  EXPECT_EQ(members[1].content, "alert udp any any -> any any (sid:2;)");
  auto reqs = cs.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The space became "+", "+" became "%2B" and "&" became "%26".
  EXPECT_EQ(reqs[0].body, "client_id=my+id&client_secret=s%2Bx%26y");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // The credentials belong in the body of the first request and in no header of either.
  EXPECT_EQ(reqs[0].Header("clientSecret"), "");
  EXPECT_EQ(reqs[1].Header("clientID"), "");
}

TEST(SourceManager, CrowdStrikeFailures) {
  struct Case {
    const char* name;
    int token_status;
    std::string token_body;
    std::string rules_body;
    std::string want;
  };
  const std::string ok_token = R"({"access_token":"tok-123"})";
  const std::string zip = testing::Zip({{"a.rules", "x"}});
  // Rows that fail at the token step carry a good zip, and rows that fail later carry a good
  // token, so each error has one cause.
  std::vector<Case> cases = {
      {"token refused", 400, ok_token, zip, "retrieving resource: OAuth request returned 400"},
      {"no token", 200, R"({"token":"x"})", zip, "retrieving resource: OAuth token missing or malformed"},
      {"token not a string", 200, R"({"access_token":5})", zip,
       "retrieving resource: OAuth token missing or malformed"},
      {"not JSON", 200, "<html>", zip, "retrieving resource: Failed to parse OAuth token response: "},
      {"gzip instead of zip", 200, ok_token, testing::Gzip("x"),
       "retrieving resource: Expected zip file from CrowdStrike API"},
      {"no rules members", 200, ok_token, testing::Zip({{"README", "r"}, {"rules/", "", true}}),
       "retrieving resource: Failed converting zip to tar.gz => No valid rules files found"},
  };
  CrowdStrikeServer cs;
  // One manager serves all rows, as a failed flow leaves nothing behind that the next one uses.
  auto sm = cs.Manager();
  for (const auto& c : cases) {
    cs.token_status = c.token_status;
    cs.token_body = c.token_body;
    cs.rules_body = c.rules_body;
    auto r = sm->Retrieve(Context(), U(cs.server.url()), cs.headers);
    ASSERT_FALSE(r) << c.name;
    // Compares only the start, since the JSON parser's own message follows in the "not JSON" row.
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.want)) << c.name;
  }
}

TEST(SourceManager, CrowdStrikeCredentialsNeverGoOverPlainHttp) {
  HttpServer server;
  Fixture f;
  ResourceHeaders h = {{"X-Vantrel-Source-Type", {"CRWD"}}, {"clientID", {"id"}}, {"clientSecret", {"s"}}};
  auto r = f.sm->Retrieve(Context(), U(server.url()), h);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("requires https"));
  // The refusal comes before any connection, so not even the token request was sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST(ZipToTarGz, OverLimitMemberIsRefusedBeforeItsHeader) {
  tavrin::testing::TempDir dir;
  auto zip = testing::Zip({{"small.rules", "alert"}, {"big.rules", std::string(5000, 'a')}});
  auto body = Body::Create(dir.path()).value();
  ASSERT_TRUE(body->Append(zip));
  ArchiveLimits limits;
  // small.rules passes and big.rules, at 5000 bytes, does not, so the error must name the second
  // member.
  limits.MaxMemberBytes = 4096;
  auto r = ZipToTarGz(*body, limits, dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "zip member \"big.rules\" is 5000 bytes, over the limit of 4096 bytes");
  // The limit is inclusive: a member of exactly 5000 bytes passes. The same body is converted
  // again, which also shows that the failed run left it readable.
  limits.MaxMemberBytes = 5000;
  auto ok = ZipToTarGz(*body, limits, dir.path());
  ASSERT_TRUE(ok) << ok.error().Message();
  auto members = testing::ReadTarGz((*ok)->ReadAll().value());
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1].content.size(), 5000u);
}

}  // namespace
}  // namespace tavrin::updater
