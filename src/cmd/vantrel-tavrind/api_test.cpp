// The REST API on the running program: an administrator made by the shell
// command signs in over TLS and uses the information, diagnostics, metrics,
// tag and secret routes; a monitoring user is refused by the guards, and
// each refused change leaves its audit record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/libc/crypt.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "testing/testing.h"
#include "web/client.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives the program through one long scenario: write the site's configuration, add two users with
// the shell command, start the server, send requests with each user's token, stop it, then read
// what it left behind. Object() decodes the JSON replies, and AuditRecords() gathers the audit
// files once the server has stopped. The order matters, because the commands and the server share
// one configuration, and the last checks look for traces of requests made much earlier.
vxjson::JSONObject Object(const std::string& text) {
  vxjson::JSONObject o;
  EXPECT_TRUE(vxjson::Decode(text, o)) << text;
  return o;
}

using Client = APIClient;

// Reads every file in the audit directory, one JSON record per line. Directory iteration has no
// fixed order, so callers must not rely on the order of records across files. A missing directory
// gives an empty list, and blank or undecodable lines are skipped.
std::vector<vxjson::JSONObject> AuditRecords(const Site& s) {
  std::vector<vxjson::JSONObject> out;
  if (!fs::exists(s.data + "/audit")) return out;
  for (const auto& e : fs::directory_iterator(s.data + "/audit")) {
    std::istringstream in(testing::ReadFile(e.path()));
    for (std::string line; std::getline(in, line);) {
      vxjson::JSONObject o;
      if (!line.empty() && vxjson::Decode(line, o)) out.push_back(std::move(o));
    }
  }
  return out;
}

