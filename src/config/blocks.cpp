/*
 * Turns decoded configuration blocks into finished ones by filling defaults, deriving paths and
 * checking ranges. Each check or default step writes its results back into the block itself, where
 * in most fields zero or empty stands for "not given". The sensors block drives its nested
 * connector and yara blocks and creates their directories as it goes; the other blocks stand
 * alone. A failed check ends the call with earlier changes left in place, except that a bad
 * TACACS+ role mapping is marked and skipped over.
 */
#include "config/blocks.h"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <thread>

#include <boost/url/parse.hpp>

#include "lib/fileapi/fileapi.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/timefmt.h"

namespace tavrin::config {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The library may report 0 when it cannot tell the number of processors; 1 then keeps a worker
// count from becoming zero.
int64_t Processors() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int64_t>(n);
}

// Works on the text of the path, so the path need not exist and symbolic links are not followed.
// With /srv as the working directory, "data/../x" becomes "/srv/x".
util::Result<std::string> Absolute(const std::string& p) {
  std::error_code ec;
  auto abs = fs::absolute(p, ec);
  if (ec) return util::Fail(util::Sprintf("%v: %v", p, ec.message()));
  return abs.lexically_normal().string();
}

// The format must take the path first and the error second, because the arguments are passed in
// that order.
util::Status MakeDir(const std::string& path, std::string_view format) {
  if (auto st = fileapi::Default()->MkdirAll(path, 0777); !st)
    return util::Fail(util::Errorf(format, path, st.error()));
  return util::Ok();
}

// Just an exact zero counts as unset; a negative duration is left as it is.
void DefaultWhenZero(util::Duration& d, std::chrono::nanoseconds def) {
  if (d.count() == 0) d = def;
}

}  // namespace

// ---- sensors ----

util::Status ConnectorConfig::Cleanup() const {
  logctl::Debugf("Cleaning up connector structure");
  // TmpPath is filled in by SensorsConfig::Validate, which must therefore have run on this block
  // first.
  if (auto st = fileapi::Default()->RemoveAll(TmpPath); !st)
    return util::Fail(util::Errorf("removing connectors tmp directory %q: %w", TmpPath, st.error()));
  return util::Ok();
}

util::Status ThreadPoolsConfig::Validate() const {
  // Every key of the block's field table, so a pool added there is checked.
  util::Status st = util::Ok();
  // The visitor has no early exit here, so the test of st keeps the first failure and stops later
  // fields from overwriting it. A value of 1024 passes and 1025 is refused.
  vxjson::record_detail::ForEachField(JSONFields(), [&](const auto& f) {
    const int64_t value = this->*(f.member);
    if (st && (value < 0 || value > kMaxThreads))
      st = util::Fail(util::Sprintf("thread-pools.%s must be from 0 (the default) to %d threads, got %d", f.name,
                                    kMaxThreads, value));
  });
  return st;
}

util::Status TLSHandshakesConfig::Validate() {
  util::Status st = util::Ok();
  vxjson::record_detail::ForEachField(JSONFields(), [&](const auto& f) {
    const int64_t value = this->*(f.member);
    if (st && value < 0)
      st = util::Fail(util::Sprintf("tls-handshakes.%s must be 0 (the default) or more, got %d", f.name, value));
  });
  if (!st) return st;
  // Defaults come after the check of both fields, so a refused block keeps the numbers the
  // operator wrote. With both at 0 the result is 32 and 8.
  if (PerListener == 0) PerListener = kDefaultPerListener;
  if (PerAddress == 0) PerAddress = kDefaultPerAddress;
  return st;
}

