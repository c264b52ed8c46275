// The audit logger. On a multi-sensor server completed records go, one JSON
// line each, to "audit_log.json" in the audit directory; the file is rotated
// every day at 00:00 UTC and before it would pass 100 MiB, and rotated files
// are kept for 90 days. In single-sensor mode nothing is written to disk:
// each record is posted to the audit service of the sensor beside the server
// (plain HTTP on the loopback interface, port 1949, the only way that service
// takes records) and sent to the host's syslog.
//
// One logger serves the process (SharedAuditLogger), created early at start
// and stopped last; the record writers below write through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "lib/timeapi/clock.h"
#include "lib/util/error.h"
#include "lib/util/gofmt.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/record.h"
#include "security/audit/builder.h"
#include "security/audit/record.h"

namespace tavrin::security::audit {

// The time source of the logger and of the download's window; tests replace
// it to move through midnights.
using Clock = timeapi::Clock;
using timeapi::SystemClock;

inline constexpr std::string_view kAuditFileName = "audit_log.json";
inline constexpr std::string_view kAuditServiceAddress = "127.0.0.1:1949";
inline constexpr uint64_t kMaxAuditFileSize = uint64_t{100} << 20;
inline constexpr std::chrono::hours kMaxAuditFileAge{24 * 90};
inline constexpr std::chrono::hours rotationInterval{24};

// The configuration block "audit".
struct Config {
  std::string DirectoryPath;         // "directory-path"
  bool SingleSensorEnabled = false;  // set by start-up, not read from the file

  // Not read from the file either: the peers of single-sensor mode, the
  // clock and the size bound (tests change them).
  std::string AuditServiceAddress = std::string(kAuditServiceAddress);
  // Local syslog sockets tried in order, datagram first; empty: "/dev/log",
  // "/var/run/syslog", "/var/run/log".
  std::vector<std::string> SyslogPaths;
  std::shared_ptr<audit::Clock> Clock;  // null: SystemClock()
  uint64_t MaxFileSize = kMaxAuditFileSize;
  // Another process (the running server) owns the file: records are
  // appended to it, and it is never rotated, renamed or removed from here.
  bool Shared = false;

  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("directory-path", &Config::DirectoryPath)); }
};

// "audit_log-2024-05-01T00-00-00.012.json" for a rotation at that UTC time.
std::string RotatedFileName(util::TimePoint t);
// Reads "2024-05-01T00-00-00.012" (the time part of a rotated name) as UTC.
util::Result<util::TimePoint> ParseRotatedTime(std::string_view text);

// The one-line text form of a record sent to syslog.
std::string SyslogText(const Record& r);

class Logger {
 public:
  // Single-sensor mode: the audit-service client and the syslog connection
  // ("failed to connect to syslog: %v"). Otherwise: the audit directory
  // (created when missing), an existing "audit_log.json" rotated at once so
  // that each run starts a fresh file, and the daily rotation task ("failed
  // to open log file: %v").
  static util::Result<std::shared_ptr<Logger>> NewLogger(Config c);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Completes the record and writes it. Failures are logged, never returned.
  void WriteRecord(Record& r);
  // Writes the "audit_rotate" record as the last line of the current file
  // and rotates it. Nothing to do in single-sensor mode.
  util::Status Rotate();
  // With the flag, writes "audit_stop" first; then, in file mode, ends the
  // rotation task, rotates, closes and removes an empty current file, so that
  // every record of the run lies in a rotated file.
  void Stop(bool write_record);

  bool WritesFile() const { return file_ != nullptr; }
  const std::string& AuditDirPath() const { return config_.DirectoryPath; }
  const Config& config() const { return config_; }
  audit::Clock& clock() const { return *clock_; }

  struct RotatingFile;
  struct Syslog;

 private:
  explicit Logger(Config c);
  void RotationTask(std::stop_token stop);
  void WriteSystemRecord(ActionType t, std::string_view message);

  Config config_;
  std::shared_ptr<audit::Clock> clock_;
  std::unique_ptr<RotatingFile> file_;
  std::unique_ptr<::tavrin::audit::Client> service_;
  std::unique_ptr<Syslog> syslog_;
  std::jthread rotation_;
};

// The process's logger; null until start-up sets it. Writing through a null
// logger drops the record (logged at DEBUG).
std::shared_ptr<Logger> SharedAuditLogger();
void SetSharedAuditLogger(std::shared_ptr<Logger> logger);

// "audit_start" ("Audit has started.") and "audit_stop" ("Audit has
// stopped."), actor "SYSTEM", through the shared logger when the flag is
// set; Stop then closes the shared logger's file.
void Start(bool write_record);
void Stop(bool write_record);

// Writes a built record through the shared logger.
void WriteShared(Record& r);

namespace detail {
void WriteSimple(ActionType t, bool success, std::string message);
}

// The writers of code outside requests, actor "TAVRIND".
#define TAVRIN_AUDIT_WRITER(Name, Type, Ok)                        \
  template <class... A>                                            \
  void Name(std::string_view format, const A&... args) {           \
    detail::WriteSimple(Type, Ok, util::Sprintf(format, args...)); \
  }
TAVRIN_AUDIT_WRITER(AdminSchemaMigrationLogf, ActionType::AdminSchemaMigration, true)
TAVRIN_AUDIT_WRITER(AdminSchemaMigrationFailf, ActionType::AdminSchemaMigration, false)
TAVRIN_AUDIT_WRITER(UserCreateLogf, ActionType::UserCreate, true)
TAVRIN_AUDIT_WRITER(UserCreateFailf, ActionType::UserCreate, false)
TAVRIN_AUDIT_WRITER(UserDeleteLogf, ActionType::UserDelete, true)
TAVRIN_AUDIT_WRITER(UserDeleteFailf, ActionType::UserDelete, false)
TAVRIN_AUDIT_WRITER(UserReset2FALogf, ActionType::User2faReset, true)
TAVRIN_AUDIT_WRITER(UserReset2FAFailf, ActionType::User2faReset, false)
TAVRIN_AUDIT_WRITER(UserResetPasswordLogf, ActionType::UserPasswordReset, true)
TAVRIN_AUDIT_WRITER(UserResetPasswordFailf, ActionType::UserPasswordReset, false)
TAVRIN_AUDIT_WRITER(UserUpdateLogf, ActionType::UserUpdate, true)
TAVRIN_AUDIT_WRITER(UserUpdateFailf, ActionType::UserUpdate, false)
TAVRIN_AUDIT_WRITER(UserSessionExpireLogf, ActionType::UserSessionExpire, true)
#undef TAVRIN_AUDIT_WRITER

// Exceptions the server changed on its own; nothing is written for an empty
// list or object. The object's password values are redacted.
void SensorExceptionsDeleted(std::string_view uid, std::string_view reason, const std::vector<std::string>& keys);
void SensorExceptionsUpdated(std::string_view uid, std::string_view reason, const vxjson::JSONObject& values);
// A web-request record of a login locked out after too many attempts, with
// the user name as actor.
void UserLockedOutFailure(const webctx::Context& c, std::string_view username);

}  // namespace tavrin::security::audit
