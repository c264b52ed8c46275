// The program built beside the tests, run as a child process: a data
// directory with test certificates and a configuration on free loopback
// ports (Site), the server started from it (Server), and the messages of
// its log lines, and reads and writes of its SQLite files.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/sql/sqlite.h"
#include "lib/sql/testsupport/postgres.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "testing/process.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"
#include "web/client.h"

namespace tavrin::cmd::vantrel_tavrind {

namespace fs = std::filesystem;

// The program is built beside this test, unless TAVRIN_TEST_PROGRAM names
// another build of it: the tests then drive that one (CI runs them a second
// time against an optimized build, whose timings differ from the sanitized
// build's).
inline std::string Program() {
  if (const char* other = std::getenv("TAVRIN_TEST_PROGRAM"); other && *other) return other;
  return (fs::read_symlink("/proc/self/exe").parent_path() / "vantrel-tavrind").string();
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Standard error without the log lines (a JSON header and the message).
inline std::string WithoutLog(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    const size_t end = nl == std::string::npos ? text.size() : nl + 1;
    if (text.compare(pos, 2, "{\"") != 0) out += text.substr(pos, end - pos);
    pos = end;
  }
  return out;
}

inline Outcome RunProgram(std::vector<std::string> args, std::vector<std::string> env = {}, fs::path cwd = {}) {
  args.insert(args.begin(), Program());
  testing::ChildProcess p({.args = args, .env = std::move(env), .cwd = std::move(cwd)});
  Outcome o;
  o.status = p.Wait();
  o.out = p.Stdout();
  o.err = p.Stderr();
  return o;
}

// Runs the program with `input` on standard input (a pipe).
inline Outcome RunWithInput(std::vector<std::string> args, const std::string& input) {
  testing::TempDir io;
  const auto in = io.Write("stdin", input);
  std::string cmd = "'" + Program() + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " <'" + in.string() + "' 2>'" + (io / "stderr").string() + "'";
  auto r = testing::RunShell(cmd);
  Outcome o;
  o.status = r.exit_code;
  o.out = r.output;
  o.err = testing::ReadFile(io / "stderr");
  return o;
}

// A data directory with test certificates and a configuration naming them
// on free loopback ports; the metrics store stays off unless a test's extra
// keys replace "metrics-config".
struct Site {
  testing::TempDir dir;
  testing::CertKey web, ca;
  int port = 0, insecure_port = 0, link_port = 0;
  std::string conf, data, socket;
  vxjson::JSONObject extra;

  Site() {
    web = testing::MakeSelfSignedCert(dir / "tls", "web");
    ca = testing::MakeCA(dir / "tls", "ca");
    data = (dir / "data").string();
    socket = (dir / "web.sock").string();
    port = testing::FreePort();
    insecure_port = testing::FreePort();
    link_port = testing::FreePort();
    Write();
  }
  void Write() {
    auto text = util::Sprintf(
        R"({"data-path": %q, "bind-address": "127.0.0.1:%d", "ssl-certificate-path": %q, "ssl-key-path": %q,
          "messaging": {"community-string": "s3cret", "http-options": {"bind-address": "127.0.0.1:%d",
            "ca-certificate-path": %q, "certificate-path": %q, "key-path": %q}},
          "metrics-config": {"storage-disabled": true}})",
        data, port, web.cert.string(), web.key.string(), link_port, ca.cert.string(), web.cert.string(),
        web.key.string());
    vxjson::JSONObject o;
    EXPECT_TRUE(vxjson::Decode(text, o));
    for (const auto& [k, v] : extra) o.Set(k, v);
    conf = dir.Write("vantrel-tavrind.conf", vxjson::MustEncode(vxjson::JSONValue(o))).string();
    ::chmod(conf.c_str(), 0600);
  }
  Outcome Cmd(std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", conf});
    return RunProgram(std::move(args));
  }
};

