// The program itself, started as a child process: usage texts and exit
// statuses, the shell commands' output, the start-up lock, and the server
// on loopback ports with test certificates.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "config/config.h"
#include "lib/sql/testsupport/postgres.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "testing/freeradius.h"
#include "testing/process.h"
#include "testing/rawclient.h"
#include "testing/slapd.h"
#include "testing/tacacsserver.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"
#include "web/client.h"
#include "web/server.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

// The request headers of a JSON body.
webctx::Headers JSONBodyHeaders() {
  webctx::Headers h;
  h.Set("Content-Type", "application/json");
  return h;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string GlobalUsage() {
  const std::string p = Program();
  return "Usage: " + p +
         " [-c PATH] <command> [<args>]\n\n"
         "Options:\n"
         "  -c PATH\n"
         "                    PATH to configuration file (default \"vantrel-tavrind.conf\")\n"
         "  -v                Verbose mode\n\n"
         "Available commands:\n"
         "  create-user       Create and store new tavrin-api user\n"
         "  delete-user       Delete tavrin-api user\n"
         "  reset-password    Reset tavrin-api user's password\n"
         "  reset-user-2fa    Reset tavrin-api user's 2fa enrollment\n"
         "  set-env           Set a variable in the vantrel-tavrind environment file\n"
         "  delete-env        Delete a variable from the vantrel-tavrind environment file\n"
         "  list-env          List the variables in the vantrel-tavrind environment file, if any\n"
         "  buildinfo         Get the build info for this release\n\n"
         "See " +
         p + " help <command> for command specific information.\n\n";
}

TEST(Program, UsageHelpAndExitStatuses) {
  const std::string p = Program();
  const std::string set_env_usage = "Usage: " + p +
                                    " [-c PATH] set-env <name> <value>\n\n"
                                    "Set a variable in the vantrel-tavrind environment file\n\n"
                                    "Parameters:\n"
                                    "  name              environment variable name. It must start with VANTREL_ or "
                                    "TAVRIN_\n"
                                    "  value             Non-empty value to set\n\n";
  const std::string exec_usage = "Usage: " + p +
                                 " [-c PATH] service-process-exec [-fips]\n\n"
                                 "Run the Tavrin management server until it is stopped (SIGINT or SIGTERM)\n\n"
                                 "Options:\n"
                                 "  -fips\n"
                                 "                    Deprecated FIPs compliance flag is no longer supported. "
                                 "(default true)\n\n";
  const std::string create_user_usage = "Usage: " + p +
                                        " [-c PATH] create-user [-P] [-a] [-p] <username>\n\n"
                                        "Create and store new tavrin-api user\n\n"
                                        "Options:\n"
                                        "  -P                ask the user for a new hashed password\n"
                                        "  -a                create user as tavrin admin\n"
                                        "  -p                ask the user for a new password\n\n"
                                        "Parameters:\n"
                                        "  username          created user will have this username\n\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // exact
  };
  const std::vector<Case> cases = {
      // A command line that cannot run: the usage and the reason on
      // standard error, status 2; nothing on standard output.
      {{}, 2, "", GlobalUsage() + "No command given\n\n"},
      {{"help"}, 0, GlobalUsage(), ""},
      {{"-h"}, 0, GlobalUsage(), ""},
      {{"--help"}, 0, GlobalUsage(), ""},
      {{"help", "set-env"}, 0, set_env_usage, ""},
      {{"help", "service-process-exec"}, 0, exec_usage, ""},
      {{"help", "create-user"}, 0, create_user_usage, ""},
      {{"help", "service-process-sync-user"},
       0,
       "Usage: " + p +
           " [-c PATH] service-process-sync-user [-a] [-m] <username>\n\n"
           "Set a local user's password hash (prompted for) and role, creating the user when missing\n\n"
           "Options:\n"
           "  -a                create or update user as tavrin admin\n"
           "  -m                create or update user as tavrin monitor\n\n"
           "Parameters:\n"
           "  username          username of user whose password will be reset\n\n",
       ""},
      {{"create-user", "-a", "x", "extra"}, 2, "", create_user_usage + "Incorrect number of parameters: -a, x, extra\n\n"},
      {{"help", "nope"}, 2, "", GlobalUsage() + "Invalid command given: nope\n\n"},
      {{"help", "a", "b"}, 2, "", GlobalUsage() + "Too many arguments, expected single command\n\n"},
      {{"nope"}, 2, "", GlobalUsage() + "Invalid command given: nope\n\n"},
      {{"-x", "list-env"}, 2, "", "flag provided but not defined: -x\n" + GlobalUsage()},
      {{"-c"}, 2, "", "flag needs an argument: -c\n" + GlobalUsage()},
      {{"-v=maybe", "list-env"}, 2, "", "invalid boolean value \"maybe\" for -v: parse error\n" + GlobalUsage()},
      {{"set-env", "TAVRIN_A"}, 2, "", set_env_usage + "Incorrect number of parameters: TAVRIN_A\n\n"},
      {{"set-env"}, 2, "", set_env_usage + "Incorrect number of parameters: \n\n"},
      // A command's unknown or malformed option: the reader's message and
      // the command's usage, status 2 (the command does not run).
      {{"delete-env", "-z", "a"},
       2,
       "",
       "flag provided but not defined: -z\nUsage: " + p +
           " [-c PATH] delete-env <name>\n\nDelete a variable from the vantrel-tavrind environment file\n\n"
           "Parameters:\n  name              name of the environment variable to delete\n\n"},
      {{"create-user", "-a=maybe", "x"}, 2, "", "invalid boolean value \"maybe\" for -a: parse error\n" + create_user_usage},
      {{"list-env", "-c", "x.conf"},
       2,
       "",
       "flag provided but not defined: -c\nUsage: " + p +
           " [-c PATH] list-env\n\nList the variables in the vantrel-tavrind environment file, if any\n\n"},
      {{"list-env", "-h"},
       0,
       "Usage: " + p + " [-c PATH] list-env\n\nList the variables in the vantrel-tavrind environment file, if any\n\n",
       ""},
  };
  for (const auto& c : cases) {
    auto o = RunProgram(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.status, c.status) << label;
    EXPECT_EQ(o.out, c.out) << label;
    EXPECT_EQ(o.err, c.err) << label;
  }
}

