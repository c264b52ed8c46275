// The configuration blocks whose owners read them later (the sensor API
// object, TACACS+ login, the login service, the session cache,
// the backup manager and the security headers): their keys, defaults and
// checks, declared once here and handed to each owner by the server
// assembly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "domain/config.h"
#include "lib/util/duration.h"
#include "lib/util/error.h"
#include "lib/vxjson/fieldcodecs.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"
#include "xss/xss.h"

namespace tavrin::config {

// ---- "sensors": the sensor API object and the parts it builds ----

struct ConnectorConfig {
  int64_t NumsOfWorkers = 0;                                   // below 1: the number of processors
  util::Duration Interval;                                     // the file-source scheduler's tick; 1 h when 0
  std::optional<util::Duration> CollectionSyncBufferDuration;  // 30 s when absent
  std::string Path;                                            // absolute "connectors" under the data path
  std::string TmpPath, PersistPath;                            // "tmp" and "persist" under Path
  // Lets the connectors' destination guard reach loopback addresses (tests,
  // a peer on the server's own host); off by default.
  bool AllowLoopbackDestinations = false;
  // The outside services whose address no connector instance gives: the
  // QVS content service's commercial-cloud and government-cloud endpoints
  // (an instance's "qvsEnvironment" picks one), the Tor Project's bulk exit
  // list and the Microsoft identity platform's login endpoint of the
  // Defender connector. https URLs; empty: the built-in address (an isolated
  // site points them at its own copies).
  std::string QVSCloudURL;
  std::string QVSGovCloudURL;
  std::string TorExitListURL;
  std::string DefenderLoginURL;
  // Host names the GitHub connector downloads from besides GitHub's own (a
  // GitHub Enterprise server's); the instance's credentials go to them too.
  std::vector<std::string> GitHubHosts;

  // Removes the connectors' scratch directory with what it holds:
  // "removing connectors tmp directory %q: %w".
  util::Status Cleanup() const;

  template <class R = ConnectorConfig>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("nums-of-workers", &R::NumsOfWorkers), Field("interval", &R::Interval),
                          Field("collection-sync-buffer-duration", &R::CollectionSyncBufferDuration),
                          Field("allow-loopback-destinations", &R::AllowLoopbackDestinations),
                          Field("qvs-cloud-url", &R::QVSCloudURL, vxjson::OmitEmpty),
                          Field("qvs-govcloud-url", &R::QVSGovCloudURL, vxjson::OmitEmpty),
                          Field("tor-exit-list-url", &R::TorExitListURL, vxjson::OmitEmpty),
                          Field("defender-login-url", &R::DefenderLoginURL, vxjson::OmitEmpty),
                          Field("github-hosts", &R::GitHubHosts, vxjson::OmitEmpty));
  }
  // The addresses as https URLs with a host and the host names as names:
  // "sensors.connectors.%s must be an https URL with a host, got %q".
  util::Status Validate();
};

// Where capture downloads may reach: the object stores named by sensors'
// desired configurations and by the storage check. Production stores are
// remote and signed by public CAs, so both are off by default.
struct ZpcapConfig {
  // Lets capture stores (and the signed index URLs) point at loopback
  // addresses: a store on the server's own host, tests.
  bool AllowLoopbackDestinations = false;
  // Extra trusted certificates (PEM) for the stores' TLS, beside the
  // system's; empty: the system's store only.
  std::string CAFile;

  template <class R = ZpcapConfig>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("allow-loopback-destinations", &R::AllowLoopbackDestinations),
                          Field("ca-file", &R::CAFile, vxjson::OmitEmpty));
  }
};

struct YaraConfig {
  int64_t NumsOfWorkers = 0;  // below 1: the number of processors
  util::Duration Timeout;     // 20 min when 0
  util::Duration Interval;    // 1 h when 0
  bool EnforceCheck = false;
  std::string Path;  // "yara" under the absolute "file-processor" directory
  template <class R = YaraConfig>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("nums-of-workers", &R::NumsOfWorkers), Field("timeout", &R::Timeout),
                          Field("interval", &R::Interval), Field("enforce-check", &R::EnforceCheck));
  }
};

