// The server configuration: one JSON file found by the search path, an
// optional JSON patch file named by TAVRIN_CONFIG_PATCH_FILE, and a few
// environment variables. Initialize loads, validates (defaults, directories,
// refusals) and publishes the process-wide values once; the record is
// read-only afterwards. Also the start-up lock "tavrind.lock".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/blocks.h"
#include "domain/config.h"
#include "lib/messaging/config.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"
#include "pkg/queue/config.h"
#include "security/audit/logger.h"

namespace tavrin::config {

// The environment as the loader sees it (the process's by default).
using EnvLookup = std::function<std::string(const std::string& name)>;
std::string ProcessEnv(const std::string& name);

inline constexpr int64_t kDefaultWebReqSizeLimit = 2147483648LL;
inline constexpr std::string_view kDefaultBindAddress = ":443";
inline constexpr std::string_view kDefaultSAMLConfig = "/etc/vantrel-tavrin-saml.ini";
inline constexpr std::string_view kDefaultRadiusConfig = "/etc/vantrel-tavrin-radius.toml";
inline constexpr std::string_view kLockFileName = "tavrind.lock";
// Held by a running server for its whole life (beside the start-up lock).
inline constexpr std::string_view kServerLockFileName = "tavrind.server.lock";

struct Config {
  std::string LogLevel;
  bool DevelopmentMode = false;
  bool ExposeSwagger = false;
  int64_t WebReqSizeLimit = 0;
  bool AllowInsecureWeb = false;
  std::string InsecureWebBindAddress;
  std::string SocketBindAddress;
  bool PreviewMode = false;
  std::string DataPath;
  std::string AdminPath;
  bool EnablePprofEndpoint = false;
  domain::MetricsConfig MetricsConfig;
  std::optional<domain::PostgresConfig> Postgres;
  bool ContainerMode = false;
  // The file holding the token by which the container's session broker
  // proves itself on POST "/session" (required in container mode).
  std::string ContainerSessionTokenFile;
  std::string VantrelCloudEnv;
  bool SuricataRulesMgmtEnable = false;  // set true by Initialize before the file is read
  bool SuricataVLANEnable = false;
  pkg::queue::NatsServiceConfig Queue;
  messaging::Config Messaging;
  SensorsConfig Sensors;
  domain::NotificationConfig Notifications;
  BackupDirs BackupMgr;
  domain::Oauth2Config Oauth2;
  TacacsPlusConfig TacacsPlus;
  GeneralAuthConfig Auth;
  SessionsConfig Sessions;
  vxjson::JSONObject DefaultServerSettings;
  std::string SSLCertificatePath;
  std::string SSLKeyPath;
  std::string BindAddress;
  bool DisableWebUI = false;
  std::string SAMLConfig;
  std::string SAMLDirectoryPath;
  std::string RadiusConfig;
  security::audit::Config Audit;
  HardeningHeaders HTTPHeaders;
  std::optional<std::vector<std::string>> GzipCompressibleMimeTypes;
  bool GzipCompressionDisabled = false;
  int64_t GzipCompressionLevel = 0;
  ThreadPoolsConfig ThreadPools;
  TLSHandshakesConfig TLSHandshakes;
  // The broker's token, read from ContainerSessionTokenFile by Validate
  // (not read from the configuration file itself; never logged).
  std::string ContainerSessionToken;
  // TAVRIN_BLOCKLIST, split at runs of white space, empty keys dropped (not
  // read from the file).
  std::vector<std::string> TavrinBlockList;

  // Loads the file named by `path`, applies the patch file and the
  // environment, validates and publishes. Called once, on an empty record.
  util::Status Initialize(const std::string& path, const EnvLookup& env = ProcessEnv);
  // The patch file and the environment variables. A patch file that cannot
  // be found, read or decoded is raised (subcommand::Failure).
  util::Status LoadEnvVars(const EnvLookup& env = ProcessEnv);
  // Defaults, directories and checks, in their order; the first failure.
  util::Status Validate();

  // The decision used everywhere: "single-sensor-mode-enabled" when given,
  // else whether the sensor link's bind address begins "unix:".
  bool SingleSensorMode() const;

  // The server's own HTTPS base URL: "https://" and "self-hostname" of the
  // sensors block, or the request's host when that is empty.
  std::string GetHTTPSBaseURL(std::string_view request_host) const;