TEST(Program, RaisedFailuresAndVerboseMode) {
  // A configuration that cannot be found: the failure catch, status 1.
  auto o = RunProgram({"-c", "/nonexistent/x.conf", "list-env"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("PROCESS IS EXITING: Failed to find configuration file in paths /nonexistent/x.conf"));
  EXPECT_THAT(o.err, HasSubstr("\nERROR: Failed to find configuration file in paths /nonexistent/x.conf \n\n"));
  // With -v it is not caught: the process ends abnormally.
  auto v = RunProgram({"-v", "-c", "/nonexistent/x.conf", "list-env"});
  EXPECT_EQ(v.status, 128 + SIGABRT);
  EXPECT_THAT(v.err, HasSubstr("Failed to find configuration file in paths /nonexistent/x.conf"));
  EXPECT_THAT(v.err, ::testing::Not(HasSubstr("ERROR: Failed")));
}

TEST(Program, EnvironmentFileCommands) {
  Site s;
  const std::string file = s.data + "/env/vantrel-tavrind";
  const std::string restart = "The vantrel-tavrind service must be restarted for the change to take effect.\n\n";
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  };
  const std::string bad_name =
      "Failed to set environment variable \"lower\".\n\nMessage:\n     Name must have VANTREL_ or TAVRIN_ prefix and "
      "be a correctly formed environment variable name\nDiagnostic:\n     bad name\n\n";
  const std::vector<Case> cases = {
      {{"list-env"}, "Environment variables.\n\n\n", ""},
      {{"set-env", "TAVRIN_MODE", "sensor"},
       "Environment variable \"TAVRIN_MODE\" successfully saved.\n" + restart,
       ""},
      {{"set-env", "VANTREL_TAVRIN_LOG_MASK", "a b"},
       "Environment variable \"VANTREL_TAVRIN_LOG_MASK\" successfully saved.\n" + restart,
       ""},
      {{"list-env"},
       "Environment variables.\n\n    TAVRIN_MODE:              sensor\n    VANTREL_TAVRIN_LOG_MASK:  a b\n\n",
       ""},
      {{"set-env", "lower", "x"}, "", bad_name},
      {{"set-env", "TAVRIN_X", ""},
       "",
       "Failed to set environment variable \"TAVRIN_X\".\n\nMessage:\n     Value cannot be empty\nDiagnostic:\n     "
       "bad value\n\n"},
      {{"set-env", "TAVRIN_X", "a\nTAVRIN_Y=1"},
       "",
       "Failed to set environment variable \"TAVRIN_X\".\n\nMessage:\n     Value cannot contain a line break, a NUL "
       "or a trailing backslash\nDiagnostic:\n     bad value\n\n"},
      {{"delete-env", "TAVRIN_MODE"}, "Environment variable \"TAVRIN_MODE\" successfully deleted.\n" + restart, ""},
      // A name that is not set: nothing deleted, a failure (a mistyped name
      // must not read as done).
      {{"delete-env", "TAVRIN_ABSENT"},
       "",
       "Failed to delete environment variable \"TAVRIN_ABSENT\".\n\nMessage:\n     TAVRIN_ABSENT is not set in " +
           file + "\nDiagnostic:\n     not set\n\n"},
  };
  for (const auto& c : cases) {
    auto o = s.Cmd(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.status, c.err.empty() ? 0 : 1) << label;
    EXPECT_EQ(o.out, c.out) << label;
    EXPECT_EQ(WithoutLog(o.err), c.err) << label;
  }
  EXPECT_EQ(testing::ReadFile(file), "# managed by vantrel-tavrind - do no edit\nVANTREL_TAVRIN_LOG_MASK=a b\n");

  // An unreadable file: the list heading, the message and the diagnostic.
  fs::remove(file);
  fs::create_directories(file + "/x");
  auto o = s.Cmd({"list-env"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(WithoutLog(o.err),
              ::testing::StartsWith("Failed to list environment variables\n\nMessage:\n     Unexpected error "
                                    "reading " +
                                    file + "\nDiagnostic:\n     "));

  auto b = s.Cmd({"buildinfo"});
  EXPECT_EQ(b.status, 0);
  EXPECT_THAT(b.out, ::testing::StartsWith("Build info.\n\n"));
  EXPECT_THAT(b.out, ::testing::ContainsRegex("\n    Revision: +[0-9a-f]+|unknown\n"));
}

TEST(Program, ConfigurationFailuresEndWithStatusOne) {
  Site s;
  s.extra = vxjson::JSONObject{{"vantrel-cloud-env", vxjson::JSONValue("Prod")}};
  s.Write();
  auto o = s.Cmd({"list-env"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("ERROR: " + s.conf +
                               ": invalid vantrel-cloud-env: Prod (expected one of dev, prod, "
                               "staging) \n"));
}

TEST(Program, ShellCommandWaitsForTheStartUpLock) {
  Site s;
  fs::create_directories(s.data);
  auto lock = config::TakeLock(s.data + "/tavrind.lock");
  ASSERT_TRUE(lock) << lock.error().Message();
  // At INFO a command logs its configuration's loading (on standard error).
  testing::ChildProcess p(
      {.args = {Program(), "-c", s.conf, "set-env", "TAVRIN_A", "1"}, .env = {"TAVRIN_LOG_LEVEL=INFO"}});
  // It loads the configuration, then blocks on the lock the test holds.
  ASSERT_TRUE(p.WaitForOutput("Loading configuration file from", 30s)) << p.Describe();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p.Running()) << p.Describe();
  EXPECT_FALSE(fs::exists(s.data + "/env/vantrel-tavrind"));
  ASSERT_TRUE(lock->Unlock());
  EXPECT_EQ(p.Wait(), 0) << p.Describe();
  EXPECT_THAT(p.Stdout(), HasSubstr("successfully saved"));
}

TEST(Server, ServesPingStopsCleanlyAndAudits) {
  Site s;
  s.extra = vxjson::JSONObject{
      {"allow-insecure-web", vxjson::JSONValue(true)},
      {"insecure-web-bind-address", vxjson::JSONValue(util::Sprintf("127.0.0.1:%d", s.insecure_port))},
      {"socket-bind-address", vxjson::JSONValue(s.socket)},
      {"development-mode", vxjson::JSONValue(true)},
      {"web-req-size-limit", vxjson::JSONValue(16)},
      {"saml-config", vxjson::JSONValue((s.dir / "no-saml.ini").string())}};
  s.Write();
  Server srv(s, {"-fips=false"});
  ASSERT_TRUE(srv.p.WaitForPort(s.insecure_port, 60s)) << srv.p.Describe();
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 60s)) << srv.p.Describe();
  // The unix listener starts after the TCP ones.
  ASSERT_TRUE(srv.p.WaitForUnixSocket(s.socket, 60s)) << srv.p.Describe();

  vxsync::IoPool io(2);
  io.Start();
  web::TLSClientOptions tls_opts;
  tls_opts.ca_files = {s.web.cert.string()};
  auto tls = web::NewClientTLS(tls_opts);
  ASSERT_TRUE(tls) << tls.error().Message();
  const std::string https = util::Sprintf("https://127.0.0.1:%d", s.port);
  const std::string http = util::Sprintf("http://127.0.0.1:%d", s.insecure_port);
  const std::string big(100, 'x');
  struct Case {
    std::string method, url, body;
    web::ClientOptions opts;
    int status;
    std::string reply;  // empty: not checked
  };
  const std::vector<Case> cases = {
      {"GET", https + "/ping", "", {.tls = *tls}, 200, "OK"},
      {"GET", http + "/ping", "", {}, 200, "OK"},
      {"GET", "http://localhost/ping", "", {.unix_socket = s.socket}, 401, R"({"message":"Not implemented for unix"})"},
      {"POST",
       "http://localhost/tavrin/v1/anything",
       "{}",
       {.unix_socket = s.socket},
       401,
       R"({"message":"Not implemented for unix"})"},
      {"POST", http + "/ping", big, {}, 413, ""},
      {"POST", http + "/tavrin/v1/sensor-update/image", big, {}, 413, ""},
      {"PUT", http + "/tavrin/v1/sensor-update/image/", big, {}, 413, ""},
      // Exempt uploads reach routing, not the limit: the API group answers
      // a request without credentials.
      {"PUT",
       http + "/tavrin/v1/sensor-update/image",
       big,
       {},
       401,
       R"({"message":"No authorization header was included in request","title":"No authorization header was included in request"})"
       "\n"},
      {"PUT", http + "/tavrin/v1/sensor-update/images", big, {}, 401, ""},
      // The login service's public routes.
      {"GET", http + "/tavrin/v1/settings/public", "", {}, 200, ""},
      {"POST",
       http + "/tavrin/v1/login",
       "{}",
       {},
       401,
       R"({"message":"Login failed."})"
       "\n"},
      {"OPTIONS", http + "/any/path", "", {}, 204, ""},
      // Without the SAML INI file only the login page's script answers.
      {"GET", http + "/saml/acs.js", "", {}, 200, ""},
      {"GET", http + "/saml/login", "", {}, 404, ""},
      {"POST", http + "/saml/acs", "", {}, 404, ""},
  };
  for (const auto& c : cases) {
    webctx::Headers h;
    if (!c.body.empty()) h.Set("Content-Type", "application/json");
    auto r = web::Fetch(io, c.method, c.url, c.opts, c.body, std::move(h));
    ASSERT_TRUE(r) << c.method << " " << c.url << ": " << r.error().Message() << srv.p.Describe();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.url << " " << r->body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r->body, c.reply) << c.method << " " << c.url;
    }
    if (c.status == 204) {
      EXPECT_EQ(r->body, "");
    }
  }

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_THAT(srv.p.Stdout(), HasSubstr("FIPS can't be disabled at startup.\n"));
  auto lines = LogMessages(srv.p.Stderr());
  const std::vector<std::string> in_order = {
      "Tavrin Manager version ",
      "Loading configuration file from " + s.conf,
      util::Sprintf("Starting web server at \"127.0.0.1:%d\"", s.port),
      util::Sprintf("TLS enabled (cert: \"%s\"; key: \"%s\")", s.web.cert.string(), s.web.key.string()),
      util::Sprintf("Starting insecure web server at 127.0.0.1:%d", s.insecure_port),
      "Starting unix socket listener at " + s.socket,
      "Received signal 15, stopping",
      "Server is exiting",
      "Notifier shutdown complete",
  };
  size_t at = 0;
  for (const auto& want : in_order) {
    while (at < lines.size() && !lines[at].starts_with(want)) ++at;
    EXPECT_LT(at, lines.size()) << "missing or out of order: " << want << "\n" << srv.p.Stderr();
  }
  // The health monitor's first pass runs at once, whenever the stop comes.
  EXPECT_THAT(lines, ::testing::Contains("Checking tavrin health"));
  // Audit: the run's start and stop records, in rotated files.
  std::string audit;
  for (const auto& e : fs::directory_iterator(s.data + "/audit")) audit += testing::ReadFile(e.path());
  ASSERT_THAT(audit, HasSubstr("\"key\":\"AuditStartSucceeded\""));
  ASSERT_THAT(audit, HasSubstr("\"key\":\"AuditStopSucceeded\""));
  EXPECT_LT(audit.find("AuditStartSucceeded"), audit.find("AuditStopSucceeded"));
  // The unix listener's callers (this process) are named by their peer
  // credentials in its log lines and in the audit record of the POST.
  const std::string me = util::Sprintf("user://pid_%d/uid_%d/gid_%d", ::getpid(), ::getuid(), ::getgid());
  EXPECT_THAT(lines, ::testing::Contains("unix socket request GET /ping of " + me + ": not implemented for unix"));
  EXPECT_THAT(lines, ::testing::Contains("unix socket request POST /tavrin/v1/anything of " + me +
                                         ": not implemented for unix"));
  EXPECT_THAT(audit, HasSubstr("\"remote_host\":\"" + me + "\"")) << audit;
}