TEST(ServerAPI, RoutesOfTheRunningProgram) {
  TAVRIN_REQUIRE_PROGRAM("openssl");
  TAVRIN_REQUIRE_PROGRAM("influxd");
  TAVRIN_REQUIRE_PROGRAM("promtool");
  Site s;
  // The metrics store runs too (its own influxd), so the aggregate routes
  // exist.
  s.extra = vxjson::JSONObject{{"metrics-config", vxjson::JSONValue(vxjson::JSONObject{})}};
  // Writes the configuration with the extra section set above; the user commands below are given
  // this file.
  s.Write();
  // Users of the shell's own synchronisation: a user from "create-user"
  // must change the password at the first login, through a route of user
  // management, before anything else answers.
  auto hash = [](const char* pw) {
    // 4 is bcrypt's lowest cost, which keeps the hashing quick. The newline ends the line that the
    // command reads from its input.
    auto h = libc::BcryptHash(pw, 4);
    EXPECT_TRUE(h);
    return h.value_or("") + "\n";
  };
  auto admin = RunWithInput({"-c", s.conf, "service-process-sync-user", "-a", "admin"}, hash("Admin-pw-1"));
  ASSERT_EQ(admin.status, 0) << admin.err;
  auto monitor = RunWithInput({"-c", s.conf, "service-process-sync-user", "-m", "alice"}, hash("Alice-pw-1"));
  ASSERT_EQ(monitor.status, 0) << monitor.err;

  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 90s)) << srv.p.Describe();
  Client c(s);
  const std::string token = c.Login("admin", "Admin-pw-1");
  ASSERT_FALSE(token.empty());
  const std::string alice = c.Login("alice", "Alice-pw-1");
  ASSERT_FALSE(alice.empty());

  // Information: a session is all it needs.
  auto info = c.Do("GET", "/info", token);
  // On failure the message carries at most the last 6000 bytes of the server's error output: with
  // 7500 bytes it starts at 1500, and shorter output is shown whole.
  ASSERT_EQ(info.status, 200) << info.body
                              << srv.p.Stderr().substr(srv.p.Stderr().size() > 6000 ? srv.p.Stderr().size() - 6000 : 0);
  EXPECT_THAT(info.headers.Value("Content-Type"),
              ::testing::MatchesRegex("application/json; schema=object; version=1; cache=[0-9a-f]{32}"));
  auto io = Object(info.body);
  EXPECT_EQ(io.AsString("tethering-url"),
            util::Sprintf("https://127.0.0.1:%d/tavrin/v1/internal/softsensor/websocket", s.link_port));
  EXPECT_EQ(io.AsString("vantrel-cloud-env"), "prod");
  const auto& cert = io.Get("certificate");
  ASSERT_NE(cert.object_if(), nullptr) << info.body;
  // openssl prints "subject=", the name and a newline, so the reply's subject is wrapped the same
  // way before comparing. Both must give the name in RFC 2253 form.
  const std::string subject =
      testing::Shell("openssl x509 -noout -subject -nameopt RFC2253 -in " + s.web.cert.string());
  EXPECT_EQ("subject=" + cert.object_if()->AsString("subject") + "\n", subject);
  // Without a token the answer is 401; the 403s below are for a valid session that lacks the
  // access.
  EXPECT_EQ(c.Do("GET", "/info").status, 401);

  // Guards: a monitoring user is refused with the guard's text; the
  // refused change is audited with its status.
  auto denied = c.Do("GET", "/diagnostic", alice);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, R"({"message":"Required access missed to perform this action"})"
                         "\n");
  // The audit loop at the end looks for this refusal, as TagCreateFailed with status 403.
  auto denied_tag = c.Do("POST", "/sensor/tag", alice, R"({"name": "x", "color-code": "#fff"})");
  EXPECT_EQ(denied_tag.status, 403) << denied_tag.body;

  auto diag = c.Do("GET", "/diagnostic?numAuditLogs=0", token);
  EXPECT_EQ(diag.status, 200);
  EXPECT_EQ(diag.headers.Value("Content-Type"), "application/gzip");
  // The file name is searched for in the unpacked bytes, without parsing the archive.
  EXPECT_THAT(testing::Gunzip(diag.body), HasSubstr("info.json"));

  // Tags.
  auto made = c.Do("POST", "/sensor/tag", token, R"({"name": "edge", "color-code": "#A0b1C2"})");
  ASSERT_EQ(made.status, 200) << made.body;
  // The id's text goes into the paths below. A missing id becomes an empty string, which the
  // assertion catches before any path is built from it.
  const std::string id =
      Object(made.body).ValueAsString("id").value_or(std::pair<std::string, vxjson::JSONType>{}).first;
  ASSERT_FALSE(id.empty()) << made.body;
  auto tags = c.Do("GET", "/sensor/tag/list", token);
  EXPECT_EQ(tags.status, 200);
  EXPECT_THAT(tags.body, HasSubstr("\"edge\""));
  EXPECT_THAT(tags.headers.Value("Content-Type"), HasSubstr("schema=collection"));
  auto changed = c.Do("PUT", "/sensor/tag/" + id, token, R"({"name": "core", "color-code": "#123"})");
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, R"({"message":"OK"})"
                          "\n");
  EXPECT_EQ(c.Do("DELETE", "/sensor/tag/" + id, token).status, 204);
  // The tag was renamed from "edge" to "core", so only the absence of the new name shows that the
  // deletion worked.
  EXPECT_THAT(c.Do("GET", "/sensor/tag/list", token).body, Not(HasSubstr("\"core\"")));

  // Secrets: the value goes in and never comes out.
  auto secret = c.Do("POST", "/secret", token, R"({"key": " api.token ", "value": " v4lue-S3cret "})");
  ASSERT_EQ(secret.status, 200) << secret.body;
  auto meta = Object(secret.body);
  EXPECT_EQ(meta.AsString("key"), "api.token");
  for (const char* k : {"tenant_id", "created_at", "Updated_at"}) EXPECT_TRUE(meta.Contains(k)) << secret.body;
  auto keys = c.Do("GET", "/secret", token);
  EXPECT_THAT(keys.body, HasSubstr("api.token"));
  auto upd = c.Do("PUT", "/secret/api.token", token, R"({"value": "n3w-S3cret"})");
  EXPECT_EQ(upd.status, 200);
  EXPECT_EQ(Object(upd.body).AsString("message"),
            "Updated, some system-wide secret may require a restart to take effect.");
  EXPECT_EQ(c.Do("DELETE", "/secret/api.token", token).status, 204);
  EXPECT_EQ(c.Do("GET", "/secret/predefined-keys", alice).body, R"(["ldap.bind_password"])"
                                                                "\n");

  // Metrics: the registry's exposition, and the aggregate queries of the
  // store.
  auto m = c.Do("GET", "/metrics", token);
  EXPECT_EQ(m.status, 200);
  EXPECT_THAT(m.headers.Value("Content-Type"), HasSubstr("text/plain"));
  {
    testing::TempDir tmp;
    auto file = tmp.Write("metrics.txt", m.body);
    // promtool reads the exposition from its standard input, and its complaints are merged into
    // the output so that a failure shows them.
    auto check = testing::RunShell("promtool check metrics < " + file.string() + " 2>&1");
    EXPECT_EQ(check.exit_code, 0) << check.output;
  }
  {
    // A scraper that takes gzip gets the same text compressed once, whatever
    // the server's own compression settings.
    webctx::Headers h;
    h.Set("Authorization", "Bearer " + token);
    h.Set("Accept-Encoding", "gzip");
    // Fetched directly, to send its own Accept-Encoding and see the body still packed. Gunzip runs
    // once, so text compressed twice would still be gzip data and fail promtool.
    auto packed = web::Fetch(c.io, "GET", c.base + "/metrics", c.opts, "", std::move(h));
    ASSERT_TRUE(packed) << packed.error().Message();
    EXPECT_EQ(packed->status, 200);
    EXPECT_EQ(packed->headers.Value("Content-Encoding"), "gzip");
    testing::TempDir tmp;
    auto file = tmp.Write("metrics.txt", testing::Gunzip(packed->body));
    auto check = testing::RunShell("promtool check metrics < " + file.string() + " 2>&1");
    EXPECT_EQ(check.exit_code, 0) << check.output;
    EXPECT_THAT(testing::ReadFile(file), HasSubstr("# TYPE process_resident_memory_bytes gauge"));
  }
  auto queries = c.Do("GET", "/metrics/aggregate/queries", token);
  EXPECT_EQ(queries.status, 200) << queries.body;
  EXPECT_THAT(queries.body, HasSubstr("aggregate-query-combine-func"));
  EXPECT_EQ(c.Do("GET", "/metrics/aggregate/x", token).status, 400);

  // The server is stopped first, so that its error output and audit files are complete when they
  // are read.
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
  EXPECT_THAT(srv.p.Stderr(), Not(HasSubstr("S3cret")));

  // The loop's detailed checks run only for matching records. Without these flags, a missing
  // record would let the test pass unnoticed.
  bool refused = false, redacted = false;
  for (const auto& r : AuditRecords(s)) {
    // Encoding the whole record again lets one search cover every nested field. It comes before
    // the event check, so records without an event are searched too.
    const std::string text = vxjson::MustEncode(vxjson::JSONValue(r));
    EXPECT_THAT(text, Not(HasSubstr("S3cret")));
    const auto* event = r.Get("audit_event").object_if();
    if (!event) continue;
    if (r.AsString("key") == "TagCreateFailed" && text.find("\"status\":403") != std::string::npos) refused = true;
    // The method picks out the POST that created the secret. Its record must keep the trimmed key
    // but show a placeholder for the value.
    if (r.AsString("key") == "GlobalSettingsUpdateSucceeded" && event->Get("method").string_if() &&
        *event->Get("method").string_if() == "POST") {
      EXPECT_THAT(text, HasSubstr(R"("value":"**REDACTED**")"));
      EXPECT_THAT(text, HasSubstr(R"("details":{"key":"api.token"})"));
      redacted = true;
    }
  }
  EXPECT_TRUE(refused) << "no audit record of the refused tag creation";
  EXPECT_TRUE(redacted) << "no redacted audit record of the secret";
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