// Client options that trust the site's test certificate, for requests to
// its main HTTPS listener.
inline web::ClientOptions SiteClientOptions(const Site& s) {
  web::ClientOptions opts;
  web::TLSClientOptions t;
  t.ca_files = {s.web.cert.string()};
  auto tls = web::NewClientTLS(t);
  EXPECT_TRUE(tls) << tls.error().Message();
  if (tls) opts.tls = *tls;
  return opts;
}

// The environment of a server expected to end at fatal level. A fatal exit
// releases nothing, by design, so a thread that has already ended (the SAML
// set-up) is never joined; ThreadSanitizer would report it as a leak. Its
// other reports stay on.
inline std::vector<std::string> FatalExitEnv() {
  const char* tsan = std::getenv("TSAN_OPTIONS");
  return {std::string("TSAN_OPTIONS=") + (tsan ? tsan : "") + ":report_thread_leaks=0"};
}

// Points the site's user store at a new database "userdb" of the running
// peer.
inline void UsePostgres(Site& s, sql::testsupport::PostgresPeer& pg) {
  ASSERT_TRUE(pg.NewDatabase("userdb"));
  auto o = pg.Options("userdb");
  vxjson::JSONObject block;
  ASSERT_TRUE(vxjson::Decode(util::Sprintf(R"({"host": %q, "port": %q, "user": %q, "pass": "unused-with-trust",
                                              "userdb": "userdb"})",
                                           o.host, o.port, o.user),
                             block));
  if (s.extra.IsAbsent()) s.extra = vxjson::JSONObject::New();
  s.extra.Set("postgres", vxjson::JSONValue(block));
  s.Write();
}

// A running server with its output, stopped by SIGTERM.
struct Server {
  testing::ChildProcess p;
  explicit Server(const Site& s, std::vector<std::string> extra_args = {}, std::vector<std::string> env = {})
      : p(Options(s, std::move(extra_args), std::move(env))) {}
  static testing::ChildProcess::Options Options(const Site& s, std::vector<std::string> extra_args,
                                                std::vector<std::string> env) {
    std::vector<std::string> args = {Program(), "-c", s.conf, "service-process-exec"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return {.args = std::move(args), .env = std::move(env)};
  }
  int Stop() {
    ::kill(p.pid(), SIGTERM);
    return p.Wait();
  }
  // SIGKILL to the server and whatever it started (its process group): no
  // orderly stop runs.
  int Crash() {
    ::kill(-p.pid(), SIGKILL);
    return p.Wait();
  }
};

// The first column of every row of the query, on the SQLite file the
// program uses.
inline std::vector<std::string> Texts(const std::string& db_path, const std::string& query) {
  auto db = sql::OpenSQLite(db_path);
  EXPECT_TRUE(db) << db.error().Message();
  std::vector<std::string> out;
  if (!db) return out;
  auto rows = (*db)->Query(query);
  while (rows.Next()) {
    std::string v;
    EXPECT_TRUE(rows.Scan(v));
    out.push_back(v);
  }
  (*db)->Close();
  return out;
}

inline void Exec(const std::string& db_path, const std::string& statement) {
  auto db = sql::OpenSQLite(db_path);
  ASSERT_TRUE(db) << db.error().Message();
  auto r = (*db)->ExecRC(statement);
  EXPECT_TRUE(r) << statement << ": " << r.error().Message();
  (*db)->Close();
}

inline std::vector<std::string> LogMessages(const std::string& text) {
  // Each log line is a JSON header, a blank and the message.
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    auto brace = line.find("} ");
    if (line.starts_with("{") && brace != std::string::npos) out.push_back(line.substr(brace + 2));
  }
  return out;
}

// A reply that curl got from the site's HTTPS listener.
struct CurlReply {
  int status = 0;
  std::string body;
  std::string type;  // Content-Type
  vxjson::JSONValue json;
  std::string Text(std::string_view key) const {
    const auto* o = json.object_if();
    return o ? o->AsString(key) : std::string();
  }
};