TEST(Server, BundleStoreAndMetricLimitsAtStart) {
  Site s;
  const fs::path bundles = fs::path(s.data) / "bundle-files";
  fs::create_directories(bundles);
  std::ofstream(bundles / ".bundle-uploading.x") << "an interrupted upload";
  std::ofstream(bundles / "notes.txt") << "an operator's notes";
  {
    Server srv(s);
    ASSERT_TRUE(srv.p.WaitForPort(s.port, 60s)) << srv.p.Describe();
    EXPECT_FALSE(fs::exists(bundles / ".bundle-uploading.x"));
    EXPECT_TRUE(fs::exists(bundles / "notes.txt"));
    EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
    EXPECT_THAT(LogMessages(srv.p.Stderr()),
                ::testing::Contains("Badly-named file in bundle repository: " + (bundles / "notes.txt").string()))
        << srv.p.Stderr();
  }

  // A limit of a metric the server does not know stops the start.
  ASSERT_TRUE(vxjson::Decode(R"({"sensors": {"metric-limits": [{"id": "gpu.load"}]}})", s.extra));
  s.Write();
  Server bad(s);
  EXPECT_EQ(bad.p.Wait(), 1) << bad.p.Describe();
  EXPECT_THAT(bad.p.Stderr(), HasSubstr("Unsupported metric: gpu.load")) << bad.p.Stderr();
}

TEST(Server, AFailedSAMLSetUpEndsTheProcess) {
  Site s;
  s.extra = vxjson::JSONObject{
      {"saml-config",
       vxjson::JSONValue(s.dir.Write("saml.ini", "[saml_identity_provider]\nsaml.idp1.name = x\n").string())},
      {"saml-directory-path", vxjson::JSONValue((s.dir / "saml").string())}};
  s.Write();
  Server srv(s);
  EXPECT_EQ(srv.p.Wait(), 1) << srv.p.Describe();
  EXPECT_THAT(LogMessages(srv.p.Stderr()),
              ::testing::Contains("SAML setup failed: failed to parse INI key 'saml.enable': key not found"))
      << srv.p.Stderr();
}

TEST(Server, TakenBindAddressIsFatal) {
  Site s;
  vxsync::IoPool io(1);
  io.Start();
  web::Server blocker(io, [](webctx::Context& c) { return c.String(200, "x"); });
  auto l = blocker.ListenTCP(util::Sprintf("127.0.0.1:%d", s.port));
  ASSERT_TRUE(l) << l.error().Message();
  Server srv(s, {}, FatalExitEnv());
  EXPECT_EQ(srv.p.Wait(), 1) << srv.p.Describe();
  EXPECT_THAT(srv.p.Stderr(), HasSubstr("Failed to start server: "));
  blocker.Close();
}

TEST(Server, StartWaitsForTheStartUpLock) {
  Site s;
  fs::create_directories(s.data);
  auto lock = config::TakeLock(s.data + "/tavrind.lock");
  ASSERT_TRUE(lock);
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForOutput("Loading configuration file from", 30s)) << srv.p.Describe();
  // Held at the lock: the port stays closed.
  EXPECT_FALSE(srv.p.WaitForPort(s.port, 1500ms)) << srv.p.Describe();
  ASSERT_TRUE(lock->Unlock());
  EXPECT_TRUE(srv.p.WaitForPort(s.port, 60s)) << srv.p.Describe();
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
}

// What the README's first command does once it has built the program:
// first-run in the checkout, then the server from there (here a temporary
// directory stands for the checkout, and a patch file moves the listeners
// to free ports).
TEST(Server, FirstRunThenServeFromTheCheckout) {
  TAVRIN_REQUIRE_PROGRAM("openssl");
  testing::TempDir checkout;
  auto fr = testing::RunShell("cd " + checkout.path().string() + " && " +
                              (testing::SourceDir() / "scripts/first-run").string() + " 2>&1");
  ASSERT_EQ(fr.exit_code, 0) << fr.output;
  struct stat st {};
  ASSERT_EQ(::stat((checkout / "vantrel-tavrind.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((checkout / "var/tls/web.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(checkout / "var/tls/sensor-ca.key"));
  // Two random secrets of their own: the appliances' community string and
  // the password the server logs in to software sensors with.
  vxjson::JSONObject written;
  ASSERT_TRUE(vxjson::Decode(testing::ReadFile(checkout / "vantrel-tavrind.conf"), written));
  const auto messaging = written.AsObject("messaging");
  const std::string community = messaging.AsString("community-string");
  const std::string soft_pw = messaging.AsString("soft-sensor-api-password");
  EXPECT_THAT(community, ::testing::MatchesRegex("[0-9a-f]{48}"));
  EXPECT_THAT(soft_pw, ::testing::MatchesRegex("[0-9a-f]{48}"));
  EXPECT_NE(community, soft_pw);
  // A second run keeps what exists.
  const auto conf_before = testing::ReadFile(checkout / "vantrel-tavrind.conf");
  const auto cert_before = testing::ReadFile(checkout / "var/tls/web.pem");
  ASSERT_EQ(testing::RunShell("cd " + checkout.path().string() + " && " +
                              (testing::SourceDir() / "scripts/first-run").string())
                .exit_code,
            0);
  EXPECT_EQ(testing::ReadFile(checkout / "vantrel-tavrind.conf"), conf_before);
  EXPECT_EQ(testing::ReadFile(checkout / "var/tls/web.pem"), cert_before);

  const int port = testing::FreePort();
  const int link = testing::FreePort();
  const auto patch = checkout.Write(
      "ports.json", util::Sprintf(R"({"bind-address": "127.0.0.1:%d", "messaging": {"http-options": {"bind-address":
        "127.0.0.1:%d"}}})",
                                  port, link));
  testing::ChildProcess p({.args = {Program(), "service-process-exec"},
                           .env = {"TAVRIN_CONFIG_PATCH_FILE=" + patch.string()},
                           .cwd = checkout.path()});
  ASSERT_TRUE(p.WaitForPort(port, 60s)) << p.Describe();
  vxsync::IoPool io(1);
  io.Start();
  web::TLSClientOptions o;
  o.ca_files = {(checkout / "var/tls/web.pem").string()};
  o.server_name = "localhost";
  auto tls = web::NewClientTLS(o);
  ASSERT_TRUE(tls) << tls.error().Message();
  auto r = web::Fetch(io, "GET", util::Sprintf("https://127.0.0.1:%d/ping", port), {.tls = *tls});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "OK");
  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Describe();
  // Software sensors get a password of their own, so no warning about it.
  EXPECT_THAT(p.Stderr(), ::testing::Not(HasSubstr("soft-sensor-api-password is not set"))) << p.Describe();

  // The shipped sample alone (TLS files present, no community string)
  // fails with exactly that message.
  auto sample = RunProgram({"-c", (testing::SourceDir() / "configs/vantrel-tavrind.conf").string(), "list-env"}, {},
                           checkout.path());
  EXPECT_EQ(sample.status, 1);
  EXPECT_THAT(sample.err,
              HasSubstr("ERROR: " + (testing::SourceDir() / "configs/vantrel-tavrind.conf").string() +
                        ": messaging configuration is missing the required parameter: community-string \n"));
}