  template <class R = Config>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("log-level", &R::LogLevel), Field("development-mode", &R::DevelopmentMode),
                          Field("expose-swagger", &R::ExposeSwagger), Field("web-req-size-limit", &R::WebReqSizeLimit),
                          Field("allow-insecure-web", &R::AllowInsecureWeb),
                          Field("insecure-web-bind-address", &R::InsecureWebBindAddress),
                          Field("socket-bind-address", &R::SocketBindAddress), Field("preview-mode", &R::PreviewMode),
                          Field("data-path", &R::DataPath), Field("admin-path", &R::AdminPath),
                          Field("enable-pprof-endpoint", &R::EnablePprofEndpoint),
                          Field("metrics-config", &R::MetricsConfig), Field("postgres", &R::Postgres),
                          Field("container-mode", &R::ContainerMode),
                          Field("container-session-token-file", &R::ContainerSessionTokenFile),
                          Field("vantrel-cloud-env", &R::VantrelCloudEnv),
                          Field("suricata-rules-mgmt-enable", &R::SuricataRulesMgmtEnable),
                          Field("suricata-vlan-enable", &R::SuricataVLANEnable), Field("queue", &R::Queue),
                          Field("messaging", &R::Messaging), Field("sensors", &R::Sensors),
                          Field("notifications", &R::Notifications), Field("backup-mgr", &R::BackupMgr),
                          Field("oauth2", &R::Oauth2), Field("tacacs-plus", &R::TacacsPlus), Field("auth", &R::Auth),
                          Field("sessions", &R::Sessions), Field("default-server-settings", &R::DefaultServerSettings),
                          Field("ssl-certificate-path", &R::SSLCertificatePath), Field("ssl-key-path", &R::SSLKeyPath),
                          Field("bind-address", &R::BindAddress), Field("disable-web-ui", &R::DisableWebUI),
                          Field("saml-config", &R::SAMLConfig), Field("saml-directory-path", &R::SAMLDirectoryPath),
                          Field("radius-config", &R::RadiusConfig), Field("audit", &R::Audit),
                          Field("http-headers", &R::HTTPHeaders),
                          Field("gzip-compressible-mime-types", &R::GzipCompressibleMimeTypes),
                          Field("gzip-compression-disabled", &R::GzipCompressionDisabled),
                          Field("gzip-compression-level", &R::GzipCompressionLevel),
                          Field("thread-pools", &R::ThreadPools), Field("tls-handshakes", &R::TLSHandshakes));
  }
};

// The keys whose values are secrets; a file holding one should be readable
// by its owner alone.
inline constexpr std::string_view kSecretKeys[] = {"pass", "community-string", "shared-secret", "proxy-password"};

// The secret keys (by dotted path) set to a non-empty text in the JSON text.
std::vector<std::string> SecretKeysIn(std::string_view json_text);

// The start-up lock: an exclusive advisory lock on "tavrind.lock" in the
// data path (made 0600 when missing), waiting while another process holds
// it. Unlock (or destruction) releases it; releasing twice does nothing.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { (void)Unlock(); }
  FileLock(FileLock&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  const std::string& path() const { return path_; }
  bool Held() const { return fd_ >= 0; }
  util::Status Unlock();

 private:
  friend util::Result<FileLock> TakeLock(const std::string& path);
  friend util::Result<FileLock> TakeServerLock(const std::string& data_path);
  std::string path_;
  int fd_ = -1;
};

// Takes the lock on the file at `path`: "%v: %v" of the path and the error
// on failure.
util::Result<FileLock> TakeLock(const std::string& path);
// The start-up lock of the configuration's data path; raises
// (subcommand::Failure) when it cannot be taken.
FileLock GetLock(const Config& c);

// The server lock of a data path, never waited for: one server per data
// directory. Held elsewhere: "another server is running on data path %s
// (pid %d)" with the holder's process id, which the file carries.
util::Result<FileLock> TakeServerLock(const std::string& data_path);

// Files and directories that hold secrets are the owner's alone. Creates the
// directory (mode 0700) when missing; an existing directory or file that
// group or others can reach is tightened (0700 / 0600) with a warning.
util::Status PrivateDirectory(const std::string& dir);
util::Status PrivateFile(const std::string& path);

}  // namespace tavrin::config