// One request with curl against "/tavrin/v1" of the site's HTTPS listener,
// trusting only the site's certificate; `form` are curl's -F arguments (a
// multipart body) when given.
inline CurlReply Curl(const Site& s, const std::string& method, const std::string& path, const std::string& token = "",
                      const std::string& body = "", const std::vector<std::string>& form = {}) {
  std::vector<std::string> args = {"curl", "-sS", "--cacert", s.web.cert.string(), "-X", method,
                                   "-w", "\n%{content_type}\n%{http_code}"};
  if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
  if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  for (const auto& f : form) args.insert(args.end(), {"-F", f});
  args.push_back(util::Sprintf("https://127.0.0.1:%d/tavrin/v1%s", s.port, path));
  testing::ChildProcess p({.args = args});
  EXPECT_EQ(p.Wait(), 0) << p.Describe();
  const std::string out = p.Stdout();
  CurlReply r;
  const auto last = out.rfind('\n');
  const auto type = last == std::string::npos || last == 0 ? std::string::npos : out.rfind('\n', last - 1);
  if (type == std::string::npos) return r;
  r.body = out.substr(0, type);
  r.type = out.substr(type + 1, last - type - 1);
  r.status = std::atoi(out.c_str() + last + 1);
  if (!r.body.empty() && (r.body.front() == '{' || r.body.front() == '[')) {
    EXPECT_TRUE(vxjson::Decode(r.body, r.json)) << r.body;
  }
  return r;
}

// The error body of the REST handlers: the text as "message" and "title".
inline std::string Error(const std::string& text) {
  return util::Sprintf(R"({"message":%q,"title":%q})", text, text) + "\n";
}