// ---- user commands ----

// Runs the program on a pseudo-terminal, answering the first prompt; the
// terminal's whole output (echo included) and the exit status.
Outcome RunOnTerminal(std::vector<std::string> args, const std::string& prompt, const std::string& answer) {
  args.insert(args.begin(), Program());
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  Outcome o;
  if (pid < 0) return o;
  std::string seen;
  char buf[4096];
  bool answered = false;
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    seen.append(buf, static_cast<size_t>(n));
    if (!answered && seen.find(prompt) != std::string::npos) {
      const std::string line = answer + "\n";
      (void)!::write(master, line.data(), line.size());
      answered = true;
    }
  }
  ::close(master);
  int st = 0;
  ::waitpid(pid, &st, 0);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  o.out = seen;
  return o;
}

// The id printed on an "ID:" line.
std::string PrintedID(const std::string& out) {
  std::smatch m;
  if (std::regex_search(out, m, std::regex("\n    ID: +([0-9a-f-]{36})\n"))) return m[1];
  return "";
}
std::string PrintedPassword(const std::string& out) {
  std::smatch m;
  if (std::regex_search(out, m, std::regex("\n    Password: +(\\S+)\n"))) return m[1];
  return "";
}

std::string AuditText(const Site& s) {
  std::string audit;
  if (!fs::exists(s.data + "/audit")) return audit;
  for (const auto& e : fs::directory_iterator(s.data + "/audit")) audit += testing::ReadFile(e.path());
  return audit;
}