struct ForwardingConfig {
  vxjson::TriBool HonorForwardingHeader = vxjson::TriBoolNull;
  vxjson::TriBool UpdateForwardingHeader = vxjson::TriBoolNull;
  int64_t MaxHTTPBody = 0;
  // The server's own URL of a sensor's API through the proxy
  // ("<self-scheme>://<self-hostname>/tavrin/v1/sensor/instance/:uid"); set
  // by the REST API at start-up, not read from the file.
  std::string BaseLocationURL;
  template <class R = ForwardingConfig>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("honor-forwarding-header", &R::HonorForwardingHeader),
                          Field("update-forwarding-header", &R::UpdateForwardingHeader),
                          Field("max-http-body", &R::MaxHTTPBody));
  }
};

// The health limits of one sensor metric; the record is the domain's, so
// that the configuration manager checks it without the start-up layer.
using MetricLimit = domain::MetricLimit;

inline constexpr std::string_view kSoftSensorTetheringPath = "/tavrin/v1/internal/softsensor/websocket";

struct SensorsConfig {
  ConnectorConfig Connectors;
  YaraConfig Yara;
  ForwardingConfig Forwarding;
  ZpcapConfig Zpcap;
  std::vector<MetricLimit> MetricLimits;
  std::string SelfHostname;
  std::string SelfScheme;           // "https" with a web key, else "http", when empty
  int64_t SensorQueryInterval = 0;  // ms; 300000 when 0, at least 20000
  std::vector<std::string> SuppressServiceAlarms;
  std::string SuricataUpdateIntervalText;  // "suricata-update-interval"; "1h" when empty
  std::string UpdateManagerDatabaseDSN;
  int64_t UpdateManagerWorkers = 0;    // below 1: the number of processors
  int64_t URLValidationTimeoutMs = 0;  // 30000 when 0

  // Derived by Validate, not read from the file.
  std::string DataPath, DatabasePath, SecretsPath, BundleDirectoryPath, FileContentPath;
  std::string UpdaterPath, FileProcessorPath;
  std::string BaseSuricataConfigFileDir, BaseSuricataSourceDir;
  std::string SourceManagerCacheDir, UpdateManagerOutputDir, UpdateManagerWorkDir;
  util::Duration SuricataUpdateInterval;
  std::string SoftSensorTetheringURL;
  bool DevelopmentMode = false, PreviewMode = false, ExposeSwagger = false;

  // Fills the derived paths (directories created) and the defaults; the
  // first failure is returned.
  util::Status Validate(const std::string& data_path, bool preview_mode, bool has_web_key);

  template <class R = SensorsConfig>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("connectors", &R::Connectors), Field("yara", &R::Yara),
                          Field("forwarding", &R::Forwarding), Field("zpcap", &R::Zpcap),
                          Field("metric-limits", &R::MetricLimits),
                          Field("self-hostname", &R::SelfHostname), Field("self-scheme", &R::SelfScheme),
                          Field("sensor-query-interval", &R::SensorQueryInterval),
                          Field("suppress-service-alarms", &R::SuppressServiceAlarms),
                          Field("suricata-update-interval", &R::SuricataUpdateIntervalText),
                          Field("update-manager-database-dsn", &R::UpdateManagerDatabaseDSN),
                          Field("update-manager-workers", &R::UpdateManagerWorkers),
                          Field("url-validation-timeout-ms", &R::URLValidationTimeoutMs));
  }
};

// ---- "tacacs-plus" ----

struct TacacsAuthnRequestConfig {
  int64_t Action = 0, PrivLvl = 0, Type = 0, Svc = 0;  // 1 when 0
  std::string Port;                                    // "web" when empty
  template <class R = TacacsAuthnRequestConfig>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("action", &R::Action), Field("priv-lvl", &R::PrivLvl), Field("type", &R::Type),
                          Field("svc", &R::Svc), Field("port", &R::Port));
  }
};