util::Status ConnectorConfig::Validate() {
  struct Address {
    std::string_view key;
    const std::string& url;
  };
  for (const Address& a : {Address{"qvs-cloud-url", QVSCloudURL}, Address{"qvs-govcloud-url", QVSGovCloudURL},
                           Address{"tor-exit-list-url", TorExitListURL},
                           Address{"defender-login-url", DefenderLoginURL}}) {
    // Empty stands for the built-in address, so there is nothing to check.
    if (a.url.empty()) continue;
    // Tokens and client secrets go to these services: plain text, another
    // party's user information or a query that a path is appended to would
    // each send them somewhere else than the operator meant.
    auto u = boost::urls::parse_uri(a.url);
    if (!u || u->scheme() != "https" || u->host().empty() || u->has_userinfo() || u->has_query() ||
        u->has_fragment())
      return util::Fail(util::Sprintf("sensors.connectors.%s must be an https URL with a host, got %q", a.key, a.url));
  }
  for (auto& host : GitHubHosts) {
    // The stored name itself is lower-cased. The cast matters because tolower is undefined for a
    // negative char other than EOF.
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // An authority may also carry a user and a port, so the host part has to equal the whole
    // string: "git.example.org" passes and "git.example.org:8443" does not. The empty string
    // parses as an authority, hence its own test.
    auto u = boost::urls::parse_authority(host);
    if (host.empty() || !u || u->has_userinfo() || u->has_port() || u->encoded_host() != host)
      return util::Fail(util::Sprintf("sensors.connectors.github-hosts: %q is not a host name", host));
  }
  return util::Ok();
}

// The order matters, as later paths are built on UpdaterPath, FileProcessorPath and
// Connectors.Path. The paths set first are joined to data_path without being made absolute;
// Config::Validate resolves it before the call. Directories made before a failure stay on disk.
util::Status SensorsConfig::Validate(const std::string& data_path, bool preview_mode, bool has_web_key) {
  PreviewMode = preview_mode;
  // The zero test has to come first: 0 becomes 300000, whereas the next line alone would make it
  // 20000. A value of 5000 is raised to 20000.
  if (SensorQueryInterval == 0) SensorQueryInterval = 300000;
  if (SensorQueryInterval < 20000) SensorQueryInterval = 20000;
  DataPath = data_path;
  DatabasePath = (fs::path(data_path) / "sensor-catalog").string();
  FileContentPath = (fs::path(data_path) / "file-content").string();
  BundleDirectoryPath = (fs::path(data_path) / "bundle-files").string();
  SecretsPath = (fs::path(data_path) / "secrets").string();
  if (SelfScheme.empty()) SelfScheme = has_web_key ? "https" : "http";

  auto updater = Absolute((fs::path(data_path) / "updater").string());
  if (!updater) return util::Fail(util::Errorf("Unable to determine updater path: %w", updater.error()));
  UpdaterPath = *updater;
  const fs::path suricata = fs::path(UpdaterPath) / "suricata";
  BaseSuricataConfigFileDir = (suricata / "config-files").string();
  BaseSuricataSourceDir = (suricata / "sources").string();
  if (auto st = MakeDir(BaseSuricataConfigFileDir, "creating Suricata config file path %q: %w"); !st) return st;
  if (auto st = MakeDir(BaseSuricataSourceDir, "creating Suricata sources directory %q: %w"); !st) return st;

  auto processor = Absolute((fs::path(data_path) / "file-processor").string());
  if (!processor) return util::Fail(util::Errorf("Unable to determine file processor path: %w", processor.error()));
  FileProcessorPath = *processor;
  if (Yara.NumsOfWorkers < 1) Yara.NumsOfWorkers = Processors();
  DefaultWhenZero(Yara.Timeout, 20min);
  DefaultWhenZero(Yara.Interval, 1h);
  Yara.Path = (fs::path(FileProcessorPath) / "yara").string();
  if (auto st = MakeDir(Yara.Path, "creating yara file directory %q: %w"); !st) return st;

  // The path as joined is kept for the error message, since no absolute one exists if the call
  // fails.
  const std::string connectors_rel = (fs::path(data_path) / "connectors").string();
  auto connectors = Absolute(connectors_rel);
  if (!connectors)
    return util::Fail(
        util::Errorf("Unable to determine create connectors path %q: %w", connectors_rel, connectors.error()));
  Connectors.Path = *connectors;
  if (Connectors.NumsOfWorkers < 1) Connectors.NumsOfWorkers = Processors();
  DefaultWhenZero(Connectors.Interval, 1h);
  // Being optional, this setting tells absent from zero: an explicit 0 is kept, unlike the
  // interval above.
  if (!Connectors.CollectionSyncBufferDuration) Connectors.CollectionSyncBufferDuration = util::Duration(30s);
  // Addresses and host names are checked before the connector directories are made, so a refused
  // block does not create them.
  if (auto st = Connectors.Validate(); !st) return st;
  Connectors.TmpPath = (fs::path(Connectors.Path) / "tmp").string();
  Connectors.PersistPath = (fs::path(Connectors.Path) / "persist").string();
  if (auto st = MakeDir(Connectors.TmpPath, "creating connectors tmp directory %q: %w"); !st) return st;
  if (auto st = MakeDir(Connectors.PersistPath, "creating connectors persist directory %q: %w"); !st) return st;

  // The text field stays as written and the result goes to a separate duration; an empty text
  // never reaches the parser.
  if (SuricataUpdateIntervalText.empty()) {
    SuricataUpdateInterval = util::Duration(1h);
  } else {
    auto d = util::ParseDuration(SuricataUpdateIntervalText);
    if (!d) return util::Fail(util::Errorf("parsing Suricata update interval duration: %w", d.error()));
    SuricataUpdateInterval = util::Duration(*d);
  }
  if (UpdateManagerDatabaseDSN.empty()) {
    UpdateManagerDatabaseDSN = "file://" + (fs::path(UpdaterPath) / "policy.db").string();
  } else if (auto u = boost::urls::parse_uri_reference(UpdateManagerDatabaseDSN); !u) {
    return util::Fail(util::Errorf("parsing Update Manager database DSN: %w", util::Error(u.error().message())));
  }
  SourceManagerCacheDir = (suricata / "cache").string();
  UpdateManagerOutputDir = (suricata / "output").string();
  UpdateManagerWorkDir = (suricata / "work").string();
  if (auto st = MakeDir(SourceManagerCacheDir, "creating Source Manager cache directory %q: %w"); !st) return st;
  if (auto st = MakeDir(UpdateManagerOutputDir, "creating Update Manager output directory %q: %w"); !st) return st;
  if (auto st = MakeDir(UpdateManagerWorkDir, "creating Update Manager work directory %q: %w"); !st) return st;
  if (UpdateManagerWorkers < 1) UpdateManagerWorkers = Processors();
  if (URLValidationTimeoutMs == 0) URLValidationTimeoutMs = 30000;
  return util::Ok();
}