// The user commands against the store named by the site's configuration.
void ExerciseUserCommands(Site& s) {
  // Generated password, no role.
  auto alice = s.Cmd({"create-user", "alice"});
  ASSERT_EQ(alice.status, 0) << alice.err;
  EXPECT_THAT(alice.out, ::testing::StartsWith("User \"alice\" successfully created.\n\nUser info:\n    ID:"));
  EXPECT_THAT(alice.out, HasSubstr("\n    TavrinAdmin:  false\n\n"));
  const std::string alice_id = PrintedID(alice.out);
  EXPECT_EQ(alice_id.size(), 36u) << alice.out;
  EXPECT_EQ(PrintedPassword(alice.out).size(), 15u) << alice.out;

  // Administrator.
  auto bob = s.Cmd({"create-user", "-a", "bob"});
  ASSERT_EQ(bob.status, 0) << bob.err;
  EXPECT_THAT(bob.out, HasSubstr("\n    TavrinAdmin:  true\n\n"));

  // A typed password over a pipe: the prompt, then "[HIDDEN]".
  auto carol = RunWithInput({"-c", s.conf, "create-user", "-p", "carol"}, "Carol-pw-1\n");
  ASSERT_EQ(carol.status, 0) << carol.err;
  EXPECT_THAT(carol.out, ::testing::StartsWith("Enter new password: User \"carol\" successfully created."));
  EXPECT_EQ(PrintedPassword(carol.out), "[HIDDEN]");

  // On a terminal nothing of the answer is echoed.
  auto tty = RunOnTerminal({"-c", s.conf, "create-user", "-p", "tina"}, "Enter new password: ", "Tina-secret-9");
  EXPECT_EQ(tty.status, 0) << tty.out;
  EXPECT_THAT(tty.out, HasSubstr("User \"tina\" successfully created."));
  EXPECT_THAT(tty.out, ::testing::Not(HasSubstr("Tina-secret-9")));

  // A hash, taken unchanged.
  auto dave = RunWithInput({"-c", s.conf, "create-user", "-P", "dave"},
                           "$2b$10$abcdefghijklmnopqrstuuN3aZ8bX1y2Q3w4E5r6T7y8U9i0O1pAa\n");
  ASSERT_EQ(dave.status, 0) << dave.err;
  EXPECT_EQ(PrintedPassword(dave.out), "[HIDDEN]");

  // Refusals end with status 1, in the system's own words.
  struct Refusal {
    std::vector<std::string> args;
    std::string err;  // exact, without log lines
  };
  const std::string long_name(256, 'n');
  const std::vector<Refusal> refusals = {
      {{"create-user", "alice"},
       "Could not create user \"alice\".\n\nDiagnostic:\n     a user named \"alice\" already exists\n\n"},
      {{"create-user", long_name},
       "Could not create user \"" + long_name +
           "\".\n\nDiagnostic:\n     The query failed [err creating user invalid username: it must be at most 255 "
           "characters]\n\n"},
      {{"reset-password", "nobody"},
       "Could not reset password for user \"nobody\".\n\nDiagnostic:\n     no local user named \"nobody\"\n\n"},
      {{"delete-user", "00000000-0000-0000-0000-000000000000"},
       "Could not delete user \"00000000-0000-0000-0000-000000000000\".\n\nDiagnostic:\n     no user with ID "
       "\"00000000-0000-0000-0000-000000000000\"\n\n"},
      {{"set-env", "lower", "x"},
       "Failed to set environment variable \"lower\".\n\nMessage:\n     Name must have VANTREL_ or TAVRIN_ prefix and "
       "be a correctly formed environment variable name\nDiagnostic:\n     bad name\n\n"},
  };
  for (const auto& r : refusals) {
    auto o = s.Cmd(r.args);
    EXPECT_EQ(o.status, 1) << ::testing::PrintToString(r.args);
    EXPECT_EQ(o.out, "") << ::testing::PrintToString(r.args);
    EXPECT_EQ(WithoutLog(o.err), r.err) << ::testing::PrintToString(r.args);
  }
  // Only blanks: on a terminal the answer is empty; over a pipe the line
  // holds no word.
  auto blank = RunOnTerminal({"-c", s.conf, "create-user", "-p", "erin"}, "Enter new password: ", "   ");
  EXPECT_EQ(blank.status, 1);
  EXPECT_THAT(blank.out, HasSubstr("Could not create user \"erin\".\r\n\r\nDiagnostic:\r\n     provide a non-null "
                                   "password\r\n"));
  auto piped = RunWithInput({"-c", s.conf, "create-user", "-p", "erin"}, "   \n");
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(WithoutLog(piped.err), "Could not create user \"erin\".\n\nDiagnostic:\n     unexpected newline\n\n");
  auto two_words = RunWithInput({"-c", s.conf, "create-user", "-p", "erin"}, "two words\n");
  EXPECT_EQ(WithoutLog(two_words.err), "Could not create user \"erin\".\n\nDiagnostic:\n     expected newline\n\n");

  // Password resets: generated, typed, and for a user who does not exist.
  auto reset = s.Cmd({"reset-password", "alice"});
  ASSERT_EQ(reset.status, 0) << reset.err;
  EXPECT_THAT(reset.out, ::testing::StartsWith("Password reset for user \"alice\".\n\nUser info:\n    ID:"));
  EXPECT_EQ(PrintedID(reset.out), alice_id);
  EXPECT_EQ(PrintedPassword(reset.out).size(), 15u);
  auto typed = RunWithInput({"-c", s.conf, "reset-password", "-p", "alice"}, "Alice-new-2\n");
  ASSERT_EQ(typed.status, 0) << typed.err;
  EXPECT_EQ(PrintedPassword(typed.out), "[HIDDEN]");

  // The service's own synchronisation: created, then updated.
  auto sync = RunWithInput({"-c", s.conf, "service-process-sync-user", "-a", "svc"},
                           "$2b$10$synchashsynchashsynchaOq9G1dGZk0oXqD6l9mF2bT3nU4cV5e\n");
  ASSERT_EQ(sync.status, 0) << sync.err;
  EXPECT_THAT(sync.out, HasSubstr("Password synced for user \"svc\".\n\nUser info:\n    ID:"));
  auto resync = RunWithInput({"-c", s.conf, "service-process-sync-user", "-m", "svc"}, "$2b$10$other\n");
  ASSERT_EQ(resync.status, 0) << resync.err;
  EXPECT_EQ(PrintedID(resync.out), PrintedID(sync.out));

  // Second factor and deletion by id; the second factor of no one is a
  // failure, in the command's failure lines.
  auto twofa = s.Cmd({"reset-user-2fa", alice_id});
  EXPECT_EQ(twofa.status, 0) << twofa.err;
  EXPECT_EQ(twofa.out, "Successfully reset 2fa enrollment for  \"" + alice_id + "\".\n\n");
  auto unknown = s.Cmd({"reset-user-2fa", "00000000-0000-0000-0000-000000000000"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(WithoutLog(unknown.err),
            "Could not reset 2fa enrollment for  \"00000000-0000-0000-0000-000000000000\".\n\nDiagnostic:\n     no "
            "user with ID \"00000000-0000-0000-0000-000000000000\"\n\n");
  auto del = s.Cmd({"delete-user", alice_id});
  EXPECT_EQ(del.out, "User \"" + alice_id + "\" successfully deleted.\n\n");
  auto gone = s.Cmd({"reset-password", "alice"});
  EXPECT_THAT(WithoutLog(gone.err), HasSubstr("Could not reset password for user \"alice\"."));

  // One audit record per change, failures included; none for a failed prompt.
  const auto audit = AuditText(s);
  for (const char* want :
       {"Created user: alice", "Created user: bob",
        "CreateUser unable to create user: ", "Reset password for user: alice",
        "ResetPassword error finding user: ", "SyncUser created user: svc", "SyncUser Updated user: svc",
        "Reset 2FA for user: UUID ", "ResetUser2FA unable to update user: no user with ID ", "Deleted user: UUID "})
    EXPECT_THAT(audit, HasSubstr(want)) << want;
  EXPECT_THAT(audit, ::testing::Not(HasSubstr("erin")));
  // No secret reaches the audit log.
  EXPECT_THAT(audit, ::testing::Not(HasSubstr("Carol-pw-1")));
  EXPECT_THAT(audit, ::testing::Not(HasSubstr(PrintedPassword(alice.out))));
}

TEST(UserCommands, OnTheSQLiteStore) {
  Site s;
  ExerciseUserCommands(s);
  EXPECT_TRUE(fs::exists(s.data + "/admin"));
}

TEST(UserCommands, OnPostgreSQL) {
  sql::testsupport::PostgresPeer pg;
  TAVRIN_START_PEER(pg);
  Site s;
  UsePostgres(s, pg);
  if (HasFatalFailure()) return;
  ExerciseUserCommands(s);
  EXPECT_FALSE(fs::exists(s.data + "/admin"));
}

// What a shell command prints is its result alone: at the default level its
// log (configuration loading, store migrations) stays quiet, so a terminal
// shows the result; the level of TAVRIN_LOG_LEVEL or "log-level" brings the
// log back, on standard error only.
TEST(Program, ShellCommandsPrintTheirResultAlone) {
  Site s;
  auto created = s.Cmd({"create-user", "pat"});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string pat_id = PrintedID(created.out);
  struct Case {
    std::vector<std::string> args;
    std::string out_starts;
  };
  const std::vector<Case> cases = {
      {{"list-env"}, "Environment variables.\n"},
      {{"buildinfo"}, "Build info.\n"},
      {{"set-env", "TAVRIN_A", "1"}, "Environment variable \"TAVRIN_A\" successfully saved.\n"},
      {{"delete-env", "TAVRIN_A"}, "Environment variable \"TAVRIN_A\" successfully deleted.\n"},
      {{"create-user", "quinn"}, "User \"quinn\" successfully created.\n"},
      {{"reset-password", "quinn"}, "Password reset for user \"quinn\".\n"},
      {{"reset-user-2fa", pat_id}, "Successfully reset 2fa enrollment for  \""},
      {{"delete-user", pat_id}, "User \"" + pat_id + "\" successfully deleted.\n"},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    auto o = s.Cmd(c.args);
    EXPECT_EQ(o.status, 0) << label << o.err;
    EXPECT_THAT(o.out, ::testing::StartsWith(c.out_starts)) << label;
    EXPECT_EQ(o.err, "") << label;
  }
  // On a terminal, where both streams meet, the result is all there is.
  auto tty = RunOnTerminal({"-c", s.conf, "list-env"}, "no prompt", "");
  EXPECT_EQ(tty.status, 0);
  EXPECT_EQ(tty.out, "Environment variables.\r\n\r\n\r\n");
  // A level asked for: the log on standard error, the result unchanged.
  auto by_env = RunProgram({"-c", s.conf, "list-env"}, {"TAVRIN_LOG_LEVEL=INFO"});
  EXPECT_EQ(by_env.status, 0);
  EXPECT_EQ(by_env.out, "Environment variables.\n\n\n");
  EXPECT_THAT(by_env.err, HasSubstr("Loading configuration file from " + s.conf));
  // A level of WARN named by the environment holds from the first line: no
  // INFO line before the configuration is read, and no line without a level.
  auto quiet = RunProgram({"-c", s.conf, "set-env", "TAVRIN_B", "1"}, {"TAVRIN_LOG_LEVEL=WARN"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_THAT(quiet.out, ::testing::StartsWith("Environment variable \"TAVRIN_B\" successfully saved.\n"));
  EXPECT_EQ(quiet.err, "");
  Site fresh;
  fresh.extra = vxjson::JSONObject{{"log-level", vxjson::JSONValue("INFO")}};
  fresh.Write();
  auto by_file = fresh.Cmd({"list-env"});
  EXPECT_EQ(by_file.status, 0);
  EXPECT_EQ(by_file.out, "Environment variables.\n\n\n");
  EXPECT_THAT(by_file.err, HasSubstr("Running admin database migration"));
}

// Logins routed to the RADIUS provider of "radius-config" and to the
// TACACS+ provider of the "tacacs-plus" block, each against its server.
TEST(Server, RadiusAndTacacsLogins) {
  testing::FreeRadiusPeer radius("radius-shared",
                                 "alice Cleartext-Password := \"wonder land\"\n"
                                 "challenge Cleartext-Password := \"x\"\n"
                                 "\tReply-Message := \"Enter the code from your token\"\n");
  TAVRIN_START_PEER(radius);
  testing::TacacsServer tacacs("tacacs-shared");
  tacacs.AddUser("tina", "turner");
  tacacs.Authorize("tina", "service=vantrel-global_viewer", 1);

  Site s;
  const auto toml =
      s.dir.Write("radius.toml",
                  util::Sprintf("Enable = true\nAddress = %q\nSharedSecret = \"radius-shared\"\n", radius.address()));
  ::chmod(toml.c_str(), 0600);
  vxjson::JSONObject tacacs_block;
  ASSERT_TRUE(vxjson::Decode(util::Sprintf(R"({"server": %q, "shared-secret": "tacacs-shared", "enable": true,
                                              "authz-role-mapping": [{"role": "global_viewer"}]})",
                                           tacacs.address()),
                             tacacs_block));
  s.extra = vxjson::JSONObject{
      {"allow-insecure-web", vxjson::JSONValue(true)},
      {"insecure-web-bind-address", vxjson::JSONValue(util::Sprintf("127.0.0.1:%d", s.insecure_port))},
      {"radius-config", vxjson::JSONValue(toml.string())},
      {"tacacs-plus", vxjson::JSONValue(tacacs_block)}};
  s.Write();
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.insecure_port, 60s)) << srv.p.Describe();

  vxsync::IoPool io(2);
  io.Start();
  const std::string http = util::Sprintf("http://127.0.0.1:%d", s.insecure_port);
  struct Case {
    std::string body;
    int status;
    std::string message;  // "" on success
    bool challenge;
  };
  const std::vector<Case> cases = {
      {R"({"username": "alice", "password": "wonder land", "method": "radius"})", 200, "", false},
      {R"({"username": "alice", "password": "wonder land", "method": "radius"})", 200, "", false},
      {R"({"username": "alice", "password": "wrong", "method": "radius"})", 401, "Login failed.", false},
      {R"({"username": "challenge", "password": "x", "method": "radius"})", 401, "Enter the code from your token",
       true},
      {R"({"username": "tina", "password": "turner", "method": "tacacs-plus"})", 200, "", false},
      {R"({"username": "tina", "password": "wrong", "method": "tacacs-plus"})", 401, "Invalid username or password.",
       false},
      // The default provider is TACACS+ when it is enabled.
      {R"({"username": "tina", "password": "turner"})", 200, "", false},
  };
  std::string first_id;
  for (const auto& c : cases) {
    auto r = web::Fetch(io, "POST", http + "/tavrin/v1/login", {}, c.body, JSONBodyHeaders());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.body << ": " << r->body;
    vxjson::JSONObject reply;
    ASSERT_TRUE(vxjson::Decode(r->body, reply)) << r->body;
    if (c.status == 200) {
      EXPECT_FALSE(reply.AsString("token").empty()) << r->body;
      if (reply.AsString("username") == "alice") {
        EXPECT_EQ(reply.AsString("authenticator"), "radius") << r->body;
        if (first_id.empty()) first_id = reply.AsString("id");
        EXPECT_EQ(reply.AsString("id"), first_id) << "the second login finds the user the first created";
      }
    } else {
      EXPECT_EQ(reply.AsString("message"), c.message) << r->body;
      EXPECT_EQ(reply.AsBoolean("challenge_required"), c.challenge) << r->body;
    }
  }
  auto settings = web::Fetch(io, "GET", http + "/tavrin/v1/settings/public");
  ASSERT_TRUE(settings);
  vxjson::JSONObject pub;
  ASSERT_TRUE(vxjson::Decode(settings->body, pub)) << settings->body;
  auto radius_enable = pub.ValueAsString("radius.enable");
  ASSERT_TRUE(radius_enable) << settings->body;
  EXPECT_EQ(radius_enable->first, "true") << settings->body;
  EXPECT_EQ(pub.AsString("default_authenticator"), "tacacs-plus") << settings->body;
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
  EXPECT_THAT(srv.p.Stderr(), ::testing::Not(HasSubstr("tacacs-shared")));
  EXPECT_THAT(srv.p.Stderr(), ::testing::Not(HasSubstr("radius-shared")));
}