struct TacacsAuthzRequest {
  bool AlwaysAssignRole = false;
  int64_t Method = 0, PrivLvl = 0, Type = 0, Svc = 0;
  std::string Port;
  std::vector<std::string> Args;
  template <class R = TacacsAuthzRequest>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("always-assign-role", &R::AlwaysAssignRole), Field("method", &R::Method),
                          Field("priv-lvl", &R::PrivLvl), Field("type", &R::Type), Field("svc", &R::Svc),
                          Field("port", &R::Port), Field("args", &R::Args));
  }
};

struct TacacsRoleMapping {
  vxjson::JSONValue RawReq;  // "req" as written; read into Req by Validate
  std::map<std::string, bool> ResStatusMap;
  std::string Role;
  TacacsAuthzRequest Req;
  std::string Error;  // why "req" could not be read; empty when it could
  template <class R = TacacsRoleMapping>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("req", &R::RawReq), Field("res-status-map", &R::ResStatusMap), Field("role", &R::Role));
  }
};

struct TacacsPlusConfig {
  std::string Server;
  std::string SharedSecret;  // a secret: never logged
  bool Enable = false;
  int64_t MaxConcurrentRequests = 0;  // 25 when 0
  std::optional<TacacsAuthnRequestConfig> AuthnRequestConfig;
  std::vector<TacacsRoleMapping> AuthzRoleMapping;
  int64_t IdleTimeoutMs = 0, ReadTimeoutMs = 0, WriteTimeoutMs = 0;
  std::string ID;  // always "tacacs-plus"

  util::Status Validate();

  template <class R = TacacsPlusConfig>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("server", &R::Server), Field("shared-secret", &R::SharedSecret),
                          Field("enable", &R::Enable), Field("max-concurrent-requests", &R::MaxConcurrentRequests),
                          Field("authn-request-config", &R::AuthnRequestConfig),
                          Field("authz-role-mapping", &R::AuthzRoleMapping),
                          Field("idle-timeout-ms", &R::IdleTimeoutMs), Field("read-timeout-ms", &R::ReadTimeoutMs),
                          Field("write-timeout-ms", &R::WriteTimeoutMs));
  }
};

// ---- "auth" ----

struct BasicAuthConfig {
  bool EnablePlugin = false;
  std::string UsernameHeaderName;       // "X-Api-User" when empty
  std::string AuthenticatorHeaderName;  // "X-Api-Authenticator" when empty
  bool EnableAPIAccess = false;
  std::string GlobalAccessLevelHeader;
  std::string GlobalMorskAccessHeader;
  std::map<std::string, std::string> PermissionLevelToAccessMapping;
  bool FailLoginOnNoGroups = false;
  template <class R = BasicAuthConfig>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("enable-plugin", &R::EnablePlugin),
                          Field("username-header-name", &R::UsernameHeaderName),
                          Field("authenticator-header-name", &R::AuthenticatorHeaderName),
                          Field("enable-api-access", &R::EnableAPIAccess),
                          Field("global-access-level-header", &R::GlobalAccessLevelHeader),
                          Field("global-morsk-access-header", &R::GlobalMorskAccessHeader),
                          Field("permission-level-to-access-mapping", &R::PermissionLevelToAccessMapping),
                          Field("fail-login-on-no-groups", &R::FailLoginOnNoGroups));
  }
};

struct LDAPPluginConfig {
  std::string ConfigFilePath;
  template <class R = LDAPPluginConfig>
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("config-file-path", &R::ConfigFilePath));
  }
};

struct AuthPlugins {
  LDAPPluginConfig LDAP;
  template <class R = AuthPlugins>
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("ldap", &R::LDAP));
  }
};