// The administrator "root" made by the shell command, with the password of
// its own that `password` sets (a generated one must be changed at the first
// login).
inline void MakeRoot(Site& s, const std::string& password) {
  auto made = s.Cmd({"create-user", "-a", "root"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto reset = RunWithInput({"-c", s.conf, "reset-password", "-p", "root"}, password + "\n");
  ASSERT_EQ(reset.status, 0) << reset.err;
}

// A session token from POST "/tavrin/v1/login".
inline std::string Login(const Site& s, const std::string& user, const std::string& password) {
  auto r = Curl(s, "POST", "/login", "", util::Sprintf(R"({"username":%q,"password":%q})", user, password));
  EXPECT_EQ(r.status, 200) << user << ": " << r.body;
  return r.Text("token");
}

// A user whose one role ("<name>_role") holds exactly `actions`, made
// through the role and user routes by the administrator (in the
// organisation, or the administrator's own when empty), its password set by
// the shell command; signed in, its token.
inline std::string UserWith(const Site& s, const std::string& admin, const std::string& name,
                            const std::string& actions, const std::string& tenant = "") {
  const std::string role_name = name + "_role";
  auto role = Curl(s, "POST", "/roles", admin,
                   util::Sprintf(R"({"name":%q,"permission_actions":%q})", role_name, actions));
  EXPECT_EQ(role.status, 200) << role.body;
  int64_t id = 0;
  auto list = Curl(s, "GET", "/roles", admin);
  if (const auto* o = list.json.object_if())
    for (const auto& r : o->AsArray("roles"))
      if (r.object_if()->AsString("name") == role_name) id = r.object_if()->AsInt64("id");
  EXPECT_GT(id, 5);
  const std::string org = tenant.empty() ? "" : util::Sprintf(R"("tenant_id":%q,)", tenant);
  auto user = Curl(s, "POST", "/users", admin,
                   util::Sprintf(R"({"username":%q,"password":"User-pass-1",%s"roles":[{"id":%d}]})", name, org, id));
  EXPECT_EQ(user.status, 201) << user.body;
  auto chosen = RunWithInput({"-c", s.conf, "reset-password", "-p", name}, "User-pass-1\n");
  EXPECT_EQ(chosen.status, 0) << chosen.err;
  return Login(s, name, "User-pass-1");
}
// A client of the running server's HTTPS listener.
struct APIClient {
  vxsync::IoPool io{2};
  web::ClientOptions opts;
  std::string base;
  explicit APIClient(const Site& s) {
    io.Start();
    opts = SiteClientOptions(s);
    base = util::Sprintf("https://127.0.0.1:%d/tavrin/v1", s.port);
  }
  web::ClientResponse Do(std::string_view method, std::string_view path, const std::string& token = "",
                         std::string body = "") {
    const std::string type = body.empty() ? "" : "application/json";
    return Send(method, path, token, type, std::move(body));
  }
  // With exactly this Content-Type (none when empty) and body.
  web::ClientResponse Send(std::string_view method, std::string_view path, const std::string& token,
                           const std::string& type, std::string body) {
    webctx::Headers h;
    if (!token.empty()) h.Set("Authorization", "Bearer " + token);
    if (!type.empty()) h.Set("Content-Type", type);
    auto r = web::Fetch(io, method, base + std::string(path), opts, std::move(body), std::move(h));
    EXPECT_TRUE(r) << method << " " << path << ": " << r.error().Message();
    return r ? *r : web::ClientResponse{};
  }
  std::string Login(const std::string& user, const std::string& password) {
    auto r = Do("POST", "/login", "",
                vxjson::MustEncode(vxjson::JSONValue(vxjson::JSONObject{
                    {"username", vxjson::JSONValue(user)}, {"password", vxjson::JSONValue(password)}})));
    EXPECT_EQ(r.status, 200) << r.body;
    vxjson::JSONObject o;
    EXPECT_TRUE(vxjson::Decode(r.body, o)) << r.body;
    return o.AsString("token");
  }
};

// POST "/graph/query" with the session's bearer token.
inline web::ClientResponse Graph(vxsync::IoPool& io, const Site& s, const std::string& token, std::string body,
                                 std::string content_type = "application/json") {
  webctx::Headers h;
  h.Set("Authorization", "Bearer " + token);
  h.Set("Content-Type", std::move(content_type));
  auto r = web::Fetch(io, "POST", util::Sprintf("https://127.0.0.1:%d/graph/query", s.port), SiteClientOptions(s),
                      std::move(body), std::move(h));
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : web::ClientResponse{};
}

// A GraphQL request after the multipart-request convention carrying one
// text file, mapped to the variable `variable` (as "variables.in.file"):
// the body and its content type.
inline std::pair<std::string, std::string> GraphUploadForm(std::string_view operations, std::string_view variable,
                                                           const std::string& filename, std::string_view bytes) {
  const std::string boundary = "graphb0undary";
  std::string body;
  auto part = [&](std::string_view head, std::string_view value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; " + std::string(head) + "\r\n\r\n" +
            std::string(value) + "\r\n";
  };
  part(R"(name="operations")", operations);
  part(R"(name="map")", util::Sprintf(R"({"0":[%q]})", std::string(variable)));
  part(util::Sprintf("name=\"0\"; filename=%q\r\nContent-Type: text/plain", filename), bytes);
  body += "--" + boundary + "--\r\n";
  return {body, "multipart/form-data; boundary=" + boundary};
}

// The multipart request of createFileSource for one uploaded intel file
// (the body and its content type); the selection asks for `fields`.
inline std::pair<std::string, std::string> CreateFileSourceUpload(const std::string& alias,
                                                                  const std::string& name, const std::string& bytes,
                                                                  const std::string& fields) {
  return GraphUploadForm(
      util::Sprintf(R"({"query":"mutation($in: NewFileSource!) { createFileSource(input: $in) { %s } }",)"
                    R"("variables":{"in":{"alias":%q,"name":%q,"type":"INTEL","enabled":true,"file":null}}})",
                    fields, alias, name),
      "variables.in.file", name, bytes);
}

// The "id" of the operation's answer in a GraphQL reply; 0 when absent.
inline int64_t ReplyID(const std::string& body, const char* operation) {
  vxjson::JSONValue reply;
  EXPECT_TRUE(vxjson::Decode(body, reply)) << body;
  const auto* o = reply.object_if();
  return o ? o->AsObject("data").AsObject(operation).AsInt64("id") : 0;
}

// Whether the simulated sensor was sent a PUT under `path` whose body
// holds `text`.
inline bool ReceivedPut(const testing::sensorsim::FakeSensorAPI& api, std::string_view path, std::string_view text) {
  for (const auto& r : api.Requests())
    if (r.Method == "PUT" && r.URL.starts_with(path) && r.Body.find(text) != std::string::npos) return true;
  return false;
}

// A software sensor dialled into the site's sensor-link port with a
// tethering token, trusting the site's web certificate, serving `api`.
inline util::Result<std::shared_ptr<testing::sensorsim::SoftSensorPeer>> DialSiteSoftSensor(
    vxsync::IoPool& io, const Site& s, const std::string& link_token, const std::string& instance,
    std::shared_ptr<testing::sensorsim::FakeSensorAPI> api) {
  web::TLSClientOptions t;
  t.ca_files = {s.web.cert.string()};
  auto tls = web::NewClientTLS(t);
  if (!tls) return util::Fail(tls.error());
  testing::sensorsim::SoftDial dial;
  dial.url = util::Sprintf("wss://127.0.0.1:%d/tavrin/v1/internal/softsensor/websocket", s.link_port);
  dial.tls = *tls;
  dial.token = link_token;
  dial.instance_id = instance;
  return testing::sensorsim::DialSoftSensor(io, dial, std::move(api));
}

// A software sensor of the site made in its catalogue, linked, and moved
// into a group of its own whose policy delivers the intel collection
// `collection`; its API answers the intel pushes.
struct IntelSensor {
  std::shared_ptr<testing::sensorsim::FakeSensorAPI> api;
  std::shared_ptr<testing::sensorsim::SoftSensorPeer> peer;
  std::string uid;
};
inline util::Result<IntelSensor> LinkIntelSensor(APIClient& c, vxsync::IoPool& io, const Site& s,
                                                 const std::string& token, const std::string& name,
                                                 int64_t collection) {
  auto reply = [](std::string_view what, const web::ClientResponse& r) -> util::Result<vxjson::JSONObject> {
    vxjson::JSONObject o;
    if (r.status != 200 || !vxjson::Decode(r.body, o)) return util::Fail(util::Sprintf("%s: %d %s", what, r.status, r.body));
    return o;
  };
  auto sensor = reply("the catalogue entry",
                      c.Do("POST", "/sensor/catalog", token,
                           util::Sprintf(R"({"name": %q, "provider": "TETHERED"})", name)));
  if (!sensor) return util::Fail(sensor.error());
  IntelSensor out;
  out.uid = sensor->AsString("uid");
  out.api = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  out.api->UseModel(testing::sensorsim::SensorModel::Typical(20, 5));
  // A software sensor's calls on this path end in "/".
  out.api->Script("PUT", "/api/bro/intel/", {testing::sensorsim::Reply::JSON(200, R"({"message":"ok"})")});
  auto peer = DialSiteSoftSensor(io, s, sensor->AsString("tethering_token"), name + "-1", out.api);
  if (!peer) return util::Fail(peer.error());
  out.peer = *peer;
  if (!testing::Eventually([&] { return c.Do("GET", "/sensor/catalog/" + out.uid, token).status == 200; }))
    return util::Fail("the linked sensor is not listed");
  auto policy = reply("the policy", c.Do("POST", "/sensor/policy", token,
                                         util::Sprintf(R"({"name": "%s policy", "intelCollectionID": %d, "configuration": {}})",
                                                       name, collection)));
  if (!policy) return util::Fail(policy.error());
  auto group = reply("the group", c.Do("POST", "/sensor/group", token,
                                       util::Sprintf(R"({"name": "%s group", "policy.id": %d})", name,
                                                     policy->AsInt64("id"))));
  if (!group) return util::Fail(group.error());
  auto moved = c.Do("PUT", "/sensor/catalog/" + out.uid, token, util::Sprintf(R"({"group.id": %d})", group->AsInt64("id")));
  if (moved.status != 200) return util::Fail(util::Sprintf("the move into the group: %d %s", moved.status, moved.body));
  return out;
}

}  // namespace tavrin::cmd::vantrel_tavrind