// Logins routed to the LDAP provider of the INI file that "auth" names; a
// second start whose directory cannot be reached still serves.
TEST(Server, LDAPLogins) {
  testing::SlapdPeer slapd(
      "dn: ou=people,dc=tavrin,dc=test\nobjectClass: organizationalUnit\nou: people\n\n"
      "dn: uid=dora,ou=people,dc=tavrin,dc=test\nobjectClass: inetOrgPerson\nuid: dora\ncn: Dora\nsn: D\n"
      "userPassword: explorer\n\n"
      "dn: cn=viewers,dc=tavrin,dc=test\nobjectClass: groupOfNames\ncn: viewers\n"
      "member: uid=dora,ou=people,dc=tavrin,dc=test\n");
  TAVRIN_START_PEER(slapd);
  auto ini_text = [&](int port) {
    return util::Sprintf(
        "[service_provider]\nservice.enable = true\nldap.server = 127.0.0.1:%d\nldap.encryption = starttls\n"
        "ldap.ca_bundle = %s\nldap.user_base_dn = ou=people,dc=tavrin,dc=test\n"
        "ldap.group_base_dn = dc=tavrin,dc=test\nldap.user_search_template = (uid=%%(username)s)\n"
        "ldap.group_object_class = groupOfNames\nldap.bind_dn = %s\nldap.bind_password = %s\n"
        "[tavrin_roles_to_ldap_groups]\nglobal_viewer = viewers\n",
        port, slapd.ca_file().string(), slapd.root_dn(), slapd.root_password());
  };
  for (bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "reachable" : "unreachable");
    testing::ReservedPort nothing;
    Site s;
    const auto ini = s.dir.Write("ldap.ini", ini_text(reachable ? slapd.port() : nothing.port()));
    ::chmod(ini.c_str(), 0600);
    vxjson::JSONObject auth;
    ASSERT_TRUE(
        vxjson::Decode(util::Sprintf(R"({"plugins": {"ldap": {"config-file-path": %q}}})", ini.string()), auth));
    s.extra = vxjson::JSONObject{
        {"allow-insecure-web", vxjson::JSONValue(true)},
        {"insecure-web-bind-address", vxjson::JSONValue(util::Sprintf("127.0.0.1:%d", s.insecure_port))},
        {"auth", vxjson::JSONValue(auth)}};
    s.Write();
    Server srv(s);
    ASSERT_TRUE(srv.p.WaitForPort(s.insecure_port, 60s)) << srv.p.Describe();

    vxsync::IoPool io(2);
    io.Start();
    const std::string http = util::Sprintf("http://127.0.0.1:%d", s.insecure_port);
    struct Case {
      std::string body;
      int status;
      std::string message;
    };
    std::vector<Case> cases = {
        {R"({"username": "dora", "password": "explorer", "method": "ldap"})", 200, ""},
        {R"({"username": "dora", "password": "wrong", "method": "ldap"})", 401, "Invalid username or password."},
        // LDAP is the default provider once enabled.
        {R"({"username": "dora", "password": "explorer"})", 200, ""},
    };
    if (!reachable)
      cases = {{R"({"username": "dora", "password": "explorer", "method": "ldap"})", 401, "Login failed."}};
    for (const auto& c : cases) {
      auto r = web::Fetch(io, "POST", http + "/tavrin/v1/login", {}, c.body, JSONBodyHeaders());
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->status, c.status) << c.body << ": " << r->body;
      vxjson::JSONObject reply;
      ASSERT_TRUE(vxjson::Decode(r->body, reply)) << r->body;
      if (c.status == 200) {
        EXPECT_EQ(reply.AsString("authenticator"), "ldap") << r->body;
      } else {
        EXPECT_EQ(reply.AsString("message"), c.message) << r->body;
      }
    }
    auto settings = web::Fetch(io, "GET", http + "/tavrin/v1/settings/public");
    ASSERT_TRUE(settings);
    vxjson::JSONObject pub;
    ASSERT_TRUE(vxjson::Decode(settings->body, pub)) << settings->body;
    EXPECT_EQ(pub.AsString("default_authenticator"), "ldap") << settings->body;
    EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
    if (!reachable) {
      EXPECT_THAT(srv.p.Stderr(), HasSubstr("LDAP setup failed: ldap connect failed: "));
    }
    EXPECT_THAT(srv.p.Stderr(), ::testing::Not(HasSubstr(slapd.root_password())));
  }
}

// ---- the running server under hostile and careless clients ----

using tavrin::testing::RawClient;

int64_t RSSKiB(pid_t pid) {
  std::string status = testing::ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stoll(status.substr(at + 6));
}

uint64_t AuditBytes(const std::string& data) {
  uint64_t n = 0;
  for (const auto& e : fs::directory_iterator(data + "/audit")) n += fs::file_size(e.path());
  return n;
}

// A server with a plain-HTTP listener for the raw clients, and a client
// pool for the well-behaved ones.
struct PlainSite {
  Site s;
  std::optional<Server> srv;
  vxsync::IoPool io{4};
  std::string http;
  explicit PlainSite(std::vector<std::string> env = {}) {
    s.extra = vxjson::JSONObject{
        {"allow-insecure-web", vxjson::JSONValue(true)},
        {"insecure-web-bind-address", vxjson::JSONValue(util::Sprintf("127.0.0.1:%d", s.insecure_port))},
        {"saml-config", vxjson::JSONValue((s.dir / "no-saml.ini").string())}};
    s.Write();
    srv.emplace(s, std::vector<std::string>{}, std::move(env));
    io.Start();
    http = util::Sprintf("http://127.0.0.1:%d", s.insecure_port);
  }
  ~PlainSite() {
    io.Stop();
    io.Join();
  }
  bool Ping() {
    auto r = web::Fetch(io, "GET", http + "/ping");
    return r && r->status == 200 && r->body == "OK";
  }
  // SIGTERM: an orderly stop within the drain.
  void StopWithinTheDrain() {
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(srv->Stop(), 0) << srv->p.Describe();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
  }
};