struct GeneralAuthConfig {
  BasicAuthConfig BasicAuth;
  bool LocalUsersOverrideDefault = false;
  AuthPlugins Plugins;
  bool SkipRoleRestrictions = false;

  // Header names and every missing permission level get their built-in
  // values ("none" "", "viewer" "RO", "rules_editor" "RO", "editor" "RW",
  // "admin" "S").
  void ApplyDefaults();

  template <class R = GeneralAuthConfig>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("basic-auth", &R::BasicAuth),
                          Field("local-users-override-default", &R::LocalUsersOverrideDefault),
                          Field("plugins", &R::Plugins), Field("skip-role-restrictions", &R::SkipRoleRestrictions));
  }
};

// ---- "sessions" ----

struct SessionsConfig {
  int64_t SessionTimeout = 0;     // ms; 43200000 (12 h) below 1
  int64_t InactivityTimeout = 0;  // ms; 1800000 (30 min) below 1
  void ApplyDefaults();
  template <class R = SessionsConfig>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("session-timeout", &R::SessionTimeout),
                          Field("inactivity-timeout", &R::InactivityTimeout));
  }
};

// ---- "backup-mgr": the directories of the backup manager ----

struct BackupDirs {
  std::string BackupPath, RestorePath, ClonePath;  // "backup", "restore", "clone" under the data path
  template <class R = BackupDirs>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("BackupPath", &R::BackupPath), Field("RestorePath", &R::RestorePath),
                          Field("ClonePath", &R::ClonePath));
  }
};

// ---- "thread-pools": the bounds of the server's fixed pools ----

// Each key is the name its pool's threads carry. Zero or absent keeps the
// pool's own default (the configuration reference states it); an I/O pool
// runs that many threads from the start, a blocking pool starts them as
// work needs them, up to the bound.
struct ThreadPoolsConfig {
  static constexpr int64_t kMaxThreads = 1024;
  int64_t LinkIO = 0;
  int64_t LinkHandlers = 0;
  int64_t WebIO = 0;
  int64_t WebHandlers = 0;
  int64_t TLSHandshakes = 0;
  int64_t ScheduleReads = 0;
  int64_t UpgradeReads = 0;
  int64_t UpgradeTriggers = 0;
  int64_t Notifier = 0;
  int64_t CollectionSync = 0;
  // Refuses a bound below 0 or above kMaxThreads, naming the key.
  util::Status Validate() const;
  // The bound given, else the owner's default.
  static size_t Or(int64_t bound, size_t owners) { return bound > 0 ? static_cast<size_t>(bound) : owners; }
  template <class R = ThreadPoolsConfig>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("link-io", &R::LinkIO), Field("link-handlers", &R::LinkHandlers),
                          Field("web-io", &R::WebIO), Field("web-handlers", &R::WebHandlers),
                          Field("tls-handshakes", &R::TLSHandshakes),
                          Field("schedule-reads", &R::ScheduleReads), Field("upgrade-reads", &R::UpgradeReads),
                          Field("upgrade-triggers", &R::UpgradeTriggers), Field("notifier", &R::Notifier),
                          Field("collection-sync", &R::CollectionSync));
  }
};

// ---- "tls-handshakes": the bound on new TLS connections ----

// The TLS handshakes each TLS listener (the web port, the sensor link) has
// in progress at once, in all and from one peer address. Zero or absent:
// the default.
struct TLSHandshakesConfig {
  static constexpr int64_t kDefaultPerListener = 32;
  static constexpr int64_t kDefaultPerAddress = 8;
  int64_t PerListener = 0;
  int64_t PerAddress = 0;
  // Refuses a bound below 0, naming the key; then gives the unset ones
  // their default.
  util::Status Validate();
  template <class R = TLSHandshakesConfig>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("per-listener", &R::PerListener), Field("per-address", &R::PerAddress));
  }
};

// ---- "http-headers": the security response headers ----

using HardeningHeaders = xss::HardeningHeaders;

}  // namespace tavrin::config