// ---- tacacs-plus ----

namespace {

// host:port with a port, read as the host part of a URL.
bool HostPort(const std::string& server) {
  // "tac.example:49" passes; "tac.example" has no port, and "tac.example:" has an empty one, so
  // both fail.
  auto u = boost::urls::parse_authority(server);
  if (!u) return false;
  return u->has_port() && !u->port().empty() && !u->host().empty() && !u->has_userinfo();
}

// The block as a log line shows it: the shared secret is never written.
std::string RedactedValues(const TacacsPlusConfig& c) {
  // The encoder writes each listed field, the secret included, so it is masked in a copy. An empty
  // secret stays empty, which lets the log show that none was set.
  TacacsPlusConfig copy = c;
  if (!copy.SharedSecret.empty()) copy.SharedSecret = "**REDACTED**";
  return vxjson::MustEncode(copy);
}

// Taking the full 64 bits lets 256 or -1 be refused instead of being narrowed to a valid byte
// beforehand.
bool IsByte(int64_t v) { return v >= 0 && v <= 255; }

// The request's numbers and the reply statuses go on the wire as single
// bytes: a value outside 0 to 255 makes the mapping unusable.
util::Status CheckMappingBytes(const TacacsRoleMapping& m) {
  // Runs before Validate fills in defaults, so a 0 meaning "not given" passes here.
  const std::pair<const char*, int64_t> fields[] = {
      {"method", m.Req.Method}, {"priv-lvl", m.Req.PrivLvl}, {"type", m.Req.Type}, {"svc", m.Req.Svc}};
  for (const auto& [name, v] : fields)
    if (!IsByte(v)) return util::Fail(util::Sprintf("req.%s: %v is not a byte value", name, v));
  for (const auto& [status, grants] : m.ResStatusMap) {
    int64_t v = -1;
    // The whole key must be a number: "2" passes, "2x" stops early, "256" is out of range and an
    // empty key gives an error.
    const auto [end, ec] = std::from_chars(status.data(), status.data() + status.size(), v);
    if (ec != std::errc() || end != status.data() + status.size() || !IsByte(v))
      return util::Fail(util::Sprintf("res-status-map: %q is not a status byte", status));
  }
  return util::Ok();
}

}  // namespace

