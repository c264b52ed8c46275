/*
 * Loads many small variations of one valid configuration and checks what the loader refuses, fills
 * in, publishes and logs; the locks, file modes, TACACS+ records and the generated key reference
 * are checked beside it. The configuration tests mostly follow one path: Fixture builds a valid
 * JSON record, With and Without edit it at a dotted path, Write puts it on disk, and Initialize
 * reads it back with an environment taken from a map. A load also publishes values for the whole
 * process, such as the single-sensor mode and the block list, so tests that depend on these reset
 * them by hand. The lock tests use real files, and one of them a forked child.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <map>
#include <set>

#include "config/reference.h"
#include "lib/globals/process.h"
#include "lib/util/duration.h"
#include "lib/vxjson/codec.h"
#include "serversettings/serversettings.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A data directory, the web key pair and a sensor CA file, and a valid
// configuration naming them; each test changes the JSON before loading.
struct Fixture {
  // The fixture's files and the data path lie under this directory, so a Fixture shares no files
  // with another one.
  testing::TempDir dir;
  std::string data, cert, key, ca, link_cert, link_key;
  // Stands for the process environment. It is consulted during the load and not when Env() is
  // called, so a test may change it between two loads of the same fixture.
  std::map<std::string, std::string> env;

  // The data directory is only named here and not created, because validation is expected to make
  // it. The web key's mode is set by hand since a key that others can read is refused, which would
  // fail the tests that need a load to succeed.
  Fixture() {
    data = (dir / "data").string();
    cert = dir.Write("tls/web.pem", "cert").string();
    key = dir.Write("tls/web.key", "key").string();
    ::chmod(key.c_str(), 0600);
    ca = dir.Write("tls/ca.pem", "ca").string();
    // The sensor link uses the web server's pair. Base() reads these members when it is called, so
    // a changed path affects the records built after the change.
    link_cert = cert;
    link_key = key;
  }

  // Builds the smallest record the tests treat as valid: a data path, a web pair and a sensor link
  // with its community string, address and certificates. A load that succeeds with it therefore
  // shows the defaults of whatever else is left out.
  vxjson::JSONObject Base() const {
    auto text = util::Sprintf(R"({"data-path": %q, "ssl-certificate-path": %q, "ssl-key-path": %q,
      "messaging": {"community-string": "s3cret", "http-options": {"bind-address": "127.0.0.1:9443",
        "ca-certificate-path": %q, "certificate-path": %q, "key-path": %q}}})",
                              data, cert, key, ca, link_cert, link_key);
    vxjson::JSONObject o;
    // An ASSERT cannot be used here, as it returns without a value and this function must return
    // one. A failed decode is reported and the record is still handed back.
    EXPECT_TRUE(vxjson::Decode(text, o));
    return o;
  }

  // Loops that write their cases under one name rely on the file being rewritten each time, so a
  // case must be loaded before the next one is written.
  std::string Write(const vxjson::JSONObject& o, std::string_view name = "server.conf") const {
    return dir.Write(name, vxjson::MustEncode(vxjson::JSONValue(o))).string();
  }

  // The lookup refers to this fixture and must not outlive it. A missing name yields an empty
  // text, which makes a variable set to "" and one not set at all the same thing to the loader.
  EnvLookup Env() const {
    return [this](const std::string& k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    };
  }

  // Callers pass a new Config each time, since Initialize expects an empty record; a reused one
  // would carry values from the load before it.
  util::Status Load(Config& c, const vxjson::JSONObject& o) { return c.Initialize(Write(o), Env()); }
};

// Sets a value at a dotted path, creating objects on the way.
vxjson::JSONObject With(vxjson::JSONObject o, std::string_view path, vxjson::JSONValue v) {
  // The path is split at its first dot, so "a.b.c" gives the head "a" and the rest "b.c" for the
  // recursion. A key that itself contains a dot cannot be set this way.
  const auto dot = path.find('.');
  if (dot == std::string_view::npos) {
    o.Set(std::string(path), std::move(v));
    return o;
  }
  std::string head(path.substr(0, dot));
  auto inner = o.AsObject(head);
  // A missing parent starts as an empty object, so a test can set a key in a block that Base()
  // does not have, such as "sensors.yara.nums-of-workers".
  if (inner.IsAbsent()) inner = vxjson::JSONObject::New();
  // The changed inner object is stored back under its head, so the record is rebuilt from the
  // inside out: setting "a.b" to 1 in an empty record first gives {"b": 1} and then {"a": {"b":
  // 1}}.
  o.Set(head, vxjson::JSONValue(With(inner, path.substr(dot + 1), std::move(v))));
  return o;
}

// The counterpart of With, splitting the path in the same way. It does not create missing parents,
// and the callers here pass paths whose parent blocks are in Base().
vxjson::JSONObject Without(vxjson::JSONObject o, std::string_view path) {
  const auto dot = path.find('.');
  if (dot == std::string_view::npos) {
    o.Remove(path);
    return o;
  }
  std::string head(path.substr(0, dot));
  o.Set(head, vxjson::JSONValue(Without(o.AsObject(head), path.substr(dot + 1))));
  return o;
}

// The result is dereferenced without a check, so the text must be valid JSON; it is meant for
// literals written in the tests.
vxjson::JSONValue J(std::string_view text) { return *vxjson::Parse(text); }

// Each case changes the valid record in one respect and states the message expected, or nothing
// when the change must be accepted. Accepted neighbours stand beside refused ones, so a check that
// became too strict fails here just as one that became too lax.
TEST(Validate, RefusalsNameTheirCause) {
  Fixture f;
  // Mode 0644 lets others read the key, which is refused even when plain HTTP is allowed. The 0640
  // key below must pass, so the web key's check looks at access by others and not by the group.
  auto world = f.dir.Write("tls/open.key", "key").string();
  ::chmod(world.c_str(), 0644);
  auto group_only = f.dir.Write("tls/group.key", "key").string();
  ::chmod(group_only.c_str(), 0640);
  // This path is never created, so the system's own error text must turn up in the message.
  const std::string missing = (f.dir / "nope.pem").string();
  // A file where a directory must be made.
  const std::string blocked_data = (f.dir / "blocked").string();
  // The data path itself is a proper directory here, but "updater" inside it is a regular file.
  // The failure therefore comes when the directories below "updater" are made, and the message
  // must name that deeper path.
  f.dir.Write("blocked/updater", "not a directory");
  // A regular file used as the parent of the metrics directory, so that creating the directory
  // must fail.
  const std::string blocker = f.dir.Write("plainfile", "x").string();
  // The container's session broker token files.
  const std::string token(32, 'k');
  // Writes a token file and then sets its mode explicitly, because both the text and the mode are
  // checked and each case should fail for one reason alone.
  auto token_file = [&](std::string name, std::string text, mode_t mode) {
    auto p = f.dir.Write("broker/" + name, text).string();
    ::chmod(p.c_str(), mode);
    return p;
  };
  // Exactly 32 characters, the shortest token accepted, followed by a line end as an editor would
  // leave it.
  const auto good_token = token_file("good", token + "\n", 0600);
  // 31 characters and a line end make 32 bytes, and the file is still refused, so the line end
  // does not count towards the length.
  const auto short_token = token_file("short", token.substr(1) + "\n", 0600);
  // The token is long enough here, so its mode is the sole ground for refusal. Group access is
  // enough to refuse a broker token, while the web key may be open to the group.
  const auto group_token = token_file("group", token, 0640);
  struct Case {
    std::string name;
    vxjson::JSONObject conf;
    std::string want;  // the message after "<path>: "; empty: passes
  };
  const auto base = f.Base();
  // Limits are tested on both sides: 200 connection requests pass and 201 fail, 1024 threads pass
  // and 1025 fail. Allowing plain HTTP lifts the need for a web key and certificate, but a key
  // that is given is still checked for its mode. For the Suricata update interval neither "2d" nor
  // a bare "90" is taken, so the value needs a unit and days are not one.
  const std::vector<Case> cases = {
      {"valid", base, ""},
      {"no data path", Without(base, "data-path"), "no valid data-path is defined"},
      {"no web key", Without(base, "ssl-key-path"), "no valid ssl-key-file is defined"},
      {"no web certificate", Without(base, "ssl-certificate-path"), "no valid ssl-certificate-file is defined"},
      {"insecure web without files",
       Without(Without(With(base, "allow-insecure-web", true), "ssl-key-path"), "ssl-certificate-path"), ""},
      {"world-readable key even when insecure", With(With(base, "allow-insecure-web", true), "ssl-key-path", world),
       "SSL key is world-readable. Fix with \"chmod u+r,go-rwx " + world + "\""},
      {"a key open to the group only passes", With(base, "ssl-key-path", group_only), ""},
      {"unreadable key", With(base, "ssl-key-path", missing),
       "unable to read file " + missing + ": open " + missing + ": No such file or directory"},
      {"unreadable certificate", With(base, "ssl-certificate-path", missing),
       "unable to read file " + missing + ": open " + missing + ": No such file or directory"},
      {"unreadable capture-store CA file", With(base, "sensors.zpcap.ca-file", missing),
       "unable to read file " + missing + ": open " + missing + ": No such file or directory"},
      {"connector service addresses in https",
       With(With(base, "sensors.connectors.qvs-cloud-url", "https://qvs.corp.example/base"),
            "sensors.connectors.defender-login-url", "https://login.corp.example:8443/"),
       ""},
      {"a plain-text QVS endpoint", With(base, "sensors.connectors.qvs-govcloud-url", "http://qvs.corp.example"),
       "sensors.connectors.qvs-govcloud-url must be an https URL with a host, got \"http://qvs.corp.example\""},
      {"a login endpoint with another party's user",
       With(base, "sensors.connectors.defender-login-url", "https://me@login.corp.example/"),
       "sensors.connectors.defender-login-url must be an https URL with a host"},
      {"an exit list address with a query",
       With(base, "sensors.connectors.tor-exit-list-url", "https://tor.corp.example/list?x=1"),
       "sensors.connectors.tor-exit-list-url must be an https URL with a host"},
      {"an exit list address without a host", With(base, "sensors.connectors.tor-exit-list-url", "https:///list"),
       "sensors.connectors.tor-exit-list-url must be an https URL with a host"},
      {"a QVS endpoint that is no URL", With(base, "sensors.connectors.qvs-cloud-url", "qvs.corp.example"),
       "sensors.connectors.qvs-cloud-url must be an https URL with a host"},
      {"a GitHub host given as a URL",
       With(base, "sensors.connectors.github-hosts", J(R"(["https://ghe.corp.example"])")),
       "sensors.connectors.github-hosts: \"https://ghe.corp.example\" is not a host name"},
      {"a GitHub host with a port", With(base, "sensors.connectors.github-hosts", J(R"(["ghe.corp.example:8443"])")),
       "is not a host name"},
      {"an empty GitHub host", With(base, "sensors.connectors.github-hosts", J(R"([""])")), "is not a host name"},
      {"postgres block empty", With(base, "postgres", J("{}")), "no valid host for postgres"},
      {"postgres without user", With(base, "postgres", J(R"({"host":"h"})")), "user is missing for postgres"},
      {"postgres without pass", With(base, "postgres", J(R"({"host":"h","user":"u"})")),
       "pass is missing for postgres"},
      {"no community string", Without(base, "messaging.community-string"),
       "messaging configuration is missing the required parameter: community-string"},
      {"no link bind address", Without(base, "messaging.http-options.bind-address"),
       "messaging http options is missing the required parameter: bind-address"},
      {"200 connections pass", With(base, "messaging.concurrent-conn-requests", 200), ""},
      {"201 connections fail", With(base, "messaging.concurrent-conn-requests", 201),
       "messaging concurrent-conn-requests cannot exceed 200 (current value: 201)"},
      {"no CA file", With(base, "messaging.http-options.ca-certificate-path", missing),
       "failed to stat() " + missing + ": stat: No such file or directory"},
      {"cloud env letter case", With(base, "vantrel-cloud-env", "Prod"),
       "invalid vantrel-cloud-env: Prod (expected one of dev, prod, staging)"},
      {"TACACS+ server without port",
       With(With(base, "tacacs-plus.server", "tacacs.example"), "tacacs-plus.shared-secret", "x"),
       "TACACS+ server should be of form hostname:port (tacacs.example)"},
      {"TACACS+ server without secret", With(base, "tacacs-plus.server", "tacacs.example:49"),
       "Both TACACS+ server and shared-secret must be set"},
      {"TACACS+ secret without server", With(base, "tacacs-plus.shared-secret", "x"),
       "Both TACACS+ server and shared-secret must be set"},
      {"stream without workers", With(base, "queue.policy-events-config", J(R"({"max-number-workers": 0})")),
       "max number of workers must larger than 0"},
      {"stream with negative retries",
       With(base, "queue.sensor-events-config", J(R"({"max-number-workers": 1, "max-retry-per-msg": -1})")),
       "max retry per message must larger equal than 0"},
      {"bad update interval", With(base, "sensors.suricata-update-interval", "2d"),
       "parsing Suricata update interval duration: "},
      {"update interval without a unit", With(base, "sensors.suricata-update-interval", "90"),
       "parsing Suricata update interval duration: "},
      {"bad duration text", With(base, "notifications.lifetime", "soon"), "invalid duration"},
      {"bad DSN", With(base, "sensors.update-manager-database-dsn", "file://[::1"),
       "parsing Update Manager database DSN: "},
      {"updater directory blocked by a file", With(base, "data-path", blocked_data),
       "creating Suricata config file path \"" + blocked_data + "/updater/suricata/config-files\": "},
      {"container mode without a broker token", With(base, "container-mode", true),
       "container-mode needs container-session-token-file"},
      {"container mode with its token", With(With(base, "container-mode", true), "container-session-token-file", good_token),
       ""},
      {"a broker token under 32 characters",
       With(With(base, "container-mode", true), "container-session-token-file", short_token),
       "container-session-token-file " + short_token + " must hold at least 32 characters"},
      {"a broker token open to the group",
       With(With(base, "container-mode", true), "container-session-token-file", group_token),
       "container-session-token-file " + group_token + " is open to group or others"},
      {"pool bounds at their limits",
       With(With(base, "thread-pools.link-handlers", 1024), "thread-pools.web-io", 1), ""},
      {"a negative pool bound", With(base, "thread-pools.notifier", -1),
       "thread-pools.notifier must be from 0 (the default) to 1024 threads, got -1"},
      {"a pool bound past the limit", With(base, "thread-pools.web-handlers", 1025),
       "thread-pools.web-handlers must be from 0 (the default) to 1024 threads, got 1025"},
      {"a negative handshake bound", With(base, "tls-handshakes.per-address", -1),
       "tls-handshakes.per-address must be 0 (the default) or more, got -1"},
      {"metrics directory blocked by a file", With(base, "metrics-config.metrics-path", blocker + "/metrics"),
       "couldn't create metrics dir: "},
  };
  for (const auto& c : cases) {
    Config cfg;
    const auto path = f.Write(c.conf, "case.conf");
    auto st = cfg.Initialize(path, f.Env());
    if (c.want.empty()) {
      // The text after << is evaluated only when the expectation fails, so error() is not called
      // on a load that succeeded.
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      // This must stop the test, since the next line asks for the error, which a successful load
      // does not have.
      ASSERT_FALSE(st) << c.name;
      // The message starts with the configuration file's path, which differs from run to run, so
      // the expected text is searched for within it.
      EXPECT_THAT(st.error().Message(), HasSubstr(c.want)) << c.name;
    }
  }
}

// Follows three response headers through the run modes. Allowing plain HTTP drops
// Strict-Transport-Security unless the server is in single-sensor mode; development mode drops
// Content-Security-Policy and adds X-Development-Mode.
TEST(Validate, SecurityHeadersFollowTheRunMode) {
  struct Case {
    std::string name;
    bool insecure, dev;
    std::string mode;  // TAVRIN_MODE
    bool hsts, csp;
  };
  const std::vector<Case> cases = {
      {"production over HTTPS", false, false, "", true, true},
      {"plain HTTP allowed", true, false, "", false, true},
      {"plain HTTP allowed in single-sensor mode", true, false, "sensor", true, true},
      {"development", false, true, "", true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new fixture for each case keeps the TAVRIN_MODE of the single-sensor case out of the
    // development case after it.
    Fixture f;
    if (!k.mode.empty()) f.env["TAVRIN_MODE"] = k.mode;
    Config cfg;
    auto st = f.Load(cfg, With(With(f.Base(), "allow-insecure-web", k.insecure), "development-mode", k.dev));
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(cfg.HTTPHeaders.headersToAdd.contains("Strict-Transport-Security"), k.hsts);
    EXPECT_EQ(cfg.HTTPHeaders.headersToAdd.contains("Content-Security-Policy"), k.csp);
    EXPECT_EQ(cfg.HTTPHeaders.headersToAdd.contains("X-Development-Mode"), k.dev);
  }
}

// Mixes keys left out, which take their defaults, with keys given a value too small or negative.
// The second kind shows which values are replaced by the default, which are raised to a minimum
// and which are kept as given.
TEST(Validate, DefaultsFilled) {
  Fixture f;
  auto conf = With(With(With(f.Base(), "gzip-compression-level", 0), "web-req-size-limit", -5),
                   "sensors.sensor-query-interval", 5000);
  conf = With(conf, "messaging.reply-timeout", 500);
  conf = With(conf, "notifications.lifetime", "30s");
  conf = With(conf, "oauth2.access-token-timeout", 5);
  Config c;
  ASSERT_TRUE(f.Load(c, conf));
  // A level of 0 in the file counts as not set and becomes -1, so it does not switch compression
  // off. That takes the separate "gzip-compression-disabled" key, tested at the end.
  EXPECT_EQ(c.GzipCompressionLevel, -1);
  // The given -5 is replaced by the default of 2 GiB. That is 2 to the power of 31, one more than
  // a signed 32-bit integer can hold, so the field and the literal must be 64 bits wide.
  EXPECT_EQ(c.WebReqSizeLimit, 2147483648LL);
  EXPECT_EQ(c.DataPath, f.data);
  // This and the directories after it are derived from the data path, so moving the data path
  // moves them too unless they are given themselves.
  EXPECT_EQ(c.AdminPath, f.data + "/admin");
  EXPECT_EQ(c.BackupMgr.BackupPath, f.data + "/backup");
  EXPECT_EQ(c.BackupMgr.RestorePath, f.data + "/restore");
  EXPECT_EQ(c.BackupMgr.ClonePath, f.data + "/clone");
  EXPECT_EQ(c.Audit.DirectoryPath, f.data + "/audit");
  EXPECT_EQ(c.SAMLDirectoryPath, f.data + "/saml");
  EXPECT_EQ(c.BindAddress, ":443");
  EXPECT_EQ(c.SAMLConfig, "/etc/vantrel-tavrin-saml.ini");
  EXPECT_EQ(c.RadiusConfig, "/etc/vantrel-tavrin-radius.toml");
  EXPECT_EQ(c.VantrelCloudEnv, "prod");
  // The key is not in the file. The value was set before the file was decoded, not filled in
  // afterwards, because a plain bool cannot tell an absent key from an explicit false.
  EXPECT_TRUE(c.SuricataRulesMgmtEnable);
  EXPECT_EQ(c.Messaging.ReplyTimeout, 1000);
  // 5000 is below the minimum and is raised to 20000. It does not fall back to the default, which
  // is 300000 and is taken for a value of 0.
  EXPECT_EQ(c.Sensors.SensorQueryInterval, 20000);
  // Unlike the query interval, a lifetime that is too short is not raised to a minimum: "30s" is
  // replaced by the full default of 180 days, or 4320 hours.
  EXPECT_EQ(c.Notifications.Lifetime.value(), std::chrono::hours(24 * 180));
  EXPECT_EQ(c.Notifications.GroomingInterval.value(), std::chrono::hours(24));
  // This small value is kept as given, while the authorization code's timeout, which was left out,
  // takes its default of 600 seconds counted in nanoseconds.
  EXPECT_EQ(c.Oauth2.AccessTokenTimeout, 5);
  EXPECT_EQ(c.Oauth2.AuthorizationCodeTimeout, int64_t{600} * 1000000000);
  EXPECT_EQ(c.Sessions.SessionTimeout, 43200000);
  EXPECT_EQ(c.Sessions.InactivityTimeout, 1800000);
  EXPECT_EQ(c.Auth.BasicAuth.UsernameHeaderName, "X-Api-User");
  EXPECT_EQ(c.Auth.BasicAuth.AuthenticatorHeaderName, "X-Api-Authenticator");
  // The whole map is compared, so an added level fails the test as well. "none" is present with an
  // empty access text and is not simply missing from the map.
  EXPECT_EQ(c.Auth.BasicAuth.PermissionLevelToAccessMapping,
            (std::map<std::string, std::string>{
                {"admin", "S"}, {"editor", "RW"}, {"none", ""}, {"rules_editor", "RO"}, {"viewer", "RO"}}));
  EXPECT_EQ(c.TacacsPlus.ID, "tacacs-plus");
  EXPECT_EQ(c.TacacsPlus.MaxConcurrentRequests, 25);
  EXPECT_EQ(c.TacacsPlus.IdleTimeoutMs, 120000);
  // The file has no "authn-request-config" block, so validation must have created one before this
  // can be dereferenced. The same goes for the queue's optional Private on the next line but one.
  EXPECT_EQ(c.TacacsPlus.AuthnRequestConfig->Port, "web");
  EXPECT_EQ(*c.Queue.Private, true);
  EXPECT_EQ(c.Queue.AppName, "local");
  EXPECT_EQ(c.Queue.DataPath, f.data + "/queue");
  // The second number is the count of workers, as EdgeValues shows where "max-number-workers": 3
  // gives {0, 3}. By default policy events have one worker and sensor events have ten.
  EXPECT_EQ(c.Queue.PolicyStreamConfig, (pkg::queue::StreamConfig{10, 1}));
  EXPECT_EQ(c.Queue.SensorStreamConfig, (pkg::queue::StreamConfig{10, 10}));
  EXPECT_EQ(c.MetricsConfig.Path, f.data + "/metrics");
  EXPECT_TRUE(fs::is_directory(c.MetricsConfig.Path));
  // The sensor API object's derived paths, made by validation.
  const auto& s = c.Sensors;
  EXPECT_EQ(s.DatabasePath, f.data + "/sensor-catalog");
  EXPECT_EQ(s.SecretsPath, f.data + "/secrets");
  EXPECT_EQ(s.SelfScheme, "https");
  EXPECT_EQ(s.SoftSensorTetheringURL, "https://127.0.0.1:9443/tavrin/v1/internal/softsensor/websocket");
  EXPECT_EQ(s.SuricataUpdateInterval.value(), std::chrono::hours(1));
  EXPECT_EQ(s.UpdateManagerDatabaseDSN, "file://" + f.data + "/updater/policy.db");
  EXPECT_EQ(s.URLValidationTimeoutMs, 30000);
  // The member is optional so that a given 0 can be told from a key left out: absent gives 30
  // seconds here, while EdgeValues shows that an explicit 0 stays 0.
  EXPECT_EQ(s.Connectors.CollectionSyncBufferDuration->value(), std::chrono::seconds(30));
  EXPECT_EQ(s.Yara.Timeout.value(), std::chrono::minutes(20));
  // The paths alone would not prove that validation made the directories, so each is looked up on
  // disk. PersistPath and TmpPath must exist before the clean-up below can show which of them it
  // removes.
  for (const auto& d :
       {s.BaseSuricataConfigFileDir, s.BaseSuricataSourceDir, s.SourceManagerCacheDir, s.UpdateManagerOutputDir,
        s.UpdateManagerWorkDir, s.Yara.Path, s.Connectors.TmpPath, s.Connectors.PersistPath})
    EXPECT_TRUE(fs::is_directory(d)) << d;
  EXPECT_EQ(s.Connectors.TmpPath, s.Connectors.Path + "/tmp");
  // The connectors' clean-up removes the scratch directory with its files
  // and keeps what they keep.
  f.dir.Write(s.Connectors.TmpPath.substr(f.dir.path().string().size() + 1) + "/job/part", "x");
  ASSERT_TRUE(s.Connectors.Cleanup());
  EXPECT_FALSE(fs::exists(s.Connectors.TmpPath));
  EXPECT_TRUE(fs::is_directory(s.Connectors.PersistPath));
  EXPECT_TRUE(s.Connectors.Cleanup()) << "nothing left to remove is no failure";

  // Compression switched off makes the level 0 whatever was given; a
  // relative data path becomes absolute.
  Config off;
  auto rel = With(With(With(f.Base(), "gzip-compression-disabled", true), "gzip-compression-level", 7), "data-path",
                  "rel/data");
  // The working directory belongs to the whole process. It is changed just around the load and put
  // back before the result is asserted, so a failure cannot leave later tests inside a temporary
  // directory that is about to go.
  const auto cwd = fs::current_path();
  fs::current_path(f.dir.path());
  auto st = f.Load(off, rel);
  fs::current_path(cwd);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(off.GzipCompressionLevel, 0);
  EXPECT_EQ(off.DataPath, (f.dir / "rel/data").string());
}

// Values at and around the points where the loader changes its treatment. For the query interval 0
// means the default of 300000, -1 is raised to the minimum of 20000, 20000 itself stays and 45000
// is kept.
TEST(Validate, EdgeValues) {
  Fixture f;
  struct Case {
    std::string name;
    vxjson::JSONObject conf;
    // Receives the record after a successful load, so a check here tests values and never an
    // error.
    std::function<void(const Config&)> check;
  };
  const auto base = f.Base();
  const std::vector<Case> cases = {
      {"query interval 0", With(base, "sensors.sensor-query-interval", 0),
       [](const Config& c) { EXPECT_EQ(c.Sensors.SensorQueryInterval, 300000); }},
      {"query interval kept", With(base, "sensors.sensor-query-interval", 45000),
       [](const Config& c) { EXPECT_EQ(c.Sensors.SensorQueryInterval, 45000); }},
      {"query interval negative", With(base, "sensors.sensor-query-interval", -1),
       [](const Config& c) { EXPECT_EQ(c.Sensors.SensorQueryInterval, 20000); }},
      {"query interval at the floor", With(base, "sensors.sensor-query-interval", 20000),
       [](const Config& c) { EXPECT_EQ(c.Sensors.SensorQueryInterval, 20000); }},
      {"given scheme kept with a web key", With(base, "sensors.self-scheme", "http"),
       [](const Config& c) { EXPECT_EQ(c.Sensors.SelfScheme, "http"); }},
      {"capture stores: loopback refused and only the system's CAs by default", base,
       [](const Config& c) {
         EXPECT_FALSE(c.Sensors.Zpcap.AllowLoopbackDestinations);
         EXPECT_EQ(c.Sensors.Zpcap.CAFile, "");
       }},
      {"capture stores: both settings read",
       With(With(base, "sensors.zpcap.allow-loopback-destinations", true), "sensors.zpcap.ca-file", f.ca),
       [ca = f.ca](const Config& c) {
         EXPECT_TRUE(c.Sensors.Zpcap.AllowLoopbackDestinations);
         EXPECT_EQ(c.Sensors.Zpcap.CAFile, ca);
       }},
      {"connector service addresses: the built-in ones unless set", base,
       [](const Config& c) {
         const auto& k = c.Sensors.Connectors;
         // The four texts are joined so that one comparison covers them: the result is empty only
         // if each of them is. The record keeps them empty, and the built-in addresses are
         // supplied where they are used.
         EXPECT_EQ(k.QVSCloudURL + k.QVSGovCloudURL + k.TorExitListURL + k.DefenderLoginURL, "");
         EXPECT_TRUE(k.GitHubHosts.empty());
       }},
      {"connector service addresses read, GitHub hosts in lower case",
       With(With(With(With(With(base, "sensors.connectors.qvs-cloud-url", "https://qvs.corp.example"),
                           "sensors.connectors.qvs-govcloud-url", "https://qvs-gov.corp.example"),
                      "sensors.connectors.tor-exit-list-url", "https://tor.corp.example/torbulkexitlist"),
                 "sensors.connectors.defender-login-url", "https://login.corp.example/"),
            "sensors.connectors.github-hosts", J(R"(["GHE.corp.example", "127.0.0.1"])")),
       [](const Config& c) {
         const auto& k = c.Sensors.Connectors;
         EXPECT_EQ(k.QVSCloudURL, "https://qvs.corp.example");
         EXPECT_EQ(k.QVSGovCloudURL, "https://qvs-gov.corp.example");
         EXPECT_EQ(k.TorExitListURL, "https://tor.corp.example/torbulkexitlist");
         EXPECT_EQ(k.DefenderLoginURL, "https://login.corp.example/");
         // Letter case is folded for the host names, and their order in the list is kept.
         EXPECT_EQ(k.GitHubHosts, (std::vector<std::string>{"ghe.corp.example", "127.0.0.1"}));
       }},
      {"collection sync buffer of 0 stays", With(base, "sensors.connectors.collection-sync-buffer-duration", 0),
       [](const Config& c) { EXPECT_EQ(c.Sensors.Connectors.CollectionSyncBufferDuration->value().count(), 0); }},
      {"yara workers 0 become the processors", With(base, "sensors.yara.nums-of-workers", 0),
       [](const Config& c) {
         // The standard allows hardware_concurrency() to return 0 when the number is unknown, so
         // the expected value has the same lower bound of one worker.
         EXPECT_EQ(c.Sensors.Yara.NumsOfWorkers, static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency())));
       }},
      {"body limit 0", With(base, "web-req-size-limit", 0),
       [](const Config& c) { EXPECT_EQ(c.WebReqSizeLimit, 2147483648LL); }},
      {"update interval text", With(base, "sensors.suricata-update-interval", "90m"),
       [](const Config& c) { EXPECT_EQ(c.Sensors.SuricataUpdateInterval.value(), std::chrono::minutes(90)); }},
      {"plain HTTP scheme without a web key",
       Without(Without(With(base, "allow-insecure-web", true), "ssl-key-path"), "ssl-certificate-path"),
       [](const Config& c) { EXPECT_EQ(c.Sensors.SelfScheme, "http"); }},
      {"given stream replaces the default whole",
       With(base, "queue.policy-events-config", J(R"({"max-number-workers": 3})")),
       [](const Config& c) {
         // The default stream is {10, 1}. Giving just the workers does not keep the 10 of the
         // default: the block is taken as it was decoded, and the number left out is 0.
         EXPECT_EQ(c.Queue.PolicyStreamConfig, (pkg::queue::StreamConfig{0, 3}));
       }},
      {"metrics storage disabled takes no defaults", With(base, "metrics-config.storage-disabled", true),
       [](const Config& c) { EXPECT_TRUE(c.MetricsConfig.Path.empty()); }},
      {"metric duration kept when given", With(base, "metrics-config.raw-data-interval", "1m"),
       [](const Config& c) { EXPECT_EQ(c.MetricsConfig.RawDataInterval.value(), std::chrono::minutes(1)); }},
      {"grooming below a minute", With(base, "notifications.grooming-interval", "59s"),
       [](const Config& c) { EXPECT_EQ(c.Notifications.GroomingInterval.value(), std::chrono::hours(24)); }},
  };
  for (const auto& c : cases) {
    Config cfg;
    auto st = f.Load(cfg, c.conf);
    // A failed load may leave the record partly filled, so its check must not run.
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
    c.check(cfg);
  }
  // A negative metric duration would reach timers and retention policies:
  // refused rather than kept.
  Config neg;
  // A negative body limit or query interval is quietly replaced, whereas a negative metric
  // duration ends the load, and the message must name the key.
  auto st = f.Load(neg, With(base, "metrics-config.raw-data-retention", -5));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("raw-data-retention"));
}

TEST(Validate, KeysMatchWithoutLetterCase) {
  Fixture f;
  auto conf = With(f.Base(), "Development-Mode", true);
  // The load still needs the community string and certificate paths from Base(), so the block
  // written in capitals must add to the members of "messaging" and not replace them.
  conf = With(conf, "MESSAGING.Http-Options.Client-Server-Adddress", "h:1");
  Config c;
  ASSERT_TRUE(f.Load(c, conf));
  EXPECT_TRUE(c.DevelopmentMode);
  EXPECT_EQ(c.Messaging.HTTPOptions.ClientServerAddress, "h:1");
}

// Shows what decides the mode and in which order. A bind address beginning "unix:" turns it on, an
// explicit false in the file turns it off again, and TAVRIN_MODE overrides the address both ways:
// "sensor" with a TCP address gives true, "tavrin" with a unix address gives false.
TEST(Validate, SingleSensorModeDecision) {
  Fixture f;
  struct Case {
    std::string bind;
    std::string tavrin_mode;
    // nullopt leaves the key out of the file, which is different from giving false.
    std::optional<bool> forced;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1:9443", "", std::nullopt, false},
      {"unix:/run/link.sock", "", std::nullopt, true},
      {"unix:/run/link.sock", "", false, false},
      {"127.0.0.1:9443", "sensor", std::nullopt, true},
      {"unix:/run/link.sock", "tavrin", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto conf = With(f.Base(), "messaging.http-options.bind-address", c.bind);
    if (c.forced) conf = With(conf, "messaging.http-options.single-sensor-mode-enabled", *c.forced);
    // An empty text counts as not set, so this also removes the mode left by the case before.
    f.env["TAVRIN_MODE"] = c.tavrin_mode;
    Config cfg;
    auto st = f.Load(cfg, conf);
    ASSERT_TRUE(st) << c.bind << " " << c.tavrin_mode << ": " << st.error().Message();
    EXPECT_EQ(cfg.SingleSensorMode(), c.want) << c.bind << " " << c.tavrin_mode;
    // Code without access to the record reads the published copy, so both must give the same
    // answer after each load.
    EXPECT_EQ(globals::SingleSensorMode(), c.want);
  }
  // The published mode outlives the Config it came from, and later tests in this process would
  // inherit it.
  globals::SetSingleSensorMode(false);
  // A unix bind address skips the link's certificate checks.
  auto no_files =
      With(Without(Without(f.Base(), "messaging.http-options.certificate-path"), "messaging.http-options.key-path"),
           "messaging.http-options.bind-address", "unix:/run/x.sock");
  // With a TCP bind address this path would fail the load, as the "no CA file" case shows.
  no_files = With(no_files, "messaging.http-options.ca-certificate-path", "/nonexistent");
  f.env.clear();
  Config c;
  auto st = f.Load(c, no_files);
  EXPECT_TRUE(st) << st.error().Message();
  // The unix address has just turned the mode on, so leaving out this reset would change the tests
  // that run after this one.
  globals::SetSingleSensorMode(false);
  // Without a link bind address validation fails even in sensor mode.
  f.env["TAVRIN_MODE"] = "sensor";
  Config d;
  auto st2 = f.Load(d, Without(f.Base(), "messaging.http-options.bind-address"));
  ASSERT_FALSE(st2);
  EXPECT_THAT(st2.error().Message(), HasSubstr("missing the required parameter: bind-address"));
  globals::SetSingleSensorMode(false);
}

// The order of precedence is file, then patch file, then environment. The patch sets "debug", and
// TAVRIN_LOG_LEVEL=warn on top of it gives "WARN".
TEST(LoadEnvVars, PatchFileAndVariables) {
  Fixture f;
  auto patch = f.dir.Write("patch.json", R"({"log-level": "debug"})").string();
  struct Case {
    std::map<std::string, std::string> env;
    std::string want_level;
    std::string want_error;
  };
  // The log level from the environment is put in upper case before it is checked, so "warn" is
  // accepted and the error names VERBOSE. TAVRIN_MODE is compared as written: "Sensor" is refused
  // although "sensor" is valid.
  const Case cases[] = {
      {{{"TAVRIN_CONFIG_PATCH_FILE", patch}}, "debug", ""},
      {{{"TAVRIN_CONFIG_PATCH_FILE", patch}, {"TAVRIN_LOG_LEVEL", "warn"}}, "WARN", ""},
      {{{"TAVRIN_LOG_LEVEL", "verbose"}}, "", "unrecognized TAVRIN_LOG_LEVEL value: VERBOSE"},
      {{{"TAVRIN_MODE", "Sensor"}}, "", "unrecognized TAVRIN_MODE value: Sensor"},
  };
  for (const auto& c : cases) {
    f.env = c.env;
    Config cfg;
    auto st = f.Load(cfg, With(f.Base(), "development-mode", true));
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(cfg.LogLevel, c.want_level);
      EXPECT_TRUE(cfg.DevelopmentMode);  // the patch leaves other keys alone
    } else {
      ASSERT_FALSE(st);
      // These messages are compared whole. The cause is a variable and not the file, so no
      // configuration path precedes them.
      EXPECT_EQ(st.error().Message(), c.want_error);
    }
  }
  // A missing patch file stops the load (raised, not returned).
  f.env = {{"TAVRIN_CONFIG_PATCH_FILE", "/nonexistent/patch.json"}};
  Config cfg;
  // A returned error would not be enough here: the missing patch file must arrive as an exception,
  // so coming past the load without one is the failure.
  try {
    (void)f.Load(cfg, f.Base());
    ADD_FAILURE() << "no failure raised";
  } catch (const std::exception& e) {
    EXPECT_THAT(std::string(e.what()), HasSubstr("Failed to find configuration file in paths /nonexistent/patch.json"));
  }
  // Block-list keys are separated by any run of white space, empty keys
  // dropped; the keys taken are logged.
  struct BlockCase {
    std::string value;
    std::vector<std::string> keys;
    std::string logged;
  };
  // Blanks, tabs and line ends all separate keys, alone or in runs, and those at either end leave
  // no empty key behind. A value of white space alone yields no key and has a log message of its
  // own.
  const BlockCase block_cases[] = {
      {"a.b", {"a.b"}, "Using TAVRIN_BLOCKLIST, keys never pushed to sensors: a.b"},
      {"a.b  c.d", {"a.b", "c.d"}, "Using TAVRIN_BLOCKLIST, keys never pushed to sensors: a.b, c.d"},
      {"a.b\tc.d\ne.f\r\n", {"a.b", "c.d", "e.f"}, "keys never pushed to sensors: a.b, c.d, e.f"},
      {" \t a.b \r", {"a.b"}, "keys never pushed to sensors: a.b"},
      {" \t\n", {}, "TAVRIN_BLOCKLIST is set but names no key"},
  };
  for (const auto& c : block_cases) {
    // The published list is process-wide. Without clearing it, keys from an earlier case could
    // remain, which matters most for the last case, where an empty list is expected.
    globals::ClearTavrinBlockList();
    // The capture must exist before the load, because the lines of interest are written during it.
    testing::LogCapture logs(logctl::Level::DEBUG);
    f.env = {{"TAVRIN_BLOCKLIST", c.value}};
    Config bl;
    ASSERT_TRUE(f.Load(bl, f.Base())) << c.value;
    EXPECT_EQ(bl.TavrinBlockList, c.keys) << c.value;
    EXPECT_EQ(globals::TavrinBlockList(), bl.TavrinBlockList) << c.value;
    EXPECT_EQ(logs.Matching(c.logged).size(), 1u) << c.value << ": " << ::testing::PrintToString(logs.Lines());
  }
  globals::ClearTavrinBlockList();
}

TEST(Initialize, SearchPath) {
  Fixture f;
  testing::TempDir home;
  // The file's name in the home directory starts with a dot, while the name asked for below does
  // not. The search is expected to add the dot for the home directory.
  home.Write(".only-home.conf", vxjson::MustEncode(vxjson::JSONValue(f.Base())));
  // The value is copied into a string at once, since the pointer returned by getenv may no longer
  // be valid after setenv. HOME is put back right after the load and before anything is checked.
  const char* saved = std::getenv("HOME");
  std::string saved_home = saved ? saved : "";
  ::setenv("HOME", home.path().c_str(), 1);
  Config c;
  auto st = c.Initialize("only-home.conf", f.Env());
  ::setenv("HOME", saved_home.c_str(), 1);
  EXPECT_TRUE(st) << st.error().Message();

  Config d;
  auto missing = d.Initialize("/nonexistent/abs.conf", f.Env());
  ASSERT_FALSE(missing);
  // An absolute path is looked for in that one place, so the message lists a single path and no
  // search directories.
  EXPECT_EQ(missing.error().Message(), "Failed to find configuration file in paths /nonexistent/abs.conf");
}

TEST(Initialize, WarnsAboutSecretsInOpenFiles) {
  Fixture f;
  testing::LogCapture logs(logctl::Level::DEBUG);
  // Base() already holds the community string, so this file has two secrets, and one warning must
  // name both by their dotted paths. The server is given too because a shared secret without one
  // is refused.
  auto conf = With(f.Base(), "tacacs-plus.server", "tacacs.example:49");
  conf = With(conf, "tacacs-plus.shared-secret", "tac-secret-value");
  auto path = f.Write(conf, "open.conf");
  ::chmod(path.c_str(), 0644);
  Config c;
  ASSERT_TRUE(c.Initialize(path, f.Env()));
  auto warn = logs.Matching("holds secrets");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_THAT(warn[0], HasSubstr("messaging.community-string, tacacs-plus.shared-secret"));
  // The warning names keys and must not show their values. Each line logged during the load is
  // searched for both secrets, so a value leaking through another message is found as well.
  for (const auto& line : logs.Lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("tac-secret-value")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("s3cret")));
  }
  ASSERT_EQ(logs.Matching("loaded tacacsplus config").size(), 1u);
  // The TACACS+ block is logged after loading, with its secret replaced before the text is
  // written.
  EXPECT_THAT(logs.Matching("loaded tacacsplus config")[0], HasSubstr(R"("shared-secret":"**REDACTED**")"));

  ::chmod(path.c_str(), 0600);
  // A second capture keeps the warning of the first load out of this count. The file is the same
  // and now has mode 0600, so its mode alone must silence the warning.
  testing::LogCapture quiet(logctl::Level::DEBUG);
  Config d;
  ASSERT_TRUE(d.Initialize(path, f.Env()));
  EXPECT_TRUE(quiet.Matching("holds secrets").empty());
}

// A key no member reads is named with its dotted path; keys that differ
// only in letter case, nested records and optional blocks are read and so
// pass in silence.
TEST(Initialize, WarnsAboutUnknownKeys) {
  struct Case {
    std::string path;
    vxjson::JSONValue value;
    std::string unknown;  // "" when the key is known
  };
  // An unknown key is reported but does not stop the load. "tacacs-plus.servr" shows that it is
  // also not taken for a near match: if it were read as the server, the load would be refused for
  // want of a shared secret.
  const Case cases[] = {
      {"bind-adress", vxjson::JSONValue(":443"), "bind-adress"},
      {"messaging.http-options.bind-adres", vxjson::JSONValue("x"), "messaging.http-options.bind-adres"},
      {"audit.directory", vxjson::JSONValue("/x"), "audit.directory"},
      {"tacacs-plus.servr", vxjson::JSONValue("t:49"), "tacacs-plus.servr"},
      {"Bind-Address", vxjson::JSONValue("127.0.0.1:8443"), ""},
      {"audit.directory-path", vxjson::JSONValue("/tmp/audit-here"), ""},
      {"log-level", vxjson::JSONValue("info"), ""},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::LogCapture logs(logctl::Level::DEBUG);
    const auto path = f.Write(With(f.Base(), c.path, c.value));
    Config conf;
    ASSERT_TRUE(conf.Initialize(path, f.Env()));
    // Exactly one warning is expected, so a key reported both for its block and for itself would
    // fail.
    auto warn = logs.Matching("unknown configuration key");
    if (c.unknown.empty()) {
      EXPECT_TRUE(warn.empty()) << ::testing::PrintToString(warn);
    } else {
      ASSERT_EQ(warn.size(), 1u) << ::testing::PrintToString(warn);
      EXPECT_THAT(warn[0], HasSubstr("unknown configuration key \"" + c.unknown + "\" in " + path));
    }
  }
}

// Defaults are filled in for each mapping separately: the first gives only "svc", which stays 3
// while the other request fields are filled. The second has a text where a number belongs, and
// this marks that mapping without failing the block.
TEST(TacacsPlus, MappingDefaults) {
  TacacsPlusConfig t;
  ASSERT_TRUE(vxjson::Decode(R"({"authz-role-mapping": [{"role": "admin", "req": {"svc": 3}},
      {"role": "x", "req": {"method": "six"}}], "authn-request-config": {"priv-lvl": 7}})",
                             t));
  ASSERT_TRUE(t.Validate());
  const auto& m = t.AuthzRoleMapping[0];
  EXPECT_EQ(m.Req.Method, 6);
  EXPECT_EQ(m.Req.PrivLvl, 15);
  EXPECT_EQ(m.Req.Type, 1);
  EXPECT_EQ(m.Req.Svc, 3);
  EXPECT_EQ(m.Req.Port, "web");
  EXPECT_EQ(m.Req.Args, std::vector<std::string>{"service=vantrel-admin"});
  // The status numbers are the map's keys and therefore texts, as they are in JSON; they are
  // checked to be numbers when the mapping is validated.
  EXPECT_EQ(m.ResStatusMap, (std::map<std::string, bool>{{"1", true}, {"2", true}}));
  EXPECT_TRUE(m.Error.empty());
  EXPECT_FALSE(t.AuthzRoleMapping[1].Error.empty());
  // A block given in part keeps what it has, here level 7, and gets the rest from the defaults,
  // here action 1.
  EXPECT_EQ(t.AuthnRequestConfig->PrivLvl, 7);
  EXPECT_EQ(t.AuthnRequestConfig->Action, 1);
}

TEST(TacacsPlus, ValuesSentAsBytes) {
  // Mappings whose numbers do not fit a byte are kept but marked unusable;
  // the authentication START's fields stop the validation.
  struct Case {
    const char* json;
    bool valid;
    // One entry for each mapping, in the order of the list. It stays empty where validation fails,
    // as the mappings are not looked at then.
    std::vector<bool> mapping_usable;
  } cases[] = {
      {R"({"authz-role-mapping": [{"role": "a", "req": {"method": 255, "priv-lvl": 0}}]})", true, {true}},
      {R"({"authz-role-mapping": [{"role": "a", "req": {"method": 256}}, {"role": "b"}]})", true, {false, true}},
      {R"({"authz-role-mapping": [{"role": "a", "req": {"svc": -1}}]})", true, {false}},
      {R"({"authz-role-mapping": [{"role": "a", "res-status-map": {"16": true}}]})", true, {true}},
      {R"({"authz-role-mapping": [{"role": "a", "res-status-map": {"pass": true}}]})", true, {false}},
      {R"({"authz-role-mapping": [{"role": "a", "res-status-map": {"300": true}}]})", true, {false}},
      {R"({"authn-request-config": {"priv-lvl": 300}})", false, {}},
      {R"({"authn-request-config": {"type": -2}})", false, {}},
  };
  for (const auto& c : cases) {
    TacacsPlusConfig t;
    ASSERT_TRUE(vxjson::Decode(c.json, t)) << c.json;
    auto st = t.Validate();
    ASSERT_EQ(st.has_value(), c.valid) << c.json;
    if (!c.valid) {
      EXPECT_THAT(st.error().Message(), HasSubstr("is not a byte value")) << c.json;
      continue;
    }
    std::vector<bool> usable;
    for (const auto& m : t.AuthzRoleMapping) usable.push_back(m.Error.empty());
    // The sizes are compared as well, so an unusable mapping must stay in the list and not be
    // dropped. With methods 256 and unset the result is {false, true}: the first does not fit a
    // byte, and its neighbour is unaffected.
    EXPECT_EQ(usable, c.mapping_usable) << c.json;
  }
}

TEST(Initialize, DefaultServerSettings) {
  Fixture f;
  // The key inside the block contains dots itself. It is passed as finished JSON because With
  // would split it into nested objects.
  auto conf = With(f.Base(), "default-server-settings", J(R"({"security.auto_logout.timeout": 15})"));
  Config c;
  ASSERT_TRUE(f.Load(c, conf));
  // The value is read from the published server settings and not from the record, which shows that
  // the load passes the block on.
  EXPECT_EQ(serversettings::Get()->LoginAutoLogoutTimeout.Value(), 15);
}

// flock locks belong to the open file, so a second open in this process
// stands for a second server.
TEST(FileLock, ServerLockIsNeverWaitedFor) {
  testing::TempDir dir;
  const std::string data = dir.path().string();
  auto first = TakeServerLock(data);
  ASSERT_TRUE(first) << first.error().Message();
  // The holder writes its process id and a line end into the file. The refusal below takes the
  // number from there, which is how a second server can name the first.
  EXPECT_EQ(testing::ReadFile(dir / "tavrind.server.lock"), std::to_string(::getpid()) + "\n");
  auto second = TakeServerLock(data);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            util::Sprintf("another server is running on data path %s (pid %d)", data, ::getpid()));
  // `first` had to stay alive until here, because its destructor would release the lock. Taking
  // the lock again after the release shows that the file left behind does not count as a running
  // server.
  ASSERT_TRUE(first->Unlock());
  auto again = TakeServerLock(data);
  EXPECT_TRUE(again) << again.error().Message();
}

TEST(FileModes, SecretsAreTheOwnersAlone) {
  testing::TempDir dir;
  // Neither "a" nor "a/b" exists, so the missing parent has to be created too.
  const std::string fresh = (dir / "a/b").string();
  ASSERT_TRUE(PrivateDirectory(fresh));
  // Returns the permission bits without the file type. If the file cannot be examined it returns
  // 01, which equals none of the modes expected below, so a missing file fails the comparison.
  auto mode = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01;
  };
  EXPECT_EQ(mode(fresh), 0700u);
  const std::string loose = (dir / "loose").string();
  fs::create_directory(loose);
  ::chmod(loose.c_str(), 0755);
  const std::string file = dir.Write("loose/store", "x").string();
  ::chmod(file.c_str(), 0644);
  const std::string tight = dir.Write("loose/tight", "x").string();
  ::chmod(tight.c_str(), 0400);
  testing::LogCapture logs(logctl::Level::DEBUG);
  ASSERT_TRUE(PrivateDirectory(loose));
  ASSERT_TRUE(PrivateFile(file));
  ASSERT_TRUE(PrivateFile(tight));
  // A file that does not exist is no failure, so a caller may pass a path that has not been
  // written yet.
  ASSERT_TRUE(PrivateFile((dir / "absent").string()));
  EXPECT_EQ(mode(loose), 0700u);
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(mode(tight), 0400u) << "a mode tighter than asked stays";
  // The two warnings belong to the directory with 0755 and the file with 0644. The file with 0400
  // and the absent one must cause none.
  EXPECT_EQ(logs.Matching("open to group or others").size(), 2u);
}

TEST(FileLock, SecondTakerWaitsForTheFirst) {
  testing::TempDir dir;
  const auto path = (dir / "tavrind.lock").string();
  auto held = TakeLock(path);
  ASSERT_TRUE(held) << held.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file did not exist before, so this is the mode given by TakeLock when it creates it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second process blocks on the lock until this one lets it go.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // This opens the file anew and so competes with the parent's lock, although the child has also
    // inherited the parent's descriptor.
    auto l = TakeLock(path);
    // The result goes to the parent through the pipe, as an expectation failing in the child would
    // not be counted. The child then leaves by _exit, which runs no destructors, so it does not
    // remove the temporary directory that the parent still uses.
    const char c = l ? 'y' : 'n';
    (void)!::write(pipefd[1], &c, 1);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  // Zero seconds and 300000 microseconds, so the parent gives the child 0.3 seconds to take a lock
  // it must not get.
  struct timeval tv {
    0, 300000
  };
  fd_set set;
  FD_ZERO(&set);
  FD_SET(pipefd[0], &set);
  // select returns 0 when the time runs out with nothing to read. Anything written by then would
  // mean that the child's TakeLock had returned while the lock was held.
  EXPECT_EQ(::select(pipefd[0] + 1, &set, nullptr, nullptr, &tv), 0) << "the child took a held lock";
  // The child still has a copy of the locked descriptor, and a flock lock lasts as long as any
  // copy is open. Closing the file here would therefore not be enough: Unlock has to release the
  // lock explicitly, or the read below would wait forever.
  ASSERT_TRUE(held->Unlock());
  char got = 0;
  // Blocks until the child has the lock and reports it. The parent closed its own writing end
  // earlier, so if the child died without writing, the read would return 0 and not hang.
  EXPECT_EQ(::read(pipefd[0], &got, 1), 1);
  EXPECT_EQ(got, 'y');
  ::close(pipefd[0]);
  // Waiting for the child ensures that it has ended, and with it its own lock, before the
  // temporary directory is removed.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(held->Unlock());  // releasing twice does nothing
}

// ---- the reference of README.md ----

TEST(Reference, EveryKeyReadIsDocumentedOnce) {
  auto r = ConfigurationReference();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->size(), ConfigurationKeys().size());
}

// The walk over the member tables: nested blocks, optional ones, lists of
// records and maps, each typed by its member.
TEST(Reference, KeysAndTypesComeFromTheMemberTables) {
  std::map<std::string, std::string> types;
  // emplace does not replace an existing entry and reports false instead, so a key that the walk
  // yields twice is named here.
  for (const auto& k : ConfigurationKeys()) EXPECT_TRUE(types.emplace(k.key, k.type).second) << "twice: " << k.key;
  // Dots separate nested blocks and "[]" stands for the elements of a list. Optional and
  // three-state members appear with the type of the value they hold, so being optional does not
  // show in the type.
  const std::pair<std::string, std::string> cases[] = {
      {"data-path", "text"},
      {"development-mode", "boolean"},
      {"web-req-size-limit", "integer"},
      {"postgres", "object"},  // optional block
      {"postgres.sslmode", "boolean"},
      {"queue.private", "boolean"},  // optional value
      {"queue.policy-events-config.max-number-workers", "integer"},
      {"notifications.lifetime", "duration"},
      {"sensors.metric-limits", "list of objects"},
      {"sensors.metric-limits[].min-ok", "number"},
      {"sensors.suppress-service-alarms", "list of texts"},
      {"sensors.forwarding.honor-forwarding-header", "boolean"},  // three-state
      {"messaging.http-options.limit-ciphers-list", "list of integers"},
      {"http-headers.all", "object of lists of texts"},
      {"auth.basic-auth.permission-level-to-access-mapping", "object of texts"},
      {"tacacs-plus.authz-role-mapping[].req", "JSON value"},
      {"default-server-settings", "JSON object"},
  };
  for (const auto& [key, type] : cases) {
    // This has to come before the lookup below, because operator[] would add a missing key with an
    // empty type.
    ASSERT_TRUE(types.contains(key)) << key;
    EXPECT_EQ(types[key], type) << key;
  }
  // Members that are not read from the file are not keys.
  for (const char* derived : {"sensors.DataPath", "audit.SingleSensorEnabled", "ContainerSessionToken"})
    EXPECT_FALSE(types.contains(derived)) << derived;
}

TEST(Reference, RenderedAsOneMarkdownTableBetweenTheMarkers) {
  // The cells hold what would break the table: a bar would start a new column and is escaped, and
  // a line break would end the row and becomes a blank. Angle brackets are escaped in plain text,
  // where they would be read as a tag, but not between backticks, where they are shown as they
  // are.
  const std::string table = RenderReference({{"a-b", "text", "`<data-path>`/x", "one | two"},
                                             {"c", "boolean", "<data-path>/y", "line\nbreak"}});
  EXPECT_EQ(table,
            "| Key | Type | Default | Meaning |\n|---|---|---|---|\n"
            "| `a-b` | text | `<data-path>`/x | one \\| two |\n"
            "| `c` | boolean | &lt;data-path&gt;/y | line break |\n");
  const std::string begin(kReferenceBegin), end(kReferenceEnd);
  struct Case {
    std::string text;
    bool ok;
    std::string want;
  };
  // The text between the markers is replaced and the markers stay, so the result can be processed
  // again. Missing markers, or an end before its beginning, are refused and nothing is written.
  const Case cases[] = {
      {"# R\n" + begin + "\nold\nrows\n" + end + "\ntail\n", true, "# R\n" + begin + "\nNEW\n" + end + "\ntail\n"},
      {"# R\n" + begin + "\n" + end + "\n", true, "# R\n" + begin + "\nNEW\n" + end + "\n"},
      {"no markers\n", false, ""},
      {end + "\n" + begin + "\n", false, ""},
  };
  for (const auto& c : cases) {
    auto r = ReplaceReference(c.text, "NEW\n");
    ASSERT_EQ(bool(r), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

// The defaults the reference states are the ones the loader applies: each
// stated literal (a number, a boolean, a duration, a word or a path) is
// compared with the value the record holds after loading a configuration
// that leaves the key out.
TEST(Reference, StatedDefaultsAreTheLoadersOwn) {
  Fixture f;
  Config c;
  ASSERT_TRUE(f.Load(c, f.Base()));
  // The record is turned back into JSON so that a value can be found by the dotted key used in the
  // reference, without naming each member here.
  auto loaded = vxjson::ToJSON(c);
  ASSERT_TRUE(loaded);
  auto docs = ConfigurationReference();
  ASSERT_TRUE(docs);
  // Applied where they are used, not by the loader (the record keeps the
  // key's absence): the logger's level, and the defaults of members the
  // loader leaves empty for their users to fill.
  const std::set<std::string> applied_by_their_user = {
      "log-level", "sensors.suricata-update-interval", "notifications.slack-webhook-url-prefix",
      "sensors.forwarding.max-http-body", "messaging.http-options.socket-options.remove-existing-socket",
      "sensors.connectors.qvs-cloud-url", "sensors.connectors.qvs-govcloud-url",
      "sensors.connectors.tor-exit-list-url", "sensors.connectors.defender-login-url",
      // Each pool's owner keeps its default (the start-up's test compares them).
      "thread-pools.link-handlers", "thread-pools.web-handlers", "thread-pools.tls-handshakes",
      "thread-pools.schedule-reads",
      "thread-pools.upgrade-reads", "thread-pools.upgrade-triggers", "thread-pools.notifier",
      "thread-pools.collection-sync"};
  // Keys given by the base configuration.
  const std::set<std::string> given = {"data-path", "ssl-certificate-path", "ssl-key-path",
                                       "messaging.community-string", "messaging.http-options.bind-address",
                                       "messaging.http-options.ca-certificate-path",
                                       "messaging.http-options.certificate-path", "messaging.http-options.key-path"};
  std::set<std::string> checked;
  for (const auto& k : *docs) {
    // Keys with "[" describe the elements of a list, which have no single loaded value to compare.
    if (given.contains(k.key) || applied_by_their_user.contains(k.key) || k.key.find('[') != std::string::npos)
      continue;
    // The literal is taken to be the text before the first blank, comma or semicolon, and its
    // backticks are removed. An explanation may therefore follow the value in the reference, but
    // not precede it.
    std::string stated = k.default_text.substr(0, k.default_text.find_first_of(" ,;"));
    std::erase(stated, '`');
    // 11 is the length of "<data-path>". "<data-path>/admin" thus becomes the fixture's data
    // directory followed by "/admin", which is what the loader derives.
    if (auto at = stated.find("<data-path>"); at != std::string::npos) stated.replace(at, 11, f.data);
    // Words, not values: "none", "required", "unset", "the number of ...".
    static const std::set<std::string> words = {"", "none", "none:", "required", "unset", "the", "from", "see",
                                                "absent:", "built"};
    if (words.contains(stated) || !(k.type == "boolean" || k.type == "integer" || k.type == "duration" ||
                                    k.type == "text"))
      continue;
    // The loaded value at the key's path; an optional block left out (the
    // "postgres" block) has no defaults to compare.
    const vxjson::JSONValue* v = &*loaded;
    std::string rest = k.key;
    bool block_absent = false;
    // Goes down one object for each part of the key. For "sessions.session-timeout" the first
    // round looks up "sessions" and leaves "session-timeout", and the second finds no dot, takes
    // the remainder whole and ends the loop.
    while (v != nullptr && !rest.empty()) {
      const auto dot = rest.find('.');
      const std::string part = rest.substr(0, dot);
      rest = dot == std::string::npos ? "" : rest.substr(dot + 1);
      const auto* o = v->object_if();
      // The parent is there but is not an object, as with an optional block that is null, so the
      // key has no value to compare and is passed over below.
      if (o == nullptr) block_absent = true;
      v = o == nullptr ? nullptr : o->Find(part);
    }
    if (block_absent) continue;
    std::string got;
    // A value that is absent or null counts as the zero value of its type, so a stated default of
    // "false" or "0" matches a key that the record leaves out.
    if (v == nullptr || v->IsNull()) {
      got = k.type == "boolean" ? "false" : k.type == "integer" ? "0" : "";
    } else if (const auto* s = v->string_if()) {
      got = *s;
    } else {
      got = vxjson::MustEncode(*v);
      // Removes a line end that the encoder may add, which would otherwise make equal values
      // differ.
      if (!got.empty() && got.back() == '\n') got.pop_back();
    }
    // Durations are compared by their length and not their spelling, so "1h" and "60m" are equal.
    // The parser used also takes days, and an empty loaded value is read as "0s".
    if (k.type == "duration") {
      auto want = util::ParseDurationWithDays(stated);
      auto have = util::ParseDurationWithDays(got.empty() ? "0s" : got);
      ASSERT_TRUE(want && have) << k.key << ": " << stated << " / " << got;
      EXPECT_EQ(*want, *have) << k.key << ": stated " << stated << ", loaded " << got;
    } else {
      EXPECT_EQ(stated, got) << k.key;
    }
    // Reached only by keys whose stated default was really compared, which is what the final check
    // relies on.
    checked.insert(k.key);
  }
  // Defaults of every kind were among those compared (a reference whose
  // defaults stopped being literals would otherwise pass unchecked).
  for (const char* key : {"bind-address", "admin-path", "vantrel-cloud-env", "queue.private",
                          "messaging.reply-timeout", "sensors.sensor-query-interval", "notifications.lifetime",
                          "sessions.session-timeout", "tacacs-plus.authn-request-config.port"})
    EXPECT_TRUE(checked.contains(key)) << key;
}

}  // namespace
}  // namespace tavrin::config