TEST(Server, HostileClientsCannotWedgeIt) {
  // Under the address sanitizer freed memory waits in a quarantine and is
  // given back late: without both, the program's own figures show.
  const char* asan = std::getenv("ASAN_OPTIONS");
  PlainSite h({std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
               "quarantine_size_mb=0:allocator_release_to_os_interval_ms=100"});
  auto& s = h.s;
  auto& srv = *h.srv;
  ASSERT_TRUE(srv.p.WaitForPort(s.insecure_port, 60s)) << srv.p.Describe();
  auto ping = [&h] { return h.Ping(); };

  // Login bodies that announce more than they send, then hang up: none of
  // them takes a handler thread.
  for (int i = 0; i < 256; ++i) {
    RawClient c(s.insecure_port);
    ASSERT_TRUE(c.ok());
    c.Send(
        "POST /tavrin/v1/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
        "{\"username\":");
  }
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(ping()) << srv.p.Describe();
    fastest = std::min(fastest, std::chrono::steady_clock::now() - t0);
  }
  EXPECT_LT(fastest, 100ms);
  // Every handler thread is free: more requests than there are threads,
  // each needing one, all answer.
  {
    std::vector<std::future<bool>> many;
    for (int i = 0; i < 64; ++i) many.push_back(std::async(std::launch::async, ping));
    for (auto& f : many) EXPECT_TRUE(f.get());
  }

  // Large unauthenticated bodies: what they cost in memory stays small and
  // goes again; refused requests leave no body in the audit file.
  const int64_t rss_before = RSSKiB(srv.p.pid());
  std::atomic<int64_t> rss_peak{rss_before};
  std::atomic<bool> sending{true};
  std::thread sampler([&] {
    while (sending) {
      rss_peak = std::max<int64_t>(rss_peak, RSSKiB(srv.p.pid()));
      std::this_thread::sleep_for(20ms);
    }
  });
  {
    std::vector<std::future<int>> posts;
    for (int i = 0; i < 16; ++i)
      posts.push_back(std::async(std::launch::async, [&] {
        RawClient c(s.insecure_port);
        return c.Post("/tavrin/v1/sensors", "application/json", 100 << 20);
      }));
    for (auto& f : posts) EXPECT_EQ(f.get(), 401);
  }
  sending = false;
  sampler.join();
#ifndef __SANITIZE_THREAD__
  // (Under ThreadSanitizer the figures are mostly its shadow memory, which
  // grows with every byte the program touches: they are not checked there.)
  EXPECT_LT(rss_peak - rss_before, 64 * 1024) << "KiB grown, from " << rss_before;
  bool settled = false;
  for (int i = 0; i < 100 && !settled; ++i) {
    settled = RSSKiB(srv.p.pid()) - rss_before < 16 * 1024;
    if (!settled) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(settled) << RSSKiB(srv.p.pid()) << " KiB, from " << rss_before;
#endif
  EXPECT_TRUE(fs::is_empty(s.data + "/request-bodies")) << "body files have no names and go with their request";

  const uint64_t audit_before = AuditBytes(s.data);
  for (int i = 0; i < 100; ++i) {
    RawClient c(s.insecure_port);
    EXPECT_EQ(c.Post("/tavrin/v1/sensors", "application/json", 5 << 20), 401);
  }
  EXPECT_LT(AuditBytes(s.data) - audit_before, 1u << 20);
  // Anyone may post a login: its body is bounded far below the limit.
  {
    RawClient c(s.insecure_port);
    EXPECT_EQ(c.Post("/tavrin/v1/login", "application/json", 100 << 10), 413);
  }
  // Chunked bodies past a route's own limit (the login's 64 KiB, the GraphQL
  // endpoint's 10 MiB of JSON) are refused at it, as an announced length
  // is, instead of being read to their end: the answer comes while the
  // client is still sending (what the socket buffers hold beyond the limit
  // is all it got to send). Without a session the endpoint's guard answers.
  MakeRoot(s, "Root-pass-1");
  auto login =
      web::Fetch(h.io, "POST", h.http + "/tavrin/v1/login", {}, R"({"username":"root","password":"Root-pass-1"})",
                 webctx::Headers{{"Content-Type", "application/json"}});
  ASSERT_TRUE(login && login->status == 200) << (login ? login->body : login.error().Message());
  vxjson::JSONObject session;
  ASSERT_TRUE(vxjson::Decode(login->body, session));
  const std::string bearer = "Authorization: Bearer " + session.AsString("token") + "\r\n";
  struct Chunked {
    const char* path;
    std::string headers;
    int status;
    size_t limit;
  };
  for (const auto& c : {Chunked{"/tavrin/v1/login", "", 413, 64 << 10}, Chunked{"/graph/query", bearer, 413, 10 << 20},
                        Chunked{"/graph/query", "", 401, 10 << 20}}) {
    RawClient client(s.insecure_port);
    auto [status, sent] = client.PostChunked(c.path, "application/json", 100 << 20, c.headers);
    EXPECT_EQ(status, c.status) << c.path << srv.p.Describe();
    EXPECT_LT(sent, c.limit + (32 << 20)) << c.path << ": read to its end";
  }
  EXPECT_TRUE(ping()) << srv.p.Describe();
  h.StopWithinTheDrain();
}

TEST(Server, SlowClientsAreCutAtTheirDeadlines) {
  TAVRIN_REQUIRE_PROGRAM("wrk");
  // A thousand connections at once, on both sides (the server inherits it).
  rlimit nofile{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
  if (nofile.rlim_cur < 4096 && nofile.rlim_max > nofile.rlim_cur) {
    nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &nofile), 0);
  }
  ASSERT_GE(nofile.rlim_cur, 2200u) << "too few descriptors for the slow clients";
  PlainSite h;
  auto& s = h.s;
  auto& srv = *h.srv;
  ASSERT_TRUE(srv.p.WaitForPort(s.insecure_port, 60s)) << srv.p.Describe();
  const std::string http = h.http;
  auto ping = [&h] { return h.Ping(); };

  // 500 clients that stall in their body, 500 that trickle their head and
  // 100 that trickle their body (a byte a second, which never stalls), while
  // wrk measures "/ping": each slow client is cut at its deadline, the rest
  // of the clients never notice. The figure without them, measured first,
  // says what this machine gives at the moment.
  auto p99 = [&](const std::string& seconds) {
    auto wrk = testing::RunShell("wrk -t2 -c16 -d" + seconds + "s --latency " + http + "/ping 2>&1");
    EXPECT_EQ(wrk.exit_code, 0) << wrk.output;
    EXPECT_THAT(wrk.output, ::testing::Not(HasSubstr("Non-2xx"))) << wrk.output;
    std::smatch m;
    if (!std::regex_search(wrk.output, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s)\b)"))) {
      ADD_FAILURE() << wrk.output;
      return 1e9;
    }
    const double ms = std::stod(m[1]) * (m[2] == "us" ? 0.001 : m[2] == "s" ? 1000 : 1);
    std::cout << "wrk /ping p99 " << ms << " ms\n" << wrk.output;
    return ms;
  };
  const double quiet_p99 = p99("5");
  std::vector<std::unique_ptr<RawClient>> bodies, heads, trickles;
  for (int i = 0; i < 100; ++i) {
    trickles.push_back(std::make_unique<RawClient>(s.insecure_port));
    ASSERT_TRUE(trickles.back()->ok());
    trickles.back()->Send(
        "POST /tavrin/v1/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{");
  }
  for (int i = 0; i < 500; ++i) {
    bodies.push_back(std::make_unique<RawClient>(s.insecure_port));
    ASSERT_TRUE(bodies.back()->ok());
    bodies.back()->Send(
        "POST /tavrin/v1/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{");
    heads.push_back(std::make_unique<RawClient>(s.insecure_port));
    ASSERT_TRUE(heads.back()->ok());
    heads.back()->Send("GET /ping HTTP/1.1\r\n");
  }
  const auto slow_start = std::chrono::steady_clock::now();
  // Connections are accepted in their order: once a later one is answered,
  // every slow client is in, and wrk measures them sitting there.
  ASSERT_TRUE(ping()) << srv.p.Describe();
  const double slow_p99 = p99("10");
  // Under 50 ms, or (on a machine busy with other work) no worse than twice
  // the figure without the slow clients.
  EXPECT_LT(slow_p99, std::max(50.0, 2 * quiet_p99 + 10)) << "without the slow clients: " << quiet_p99 << " ms";
  // The slow heads go at 30 s; the stalled and the trickled bodies once
  // their 30 s and what their bytes earned at 1 KiB/s are used up (with
  // 408), before the 60 s a stall alone is allowed.
  size_t heads_cut = 0, bodies_cut = 0, timeouts = 0, trickles_cut = 0, trickle_timeouts = 0;
  std::vector<std::string> trickled(trickles.size());  // what each trickling client was answered
  while (std::chrono::steady_clock::now() - slow_start < 90s &&
         (heads_cut < 500 || bodies_cut < 500 || trickles_cut < 100)) {
    std::this_thread::sleep_for(1s);
    heads_cut = bodies_cut = timeouts = trickles_cut = trickle_timeouts = 0;
    for (size_t i = 0; i < trickles.size(); ++i) {
      if (trickles[i]->ClosedByServer(trickled[i]))
        ++trickles_cut;
      else if (trickled[i].empty())
        trickles[i]->Send(" ");  // one byte of the body each second
      trickle_timeouts += trickled[i].starts_with("HTTP/1.1 408");
    }
    for (auto& c : heads) {
      std::string got;
      if (c->ClosedByServer(got))
        ++heads_cut;
      else
        c->Send("X");  // one byte of a header field each second
    }
    for (auto& c : bodies) {
      std::string got;
      if (c->ClosedByServer(got)) ++bodies_cut;
      timeouts += got.starts_with("HTTP/1.1 408");
    }
  }
  const auto cut_after = std::chrono::steady_clock::now() - slow_start;
  EXPECT_EQ(heads_cut, 500u);
  EXPECT_EQ(bodies_cut, 500u);
  EXPECT_EQ(trickles_cut, 100u);
  EXPECT_EQ(trickle_timeouts, 100u);
  EXPECT_GE(cut_after, 30s) << "not before the deadline";
  EXPECT_LT(cut_after, 55s) << "a trickled body outlasted its least rate";
  EXPECT_TRUE(ping()) << srv.p.Describe();

  // Stopped while slow clients are still connected: an orderly stop.
  for (auto& c : bodies) {
    c = std::make_unique<RawClient>(s.insecure_port);
    c->Send("POST /tavrin/v1/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
  }
  h.StopWithinTheDrain();
}