// Errors in the server or the authentication request refuse the block; a bad role mapping is noted
// in its Error and the call still succeeds.
util::Status TacacsPlusConfig::Validate() {
  ID = "tacacs-plus";
  if (IdleTimeoutMs == 0) IdleTimeoutMs = 120000;
  if (ReadTimeoutMs == 0) ReadTimeoutMs = 45000;
  if (WriteTimeoutMs == 0) WriteTimeoutMs = 45000;
  if (MaxConcurrentRequests == 0) MaxConcurrentRequests = 25;
  if (!Server.empty() && !HostPort(Server))
    return util::Fail(util::Sprintf("TACACS+ server should be of form hostname:port (%s)", Server));
  // True when exactly one of the two is set; both empty is accepted.
  if (Server.empty() != SharedSecret.empty()) return util::Fail("Both TACACS+ server and shared-secret must be set");
  if (!AuthnRequestConfig) AuthnRequestConfig = TacacsAuthnRequestConfig{};
  auto& a = *AuthnRequestConfig;
  // Zero is replaced before the range check, so a written 0 ends up as 1, while 256 is refused.
  for (int64_t* f : {&a.Action, &a.PrivLvl, &a.Type, &a.Svc}) {
    if (*f == 0) *f = 1;
    if (!IsByte(*f)) return util::Fail(util::Sprintf("TACACS+ authn-request-config: %v is not a byte value", *f));
  }
  if (a.Port.empty()) a.Port = "web";
  size_t errors = 0;
  for (auto& m : AuthzRoleMapping) {
    // Starting from a clean request and error makes a repeated call give the same result, as
    // RawReq is left untouched.
    m.Req = {};
    m.Error.clear();
    util::Status st = util::Ok();
    // A missing or null "req" is no error: the request stays empty and takes the defaults below.
    if (!m.RawReq.IsNull()) st = vxjson::FromJSON(m.RawReq, m.Req);
    if (st) st = CheckMappingBytes(m);
    if (!st) {
      logctl::Errorf("Invalid authz mapping for tacacs+: %v", st.error());
      m.Error = st.error().Message();
      // Drops whatever was decoded before the failure. The defaults below still fill the request,
      // so Error is what tells a failed mapping from a good one.
      m.Req = {};
      ++errors;
    }
    auto& r = m.Req;
    if (r.Method == 0) r.Method = 6;
    if (r.PrivLvl == 0) r.PrivLvl = 15;
    if (r.Type == 0) r.Type = 1;
    if (r.Port.empty()) r.Port = "web";
    // For the role "admin" this gives the single argument "service=vantrel-admin".
    if (r.Args.empty()) r.Args = {"service=vantrel-" + m.Role};
    // Inserts just when the key is absent, so a configured "1": false stays false.
    m.ResStatusMap.try_emplace("1", true);
    m.ResStatusMap.try_emplace("2", true);
  }
  logctl::Debugf("loaded tacacsplus config. %v configuration mappings. enabled: %v err: %v values: %v",
                 AuthzRoleMapping.size(), Enable, errors, RedactedValues(*this));
  return util::Ok();
}

// ---- auth ----

void GeneralAuthConfig::ApplyDefaults() {
  if (BasicAuth.UsernameHeaderName.empty()) BasicAuth.UsernameHeaderName = "X-Api-User";
  if (BasicAuth.AuthenticatorHeaderName.empty()) BasicAuth.AuthenticatorHeaderName = "X-Api-Authenticator";
  static const std::pair<const char*, const char*> kLevels[] = {
      {"none", ""}, {"viewer", "RO"}, {"rules_editor", "RO"}, {"editor", "RW"}, {"admin", "S"}};
  // A level the operator mapped keeps its value: {"viewer": "RW"} stays and gains the other four.
  for (const auto& [level, value] : kLevels) BasicAuth.PermissionLevelToAccessMapping.try_emplace(level, value);
}

// ---- sessions ----

void SessionsConfig::ApplyDefaults() {
  // Negative values count as unset too, unlike in the zero tests of the TACACS+ timeouts.
  if (SessionTimeout < 1) SessionTimeout = 43200000;
  if (InactivityTimeout < 1) InactivityTimeout = 1800000;
}

}  // namespace tavrin::config
