/*
 * Builds one checked configuration out of a file, an optional patch file, environment variables
 * and built-in defaults, then hands parts of it to process-wide state. Initialize runs the stages
 * in a fixed order: read the file, lay the environment over it, validate, and last set the log
 * level and the mode globals. The block list and the server-setting defaults reach their global
 * stores earlier, during the environment and validation stages. Beside this stand the flock-based
 * locks on the data path and the helpers that narrow file and directory modes to the owner.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "config/members.h"
#include "lib/config/config.h"
#include "lib/globals/devmode.h"
#include "lib/globals/process.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "serversettings/serversettings.h"

namespace tavrin::config {

namespace fs = std::filesystem;

std::string ProcessEnv(const std::string& name) {
  // The null result for an unset variable must not reach the string constructor, so callers see
  // unset and empty alike.
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

namespace {

// Compares exact upper case; both callers pass the value through ToUpper first.
bool ValidLogLevel(std::string_view level) {
  return level == "OFF" || level == "DEBUG" || level == "ERROR" || level == "INFO" || level == "WARN";
}

// Initialize calls this before its first log line, and LoadEnvVars calls it again so that the
// header also holds when that method is used alone.
void ApplyLogHeader(const EnvLookup& env) {
  if (auto h = env("TAVRIN_LOG_HEADER"); !h.empty()) logctl::SetHeader(h);
}

// Walks the tree depth first and records where a secret sits, not its value. If "k" were one of
// kSecretKeys, {"a":[{"k":"x"}]} would yield "a[0].k".
void CollectSecrets(const vxjson::JSONValue& v, const std::string& prefix, std::vector<std::string>& out) {
  if (const auto* obj = v.object_if()) {
    for (const auto& [key, value] : *obj) {
      const std::string path = prefix.empty() ? key : prefix + "." + key;
      bool secret = false;
      for (auto k : kSecretKeys)
        if (util::EqualFold(key, k)) secret = true;
      if (secret) {
        // Just a non-empty string is reported, so a blank placeholder raises no warning. The walk
        // does not go below a secret key, whatever its value is.
        if (const auto* s = value.string_if(); s != nullptr && !s->empty()) out.push_back(path);
        continue;
      }
      CollectSecrets(value, path, out);
    }
  } else if (const auto* arr = v.array_if()) {
    for (size_t i = 0; i < arr->size(); ++i) CollectSecrets((*arr)[i], util::Sprintf("%v[%v]", prefix, i), out);
  }
}

// A file that holds a secret and is open to group or others is a leak
// waiting to happen; say so, naming the keys but never their values.
void WarnOnExposedSecrets(const std::string& path, std::string_view text) {
  // Looks at the content first: a file without secrets may have any mode.
  auto keys = SecretKeysIn(text);
  if (keys.empty()) return;
  struct stat st {};
  // The mask covers the group and other bits: 0640 leaves 0040 and warns, 0600 leaves 0. A failed
  // stat means no warning, as this is advice and must not stop the start.
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 0077) == 0) return;
  logctl::Warnf(
      "configuration file %v holds secrets (%v) and grants access to group or others; fix with \"chmod go-rwx %v\"",
      path, vxjson::Join(keys, ", "), path);
}

// The keys of an object (and of the records nested in it) that no member of
// T reads, by dotted path: a misspelt key is otherwise silently left at its
// default.
template <class T>
void CollectUnknown(const vxjson::JSONObject& o, const std::string& prefix, std::vector<std::string>& out);


// Answers whether some field of T reads the key and, as a side effect, adds unknown keys nested
// below it to out. It and CollectUnknown call each other, one level of the JSON per round. Against
// SensorsConfig, {"yara":{"tmeout":1}} finds "yara" known and reports "yara.tmeout".
template <class T>
bool KnownIn(std::string_view key, const vxjson::JSONValue& value, const std::string& path,
             std::vector<std::string>& out) {
  return vxjson::record_detail::AnyField(T::JSONFields(), [&](const auto& f) -> bool {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
    using Inner = typename members::Unwrapped<M>::type;
    // An inline field is not matched by its own name; the fields of its record are searched as if
    // they stood at this level, with the path unchanged. Returning false lets the search go on to
    // the next field.
    if (f.flags & vxjson::Inline) {
      if constexpr (vxjson::Record<Inner>) return KnownIn<Inner>(key, value, path, out);
      return false;
    }
    // Letter case is ignored, so a key that differs in case alone is not reported.
    if (!util::EqualFold(f.name, key)) return false;
    // A value that is not an object, such as null or an array, still counts as known but is not
    // descended into.
    if constexpr (vxjson::Record<Inner>)
      if (const auto* obj = value.object_if()) CollectUnknown<Inner>(*obj, path + ".", out);
    return true;
  });
}

template <class T>
void CollectUnknown(const vxjson::JSONObject& o, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& [key, value] : o)
    if (!KnownIn<T>(key, value, prefix + key, out)) out.push_back(prefix + key);
}

void WarnOnUnknownKeys(const std::string& path, std::string_view text) {
  vxjson::JSONObject o;
  // Text that does not decode is passed over silently; ReadOver has already decoded the same text
  // and reports its errors.
  if (!vxjson::Decode(text, o) || o.IsAbsent()) return;
  std::vector<std::string> unknown;
  CollectUnknown<Config>(o, "", unknown);
  for (const auto& k : unknown) logctl::Warnf("unknown configuration key %q in %s", k, path);
}

// Finds, reads and decodes one file over the record.
util::Status ReadOver(Config& c, const std::string& name) {
  auto found = findConfigurationFile(name);
  if (!found) return util::Fail(found.error());
  std::string text;
  auto st = ReadJSONConfiguration(*found, [&](std::string_view t) -> util::Status {
    // Copied so that the two checks after the callback can still read the text once the view is
    // gone.
    text = std::string(t);
    // Named: which file failed is not otherwise said (a command's log is
    // quiet at the default level).
    if (auto d = vxjson::Decode(t, c); !d) return util::Fail(util::Errorf("%v: %w", *found, d.error()));
    return util::Ok();
  });
  if (!st) return st;
  // Both checks just log, and they run after a successful decode, so a broken file yields its
  // error without further warnings.
  WarnOnUnknownKeys(*found, text);
  WarnOnExposedSecrets(*found, text);
  return util::Ok();
}

// Tests the bits for others and not those for the group: a key file of mode 0640 passes, 0644 does
// not. A failed stat counts as no access, so the caller checks readability first.
bool OthersMayAccess(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IRWXO) != 0;
}

// The container's session broker token: the file's first line, at least 32
// characters, in a file that only its owner may use (like the web key).
util::Result<std::string> ReadBrokerToken(const std::string& path) {
  if (auto st = CanReadFile(path); !st) return util::Fail(util::Errorf("unable to read file %v: %w", path, st.error()));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return util::Fail(util::Sprintf(
        "container-session-token-file %v is open to group or others. Fix with \"chmod u+r,go-rwx %v\"", path, path));
  std::ifstream in(path);
  std::string token;
  // Reading stops at the newline; the loop below then drops the carriage return of a CRLF file and
  // trailing blanks. An empty file leaves the token empty, which the length test refuses.
  std::getline(in, token);
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) token.pop_back();
  // Counted after trimming, so 31 characters and a trailing space are too few.
  if (token.size() < 32)
    return util::Fail(util::Sprintf("container-session-token-file %v must hold at least 32 characters", path));
  return token;
}

// Joining an absolute name would replace dir altogether, so name has to be relative.
std::string Under(const std::string& dir, std::string_view name) { return (fs::path(dir) / name).string(); }

// The server settings named in "default-server-settings" become their
// defaults for the life of the process.
util::Status ApplyDefaultServerSettings(const vxjson::JSONObject& defaults) {
  if (defaults.empty()) return util::Ok();
  auto rec = serversettings::NewPropertySet();
  // The property set reads JSON text, so the decoded object is encoded once more.
  auto text = vxjson::MustEncode(vxjson::JSONValue(defaults));
  // Failure can arrive as a status or as an exception; both become an ordinary error that Validate
  // returns.
  try {
    if (auto st = rec.UnmarshalJSON(text); !st)
      return util::Fail(util::Errorf("default-server-settings: %w", st.error()));
  } catch (const std::exception& e) {
    return util::Fail(util::Sprintf("default-server-settings: %v", e.what()));
  }
  // Reached after the whole set was accepted, so a bad setting leaves the global defaults
  // unchanged.
  serversettings::Global().MakeValuesDefault(rec);
  return util::Ok();
}

}  // namespace

// Text that does not parse gives an empty list, so an empty result is no proof that the text holds
// no secrets.
std::vector<std::string> SecretKeysIn(std::string_view json_text) {
  std::vector<std::string> out;
  auto parsed = vxjson::Parse(json_text);
  if (parsed) CollectSecrets(*parsed, "", out);
  return out;
}

bool Config::SingleSensorMode() const { return Messaging.HTTPOptions.SingleSensorMode(); }

// A configured host name wins over the one in the request; either is used as given, and no port is
// added.
std::string Config::GetHTTPSBaseURL(std::string_view request_host) const {
  return "https://" + (Sensors.SelfHostname.empty() ? std::string(request_host) : Sensors.SelfHostname);
}

// Failure can come back as a status or, from a patch file that cannot be loaded, as an exception;
// callers need to handle both.
util::Status Config::Initialize(const std::string& path, const EnvLookup& env) {
  // Set before anything is decoded, so that whatever is read over the record later has the last
  // word.
  SuricataRulesMgmtEnable = true;
  ApplyLogHeader(env);
  // A level the environment names holds from the first line on: a shell
  // command run at WARN must not print the loading lines before it.
  if (auto level = util::ToUpper(env("TAVRIN_LOG_LEVEL")); ValidLogLevel(level)) SetLogLevel(level);
  logctl::Infof("Loading configuration file from %v", path);
  // The order decides precedence: the environment comes after the file and so overrides it, and
  // Validate comes last so that its defaults and checks see the merged values.
  if (auto st = ReadOver(*this, path); !st) return st;
  if (auto st = LoadEnvVars(env); !st) return st;
  if (auto st = Validate(); !st) return util::Fail(util::Errorf("%v: %w", path, st.error()));

  // LogLevel now holds the merged result, which may differ from the early level taken from the
  // environment. These settings are published after Validate succeeds, so a refused configuration
  // does not change the mode globals.
  SetLogLevel(LogLevel);
  globals::SetVantrelCloudEnv(VantrelCloudEnv);
  globals::SetSingleSensorMode(SingleSensorMode());
  globals::SetSuricataRulesMgmtEnable(SuricataRulesMgmtEnable);
  globals::SetSuricataVLANEnable(SuricataVLANEnable);
  globals::SetDevMode(DevelopmentMode);
  return util::Ok();
}

util::Status Config::LoadEnvVars(const EnvLookup& env) {
  ApplyLogHeader(env);
  if (auto patch = env("TAVRIN_CONFIG_PATCH_FILE"); !patch.empty()) {
    logctl::Infof("Loading config patch file: %v", patch);
    // The patch goes into the same record as the main file. A failure here throws instead of
    // returning a status.
    if (auto st = ReadOver(*this, patch); !st) throw std::runtime_error(st.error().Message());
  }
  // Overrides the mode the files gave. The value must match in lower case: "sensor" is accepted,
  // "Sensor" is refused.
  if (auto mode = env("TAVRIN_MODE"); !mode.empty()) {
    if (mode == "tavrin") {
      Messaging.HTTPOptions.SingleSensorModeEnable = false;
    } else if (mode == "sensor") {
      Messaging.HTTPOptions.SingleSensorModeEnable = true;
    } else {
      return util::Fail(util::Sprintf("unrecognized TAVRIN_MODE value: %v", mode));
    }
    logctl::Infof("Using TAVRIN_MODE: %v", mode);
  }
  if (auto level = util::ToUpper(env("TAVRIN_LOG_LEVEL")); !level.empty()) {
    // Initialize passes over an unknown level when it sets the early one; this is where it is
    // reported and stops the start.
    if (!ValidLogLevel(level)) return util::Fail(util::Sprintf("unrecognized TAVRIN_LOG_LEVEL value: %v", level));
    LogLevel = level;
    logctl::Infof("Using TAVRIN_LOG_LEVEL: %v", level);
  }
  if (auto list = env("TAVRIN_BLOCKLIST"); !list.empty()) {
    // Keys are separated by any run of white space (tabs, new lines and a
    // carriage return at the end too, as a file or a unit sets them): a key
    // with a blank stuck to it would block nothing, and be pushed.
    for (auto& key : util::Fields(list)) {
      // The copy has to come before the move on the next line, which leaves the key unspecified.
      // Keys are added to those already in the list.
      TavrinBlockList.push_back(key);
      globals::AddTavrinBlockList(std::move(key));
    }
    // A variable made up of blanks alone is not empty but yields no key.
    if (TavrinBlockList.empty())
      logctl::Warnf("TAVRIN_BLOCKLIST is set but names no key");
    else
      logctl::Infof("Using TAVRIN_BLOCKLIST, keys never pushed to sensors: %v", util::Join(TavrinBlockList, ", "));
  }
  return util::Ok();
}

// Fills in and checks the whole record, returning the first failure. The steps depend on their
// order: the data path is settled before the paths below it. Besides the record it changes the
// global server-setting defaults, and it creates directories through Sensors.Validate, so a
// failure in a late step does not undo those effects.
util::Status Config::Validate() {
  // 1. Compression.
  if (GzipCompressionDisabled) {
    // The level ends as 0 just when compression is disabled; a plain 0 means "not given" and turns
    // into -1.
    GzipCompressionLevel = 0;
  } else if (GzipCompressionLevel == 0) {
    GzipCompressionLevel = -1;
  }
  // 2. Proxy authentication headers and levels.
  Auth.ApplyDefaults();
  // 3. Body limit.
  if (WebReqSizeLimit < 1) WebReqSizeLimit = kDefaultWebReqSizeLimit;
  // 4. PostgreSQL.
  if (Postgres)
    if (auto st = Postgres->Validate(); !st) return st;
  // 5. Data path and the paths derived from it. A relative data path is
  // taken from the working directory once, here, so that nothing later
  // depends on where the process happens to be.
  if (DataPath.empty()) return util::Fail("no valid data-path is defined");
  {
    std::error_code ec;
    auto abs = fs::absolute(DataPath, ec);
    // If the path cannot be made absolute, it stays as written.
    if (!ec) DataPath = abs.lexically_normal().string();
    // Normalizing keeps a trailing slash, so "/srv/data/" is cut to "/srv/data" here; the size
    // test keeps the root "/" from becoming empty.
    if (DataPath.size() > 1 && DataPath.back() == '/') DataPath.pop_back();
  }
  // Needs the settled DataPath: with /srv/data this gives "/srv/data/admin". A path the operator
  // gave is kept as written and is not made absolute.
  if (AdminPath.empty()) AdminPath = Under(DataPath, "admin");
  if (BackupMgr.BackupPath.empty()) BackupMgr.BackupPath = Under(DataPath, "backup");
  if (BackupMgr.RestorePath.empty()) BackupMgr.RestorePath = Under(DataPath, "restore");
  if (BackupMgr.ClonePath.empty()) BackupMgr.ClonePath = Under(DataPath, "clone");
  if (Audit.DirectoryPath.empty()) Audit.DirectoryPath = Under(DataPath, "audit");
  if (SAMLDirectoryPath.empty()) SAMLDirectoryPath = Under(DataPath, "saml");
  if (BindAddress.empty()) BindAddress = kDefaultBindAddress;
  if (SAMLConfig.empty()) SAMLConfig = kDefaultSAMLConfig;
  if (RadiusConfig.empty()) RadiusConfig = kDefaultRadiusConfig;
  // 6.-8. The web server's key and certificate.
  if (!AllowInsecureWeb) {
    if (SSLKeyPath.empty()) return util::Fail("no valid ssl-key-file is defined");
    if (SSLCertificatePath.empty()) return util::Fail("no valid ssl-certificate-file is defined");
  }
  // Tested outside the block above because a key may be given even where insecure web is allowed,
  // and then has to be readable and closed to others as well.
  if (!SSLKeyPath.empty()) {
    if (auto st = CanReadFile(SSLKeyPath); !st)
      return util::Fail(util::Errorf("unable to read file %v: %w", SSLKeyPath, st.error()));
    if (OthersMayAccess(SSLKeyPath))
      return util::Fail(util::Sprintf("SSL key is world-readable. Fix with \"chmod u+r,go-rwx %v\"", SSLKeyPath));
  }
  if (!SSLCertificatePath.empty())
    if (auto st = CanReadFile(SSLCertificatePath); !st)
      return util::Fail(util::Errorf("unable to read file %v: %w", SSLCertificatePath, st.error()));
  // The container's session broker proves itself with a shared token;
  // without one the session hand-over is not served at all.
  if (ContainerMode) {
    if (ContainerSessionTokenFile.empty()) return util::Fail("container-mode needs container-session-token-file");
    // Read once here and kept in the record; an unusable token file stops the start.
    auto token = ReadBrokerToken(ContainerSessionTokenFile);
    if (!token) return util::Fail(token.error());
    ContainerSessionToken = std::move(*token);
  }
  // 9. The sensor link.
  if (auto st = Messaging.Validate(false); !st) return st;
  // 10. Cloud environment.
  if (VantrelCloudEnv.empty()) VantrelCloudEnv = "prod";
  // Runs after the default is set, so an empty value is accepted as "prod". Letter case counts.
  if (VantrelCloudEnv != "dev" && VantrelCloudEnv != "prod" && VantrelCloudEnv != "staging")
    return util::Fail(
        util::Sprintf("invalid vantrel-cloud-env: %v (expected one of %v)", VantrelCloudEnv, "dev, prod, staging"));
  // 11. The sensor API object.
  Sensors.SoftSensorTetheringURL =
      "https://" + Messaging.HTTPOptions.BindAddress + std::string(kSoftSensorTetheringPath);
  // Copied down because the sensors block is handed to its owner on its own, without the record
  // around it.
  Sensors.DevelopmentMode = DevelopmentMode;
  Sensors.ExposeSwagger = ExposeSwagger;
  // DataPath is settled by now, so the sensor paths follow it. The last argument tells whether a
  // key file is named, which picks "https" or "http" when self-scheme is empty.
  if (auto st = Sensors.Validate(DataPath, PreviewMode, !SSLKeyPath.empty()); !st) return st;
  if (!Sensors.Zpcap.CAFile.empty())
    if (auto st = CanReadFile(Sensors.Zpcap.CAFile); !st)
      return util::Fail(util::Errorf("unable to read file %v: %w", Sensors.Zpcap.CAFile, st.error()));
  // 12.-15.
  if (auto st = Notifications.Validate(); !st) return st;
  if (!Notifications.SlackCAFile.empty())
    if (auto st = CanReadFile(Notifications.SlackCAFile); !st)
      return util::Fail(util::Errorf("unable to read file %v: %w", Notifications.SlackCAFile, st.error()));
  if (auto st = Oauth2.Validate(); !st) return st;
  if (auto st = TacacsPlus.Validate(); !st) return st;
  Sessions.ApplyDefaults();
  // 16. Server-settings defaults.
  if (auto st = ApplyDefaultServerSettings(DefaultServerSettings); !st) return st;
  // 17. The headers of every response, once: the "https" set unless plain
  // HTTP is allowed outside single-sensor mode.
  HTTPHeaders.PopulateHeaders(!AllowInsecureWeb || SingleSensorMode(), DevelopmentMode);
  // 18.-19.
  if (auto st = Queue.Validate(DataPath); !st) return st;
  if (auto st = MetricsConfig.Validate(DataPath); !st) return st;
  if (auto st = ThreadPools.Validate(); !st) return st;
  return TLSHandshakes.Validate();
}

// ---- the start-up lock ----

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  // Without this test a self-move would release the lock the object holds. Otherwise the lock held
  // so far is given up before the other one is taken over.
  if (this != &o) {
    (void)Unlock();
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    // Leaves one owner of the descriptor; the source's Unlock then does nothing instead of closing
    // it a second time.
    o.fd_ = -1;
  }
  return *this;
}

util::Status FileLock::Unlock() {
  if (fd_ < 0) return util::Ok();
  const int fd = fd_;
  // Cleared before the system calls, so a repeated call returns at once and cannot close a number
  // that the system has since given to another file.
  fd_ = -1;
  util::Status st = util::Ok();
  // The message is built before close, which may change errno. The descriptor is closed even when
  // unlocking fails.
  if (::flock(fd, LOCK_UN) != 0) st = util::Fail(util::Sprintf("%v: %v", path_, std::strerror(errno)));
  ::close(fd);
  return st;
}

util::Result<FileLock> TakeLock(const std::string& path) {
  // The file is just something to lock, so read access is enough. Close-on-exec matters because a
  // program started while the descriptor is open would otherwise inherit it and keep the lock
  // alive.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return util::Fail(util::Sprintf("%v: %v", path, std::strerror(errno)));
  int rc;
  do {
    // Waits as long as another holder has the lock; a signal that interrupts the wait starts it
    // again.
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, because close may overwrite errno before the message is built.
    const int err = errno;
    ::close(fd);
    return util::Fail(util::Sprintf("%v: %v", path, std::strerror(err)));
  }
  FileLock l;
  l.path_ = path;
  l.fd_ = fd;
  return l;
}

// Waits without a time limit and throws when the file cannot be opened or locked. DataPath must be
// set, so this belongs after Validate.
FileLock GetLock(const Config& c) {
  auto l = TakeLock(Under(c.DataPath, kLockFileName));
  if (!l) throw std::runtime_error(l.error().Message());
  return std::move(*l);
}

util::Result<FileLock> TakeServerLock(const std::string& data_path) {
  const std::string path = Under(data_path, kServerLockFileName);
  // Opened for writing too, since the holder records its process id in the file. It is not
  // truncated here, because another server may hold the lock and its id is still needed.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return util::Fail(util::Sprintf("%v: %v", path, std::strerror(errno)));
  int rc;
  do {
    // Does not wait: a second server on the same data path has to fail at once, not hang until the
    // first one ends.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    // This value means that someone else holds the lock; other errors are reported as they are.
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return util::Fail(util::Sprintf("%v: %v", path, std::strerror(err)));
    }
    // Reading one byte less than the zeroed buffer keeps the text terminated for strtol.
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    // The content "4711\n" gives 4711. An empty or unreadable file gives 0, for instance when the
    // holder has the lock but has not written its id yet.
    const long pid = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
    return util::Fail(util::Sprintf("another server is running on data path %s (pid %d)", data_path, pid));
  }
  // The holder's id, for the message a second server gives.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Written just under the lock. The file is emptied first because a shorter id would leave old
  // digits behind: "678\n" over "12345\n" would read "678\n5\n". If writing fails, closing the
  // descriptor gives the lock up again.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int err = errno;
    ::close(fd);
    return util::Fail(util::Sprintf("%v: %v", path, std::strerror(err)));
  }
  FileLock l;
  l.path_ = path;
  l.fd_ = fd;
  return l;
}

namespace {

// Takes permissions away and never adds them, since the new mode is the old one masked with keep:
// 0644 with 0600 gives 0600, and 0440 gives 0400.
util::Status Tighten(const std::string& path, mode_t keep, const char* what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Nothing exists yet, so there is nothing to narrow, and this is a success.
    if (errno == ENOENT) return util::Ok();
    return util::Fail(util::Sprintf("%v: %v", path, std::strerror(errno)));
  }
  const mode_t mode = st.st_mode & 07777;
  // A mode closed to group and others is left alone, even one with fewer owner rights such as
  // 0500.
  if ((mode & 077) == 0) return util::Ok();
  const mode_t tight = mode & keep;
  if (::chmod(path.c_str(), tight) != 0) return util::Fail(util::Sprintf("%v: %v", path, std::strerror(errno)));
  logctl::Warnf("%s %s had mode %04o, open to group or others; tightened to %04o", what, path, mode, tight);
  return util::Ok();
}

}  // namespace

util::Status PrivateDirectory(const std::string& dir) {
  // Creating directly with 0700 leaves no moment at which the new directory is open to others.
  if (::mkdir(dir.c_str(), 0700) == 0) return util::Ok();
  // A parent is missing. The whole chain is created with the usual modes and then the last
  // directory alone is narrowed to 0700; new parents keep the mode they were created with.
  if (errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return util::Fail(util::Sprintf("%v: %v", dir, ec.message()));
    if (::chmod(dir.c_str(), 0700) != 0) return util::Fail(util::Sprintf("%v: %v", dir, std::strerror(errno)));
    return util::Ok();
  }
  // errno still comes from mkdir here. An existing path goes on to have its mode narrowed; other
  // errors are returned.
  if (errno != EEXIST) return util::Fail(util::Sprintf("%v: %v", dir, std::strerror(errno)));
  return Tighten(dir, 0700, "directory");
}

// Does not create the file, and a missing one is accepted, so a file made later needs its own
// call.
util::Status PrivateFile(const std::string& path) { return Tighten(path, 0600, "file"); }

}  // namespace tavrin::config