// One server per data directory: a second one, on the same port or another,
// leaves before it touches anything; shell commands meanwhile append to the
// running server's audit file.
TEST(Server, OneServerPerDataPath) {
  Site s;
  Server first(s);
  ASSERT_TRUE(first.p.WaitForPort(s.port, 60s)) << first.p.Describe();
  const std::string audit_file = s.data + "/audit/audit_log.json";
  ASSERT_TRUE(fs::exists(audit_file));
  struct stat before {};
  ASSERT_EQ(::stat(audit_file.c_str(), &before), 0);
  const int first_port = s.port;
  for (bool same_port : {true, false}) {
    s.port = same_port ? first_port : testing::FreePort();
    s.Write();
    Server second(s);
    EXPECT_EQ(second.p.Wait(), 1) << second.p.Describe();
    EXPECT_THAT(
        LogMessages(second.p.Stderr()),
        ::testing::Contains(util::Sprintf("another server is running on data path %s (pid %d)", s.data, first.p.pid())))
        << second.p.Stderr();
    EXPECT_THAT(second.p.Stderr(), ::testing::Not(HasSubstr("Starting web server")));
  }
  s.port = first_port;
  s.Write();
  for (int i = 0; i < 10; ++i) {
    auto o = s.Cmd({"set-env", "TAVRIN_N", std::to_string(i)});
    EXPECT_EQ(o.status, 0) << o.err;
  }
  struct stat after {};
  ASSERT_EQ(::stat(audit_file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the live file was never renamed";
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(s.data + "/audit")) files.push_back(e.path().filename().string());
  EXPECT_THAT(files, ::testing::ElementsAre("audit_log.json"));
  // The server's and the commands' records in the one file.
  EXPECT_THAT(testing::ReadFile(audit_file), HasSubstr("AuditStartSucceeded"));
  EXPECT_EQ(first.Stop(), 0) << first.p.Describe();
}

// The files that hold secrets are the owner's alone, and a looser mode left
// by someone else is tightened at the next start.
TEST(Server, SecretFilesArePrivate) {
  Site s;
  {
    Server srv(s);
    ASSERT_TRUE(srv.p.WaitForPort(s.port, 60s)) << srv.p.Describe();
    EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
  }
  auto mode = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01;
  };
  EXPECT_EQ(mode(s.data), 0700u);
  EXPECT_EQ(mode(s.data + "/audit"), 0700u);
  EXPECT_EQ(mode(s.data + "/request-bodies"), 0700u);
  EXPECT_EQ(mode(s.data + "/admin"), 0600u);
  for (const auto& e : fs::directory_iterator(s.data)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(mode(e.path().string()) & 077, 0u) << e.path();
    }
  }
  ::chmod(s.data.c_str(), 0755);
  ::chmod((s.data + "/admin").c_str(), 0644);
  Server srv(s);
  ASSERT_TRUE(srv.p.WaitForPort(s.port, 60s)) << srv.p.Describe();
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
  EXPECT_EQ(mode(s.data), 0700u);
  EXPECT_EQ(mode(s.data + "/admin"), 0600u);
  auto lines = LogMessages(srv.p.Stderr());
  EXPECT_THAT(
      lines, ::testing::Contains("directory " + s.data + " had mode 0755, open to group or others; tightened to 0700"));
  EXPECT_THAT(lines, ::testing::Contains("file " + s.data +
                                         "/admin had mode 0644, open to group or others; tightened to 0600"));
  // A healthy start without RADIUS or LDAP files says so, no error.
  EXPECT_THAT(srv.p.Stderr(), ::testing::Not(HasSubstr("\"ERROR\"")));
}

// Configuration mistakes: each named with its file and key, and the status
// the program ends with.
TEST(Program, ConfigurationMistakes) {
  struct Case {
    std::string name;
    std::function<void(Site&)> spoil;
    std::vector<std::string> args;
    int status;
    std::string message;  // in standard error; "%c" stands for the configuration path
  };
  const std::vector<Case> cases = {
      {"unknown key",
       [](Site& s) {
         s.extra = vxjson::JSONObject{{"colour", vxjson::JSONValue("red")}};
         s.Write();
       },
       {"list-env"},
       0,
       "unknown configuration key \"colour\" in %c"},
      {"misspelt key",
       [](Site& s) {
         s.extra = vxjson::JSONObject{{"insecure-web-bind-adress", vxjson::JSONValue("127.0.0.1:1")}};
         s.Write();
       },
       {"list-env"},
       0,
       "unknown configuration key \"insecure-web-bind-adress\" in %c"},
      // The misspelt key is named before the check that misses it.
      {"misspelt nested key",
       [](Site& s) {
         auto text = testing::ReadFile(s.conf);
         text.replace(text.rfind("\"bind-address\""), 14, "\"bind-adress\"");
         s.dir.Write("vantrel-tavrind.conf", text);
       },
       {"list-env"},
       1,
       "unknown configuration key \"messaging.http-options.bind-adress\" in %c"},
      {"unreadable file",
       [](Site& s) {
         fs::remove(s.conf);
         fs::create_directories(s.conf);
       },
       {"list-env"},
       1,
       "cannot read configuration file %c: "},
      {"empty file", [](Site& s) { s.dir.Write("vantrel-tavrind.conf", ""); }, {"list-env"}, 1, "%c"},
      {"wrong type",
       [](Site& s) {
         s.extra = vxjson::JSONObject{{"web-req-size-limit", vxjson::JSONValue("big")}};
         s.Write();
       },
       {"list-env"},
       1,
       "web-req-size-limit"},
      {"missing certificate file",
       [](Site& s) { fs::remove(s.web.cert); },
       {"service-process-exec"},
       1,
       "%c: unable to read file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site s;
    c.spoil(s);
    testing::ChildProcess p({.args = [&] {
      std::vector<std::string> a = {Program(), "-c", s.conf};
      a.insert(a.end(), c.args.begin(), c.args.end());
      return a;
    }()});
    if (c.args[0] == "service-process-exec" && c.status == 0) ::kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.Wait(), c.status) << p.Describe();
    std::string want = c.message;
    if (auto at = want.find("%c"); at != std::string::npos) want.replace(at, 2, s.conf);
    EXPECT_THAT(p.Stderr(), HasSubstr(want)) << p.Describe();
  }
  // A port in use: the listener's failure, after everything else was fine.
  Site s;
  vxsync::IoPool io(1);
  io.Start();
  web::Server blocker(io, [](webctx::Context& c) { return c.String(200, "x"); });
  ASSERT_TRUE(blocker.ListenTCP(util::Sprintf("127.0.0.1:%d", s.port)));
  Server srv(s, {}, FatalExitEnv());
  EXPECT_EQ(srv.p.Wait(), 1) << srv.p.Describe();
  EXPECT_THAT(srv.p.Stderr(), HasSubstr(util::Sprintf("Failed to start server: ")));
  EXPECT_THAT(srv.p.Stderr(), HasSubstr(util::Sprintf("127.0.0.1:%d", s.port)));
  blocker.Close();
  io.Stop();
  io.Join();
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
