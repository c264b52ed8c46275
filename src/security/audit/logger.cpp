/*
 * Brings audit records to where they are kept: as JSON lines in a rotating file, or to the audit
 * service and then syslog. NewLogger chooses between these once, from the configuration;
 * WriteRecord completes a record, sends it that way, and logs a failure instead of returning it.
 * The current file is moved aside under a name carrying the time when it is full, on a timer, on
 * request and at a stop, and old files are deleted by that name. The functions at the end build
 * records for one process-wide logger, which must be set first or the records are dropped.
 */
#include "security/audit/logger.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "lib/audit/audit.h"
#include "lib/logctl/logctl.h"
#include "lib/util/nospace.h"
#include "lib/util/text.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/redact.h"

namespace tavrin::security::audit {

namespace {

constexpr std::string_view kRotatedPrefix = "audit_log-";
constexpr std::string_view kRotatedSuffix = ".json";

// Callers hand over errno as an argument, so nothing called in here can change it before it is
// read.
util::Error Errno(std::string_view what, const std::string& path, int err) {
  return util::MarkIfNoSpace(util::Errorf("%s %s: %s", what, path, std::strerror(err)), err);
}

// What tells a record that could not be written apart from the others: its
// kind, when, who, what request and its outcome (not its bodies).
std::string LostRecordSummary(const Record& r) {
  const Action& a = r.Action;
  vxjson::JSONObject o{{"key", vxjson::JSONValue(r.Key)},
                       {"rid", vxjson::JSONValue(r.RID)},
                       {"time", vxjson::JSONValue(util::FormatRFC3339Nano(a.TimeStamp))},
                       {"user", vxjson::JSONValue(a.User)}};
  if (!a.Method.empty()) {
    o.Set("method", vxjson::JSONValue(a.Method));
    o.Set("path", vxjson::JSONValue(a.Path));
    o.Set("status", vxjson::JSONValue(int64_t{a.Status}));
    o.Set("remote_host", vxjson::JSONValue(a.RemoteHost));
    o.Set("request_id", vxjson::JSONValue(a.ID));
  }
  return vxjson::MustEncode(vxjson::JSONValue(std::move(o)));
}

// Pads with zeros on the left and never cuts: Digits(1500, 6) is "001500".
std::string Digits(int64_t v, size_t width) {
  std::string d = std::to_string(v);
  return d.size() < width ? std::string(width - d.size(), '0') + d : d;
}

}  // namespace

// In UTC and rounded down to the millisecond: 12:00:00.0059 on 2026-12-17 gives
// "audit_log-2026-12-17T12-00-00.005.json". The fixed field widths make name order time order.
// ParseRotatedTime, the clean-up and the download read this form back, so they have to change
// together with it.
std::string RotatedFileName(util::TimePoint t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss hms{ms - day};
  return util::Sprintf("audit_log-%04d-%02d-%02dT%02d-%02d-%02d.%03d.json", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

util::Result<util::TimePoint> ParseRotatedTime(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH-MM-SS.mmm
  int y, mo, d, h, mi, s, ms;
  // The length is tested first, so the fixed positions after it are sure to exist.
  if (text.size() != 23 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != '-' || text[16] != '-' ||
      text[19] != '.' || !util::FixedDigits(text, 0, 4, y) || !util::FixedDigits(text, 5, 2, mo) ||
      !util::FixedDigits(text, 8, 2, d) || !util::FixedDigits(text, 11, 2, h) || !util::FixedDigits(text, 14, 2, mi) ||
      !util::FixedDigits(text, 17, 2, s) || !util::FixedDigits(text, 20, 3, ms))
    return util::Fail(util::Errorf("parsing time %q: not of the form 2006-01-02T15-04-05.000", text));
  if (mo < 1 || mo > 12) return util::Fail(util::Errorf("parsing time %q: month out of range", text));
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Catches days the month doesn't have, such as 2026-02-30, which pass the digit checks.
  if (!ymd.ok()) return util::Fail(util::Errorf("parsing time %q: day out of range", text));
  if (h > 23 || mi > 59 || s > 59) return util::Fail(util::Errorf("parsing time %q: time out of range", text));
  return util::TimePoint(sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms));
}

// ---- the rotating file ----

struct Logger::RotatingFile {
  // `path` is built from this->dir, since the parameter of the same name has been moved from by
  // then; this needs `dir` declared before `path`.
  RotatingFile(std::string dir, uint64_t max_size, std::shared_ptr<Clock> clock)
      : dir(std::move(dir)),
        path(this->dir + "/" + std::string(kAuditFileName)),
        max_size(max_size),
        clock(std::move(clock)) {}
  ~RotatingFile() { CloseLocked(); }
  bool shared = false;  // appended to only (Config::Shared)

  // Opens the file on first use and rotates before a write that would pass the limit: with
  // max_size 100 and 90 bytes in the file, 10 more still fit and 11 start a new file. A write
  // longer than max_size is refused at once, as no rotation could make room for it.
  util::Status Write(std::string_view bytes) {
    bool rotated = false;
    util::Status st;
    {
      std::lock_guard g(mu);
      if (bytes.size() > max_size)
        return util::Fail(util::Errorf("write length %d exceeds maximum file size %d", bytes.size(), max_size));
      // No file is open before the first write, after Close or after a failed rotation, so a later
      // write tries to open it again.
      if (fd < 0) {
        st = OpenExistingOrNewLocked(bytes.size(), rotated);
        if (!st) return st;
      } else if (!shared && size + bytes.size() > max_size) {
        st = RotateLocked();
        if (!st) return st;
        rotated = true;
      }
      st = WriteAllLocked(bytes);
    }
    // Outside the lock, so other writers don't wait while the directory is scanned.
    if (rotated) Cleanup();
    return st;
  }

  util::Status Rotate() {
    util::Status st;
    {
      std::lock_guard g(mu);
      st = RotateLocked();
    }
    if (st) Cleanup();
    return st;
  }

  util::Status Close() {
    std::lock_guard g(mu);
    return CloseLocked();
  }

  // The caller holds mu and has the file open. Short writes continue with the rest, and `size`
  // counts each part as it is written, so it stays right if a later part fails.
  util::Status WriteAllLocked(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::Fail(Errno("write", path, errno));
      }
      size += static_cast<uint64_t>(n);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return util::Ok();
  }

  // fd is cleared before the result is looked at, so a failed close isn't repeated on a number
  // that may already belong to another file. Closing twice is harmless.
  util::Status CloseLocked() {
    if (fd < 0) return util::Ok();
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return util::Fail(Errno("close", path, errno));
    return util::Ok();
  }

  // `write_len` is the coming write: a file left without room for it is rotated first, and
  // `rotated` then tells Write to clean up. A missing file is created, and one with room is
  // continued with its size taken from stat.
  util::Status OpenExistingOrNewLocked(size_t write_len, bool& rotated) {
    if (shared) {
      // Whatever the owner did to the file meanwhile, this side only appends.
      int f = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (f < 0) return util::Fail(Errno("open", path, errno));
      fd = f;
      // Not the real length; shared files are not rotated by Write, so nothing compares it with
      // the limit.
      size = 0;
      return util::Ok();
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return util::Fail(Errno("error getting log file info", path, errno));
      return OpenNewLocked();
    }
    if (!shared && static_cast<uint64_t>(st.st_size) + write_len > max_size) {
      rotated = true;
      return RotateLocked();
    }
    int f = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (f < 0) return OpenNewLocked();  // as good as a fresh file
    fd = f;
    size = static_cast<uint64_t>(st.st_size);
    return util::Ok();
  }

  // If either step fails, fd stays at -1 and the next Write opens the file anew.
  util::Status RotateLocked() {
    if (auto st = CloseLocked(); !st) return st;
    return OpenNewLocked();
  }

  // Moves an existing current file to its rotated name and starts an empty
  // one with the same mode (0600 when there was none).
  util::Status OpenNewLocked() {
    mode_t mode = 0600;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
      // Two rotations within one millisecond must not overwrite the first
      // one's file: the later name moves on by a millisecond.
      util::TimePoint t = clock->Now();
      std::string backup;
      for (;;) {
        backup = dir + "/" + RotatedFileName(t);
        struct stat taken {};
        // rename would silently replace an existing file. lstat also sees a dangling link as
        // taken; with .000 and .001 in use the name ends in .002. Any lstat failure ends the
        // search, so a directory that can't be read shows up as the rename's error and not as an
        // endless loop.
        if (::lstat(backup.c_str(), &taken) != 0) break;
        t += std::chrono::milliseconds(1);
      }
      if (::rename(path.c_str(), backup.c_str()) != 0) return util::Fail(Errno("can't rename log file", path, errno));
    } else if (errno != ENOENT) {
      return util::Fail(Errno("error getting log file info", path, errno));
    }
    // The umask can take bits away from the mode given to open; the fchmod after it sets the mode
    // exactly.
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (f < 0) return util::Fail(Errno("can't open new logfile", path, errno));
    ::fchmod(f, mode);
    fd = f;
    size = 0;
    return util::Ok();
  }

  // Rotated files whose name time lies more than 90 days back.
  void Cleanup() {
    // Age is read from the name, not from the file's own times. Names that don't parse and files
    // of the older "audit_log_" naming are left alone, and a time exactly at the cutoff is kept.
    const util::TimePoint cutoff = clock->Now() - kMaxAuditFileAge;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::string name = e.path().filename().string();
      if (!name.starts_with(kRotatedPrefix) || !name.ends_with(kRotatedSuffix)) continue;
      // Prefix and suffix can't overlap in a name, so the length doesn't drop below zero;
      // "audit_log-.json" gives an empty text, which fails to parse.
      auto t = ParseRotatedTime(std::string_view(name).substr(
          kRotatedPrefix.size(), name.size() - kRotatedPrefix.size() - kRotatedSuffix.size()));
      if (!t || *t >= cutoff) continue;
      std::error_code rm;
      // remove also returns false, without an error, when the file is already gone, as when two
      // clean-ups run at once; that isn't logged.
      if (!std::filesystem::remove(e.path(), rm) && rm)
        logctl::Errorf("removing old audit log %s: %v", name, rm.message());
    }
  }

  const std::string dir, path;
  const uint64_t max_size;
  std::shared_ptr<Clock> clock;
  // Guards fd and size. Methods ending in Locked expect the caller to hold it; it is not
  // recursive, so they must not call Write, Rotate or Close.
  std::mutex mu;
  int fd = -1;
  uint64_t size = 0;
};

// ---- syslog ----

struct Logger::Syslog {
  // The severity fills the low three bits below the facility: 128 | 6 gives "<134>" for info, 128
  // | 3 gives "<131>" for an error.
  static constexpr int kFacilityLocal0 = 16 << 3;
  static constexpr int kSeverityErr = 3, kSeverityInfo = 6;

  explicit Syslog(std::vector<std::string> paths) : paths(std::move(paths)) {
    if (this->paths.empty()) this->paths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  }
  ~Syslog() {
    if (fd >= 0) ::close(fd);
  }

  util::Status Connect() {
    std::lock_guard g(mu);
    return ConnectLocked();
  }

  // Tries every path as a datagram socket before any as a stream. A path must be shorter than
  // sun_path: the zeroed address then still ends in a NUL after the copy.
  util::Status ConnectLocked() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    for (int type : {SOCK_DGRAM, SOCK_STREAM})
      for (const auto& p : paths) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (p.size() >= sizeof(addr.sun_path)) continue;
        std::memcpy(addr.sun_path, p.data(), p.size());
        int s = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (s < 0) continue;
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
          fd = s;
          return util::Ok();
        }
        ::close(s);
      }
    return util::Fail(util::Error("Unix syslog delivery error"));
  }

  // The local BSD form: priority, time stamp, tag with the process id, text.
  util::Status Write(int severity, std::string_view text) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &tm);
    std::string line =
        util::Sprintf("<%d>%s %s[%d]: %s", kFacilityLocal0 | severity, stamp, "__auditlog__", ::getpid(), text);
    if (!line.ends_with('\n')) line += '\n';
    std::lock_guard g(mu);
    // One new connection when the daemon went away (it restarts).
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd < 0 && attempt > 0) break;
      // Without MSG_NOSIGNAL a stream whose reader has gone would raise SIGPIPE, which ends the
      // process by default. After a failed send the loop connects anew and sends the same line
      // once more.
      if (fd >= 0 && ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size()))
        return util::Ok();
      if (auto st = ConnectLocked(); !st) return st;
    }
    return util::Fail(util::Errorf("write to syslog: %s", std::strerror(errno)));
  }

  std::vector<std::string> paths;
  std::mutex mu;
  int fd = -1;
};

namespace {

// UTC with up to six decimals and no trailing zeros: 250000 microseconds become ".25", 1500 become
// ".0015", and a whole second has no dot. The test for zero also keeps the trimming loop from
// emptying the string.
std::string SyslogTime(util::TimePoint t) {
  using namespace std::chrono;
  auto us = floor<microseconds>(t);
  auto day = floor<days>(us);
  year_month_day ymd{day};
  hh_mm_ss hms{us - day};
  std::string out = util::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (int64_t frac = hms.subseconds().count(); frac != 0) {
    std::string digits = Digits(frac, 6);
    while (digits.ends_with('0')) digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

std::optional<std::string> Compact(const vxjson::JSONValue& v) {
  auto text = vxjson::Encode(v, vxjson::EncodeOptions{.trailing_newline = false});
  if (!text) return std::nullopt;
  return *text;
}

}  // namespace

// One line for syslog, with the fields in a fixed order. Empty optional fields are left out, and
// so is a value that can't be encoded, so the rest of the record still gets through. The user
// agent is quoted because it usually contains spaces.
std::string SyslogText(const Record& r) {
  const Action& a = r.Action;
  std::string out = r.Msg + " | details: (source=" + r.Source;
  if (a.APIRequest) {
    out += " remote_host=" + a.RemoteHost + " method=" + a.Method + " path=" + a.Path;
    if (!a.Params.empty())
      if (auto p = Compact(a.Params)) out += " params=" + *p;
    if (!a.UserAgent.empty()) out += " user_agent=" + util::Sprintf("%q", a.UserAgent);
    if (!a.Referer.empty()) out += " referer=" + a.Referer;
    if (!a.ID.empty()) out += " id=" + a.ID;
  }
  out += " user=" + a.User + " outcome=" + a.Outcome + " timestamp=" + SyslogTime(a.TimeStamp);
  if (!a.Details.empty())
    if (auto p = Compact(a.Details)) out += " details=" + *p;
  if (a.ApplyCtx)
    if (auto p = Compact(*a.ApplyCtx)) out += " apply_context=" + *p;
  if (a.Body)
    if (auto p = Compact(*a.Body)) out += " body=" + *p;
  if (!a.FormData.empty()) {
    auto fd = vxjson::JSONObject::New();
    for (const auto& [k, v] : a.FormData) fd.Set(k, v);
    if (auto p = Compact(fd)) out += " form_data=" + *p;
  }
  if (a.Status > 0) out += util::Sprintf(" status=%d", a.Status);
  return out + ")";
}

// ---- the logger ----

Logger::Logger(Config c) : config_(std::move(c)), clock_(config_.Clock ? config_.Clock : SystemClock()) {}

// The rotation thread works on this object through a raw pointer, so it has to end before the
// members go.
Logger::~Logger() {
  if (rotation_.joinable()) {
    rotation_.request_stop();
    rotation_.join();
  }
}

// Sets up one of three modes: service and syslog without a file, a shared file that is only
// appended to, or an owned file. Only the last rotates at start, cleans up and runs the timer
// thread; a shared file leaves all that to its owner.
util::Result<std::shared_ptr<Logger>> Logger::NewLogger(Config c) {
  std::shared_ptr<Logger> l(new Logger(std::move(c)));
  if (l->config_.SingleSensorEnabled) {
    l->service_ = std::make_unique<::tavrin::audit::Client>(l->config_.AuditServiceAddress);
    l->syslog_ = std::make_unique<Syslog>(l->config_.SyslogPaths);
    if (auto st = l->syslog_->Connect(); !st)
      return util::Fail(util::Errorf("failed to connect to syslog: %v", st.error()));
    return l;
  }
  const std::string& dir = l->config_.DirectoryPath;
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
    return util::Fail(util::Errorf("failed to open log file: %v", Errno("mkdir", dir, errno)));
  l->file_ = std::make_unique<RotatingFile>(dir, l->config_.MaxFileSize, l->clock_);
  l->file_->shared = l->config_.Shared;
  if (l->config_.Shared) return l;
  struct stat st {};
  // A file left by an earlier run is moved aside through file_, not Logger::Rotate, so no rotation
  // record is added to it. Without one, only the clean-up runs and the first write creates the
  // file.
  if (::stat(l->file_->path.c_str(), &st) == 0) {
    if (auto r = l->file_->Rotate(); !r) return util::Fail(util::Errorf("failed to open log file: %v", r.error()));
  } else {
    l->file_->Cleanup();
  }
  // Captures a raw pointer: a shared_ptr held by the thread would keep the logger alive, and its
  // destructor, which stops the thread, would not run.
  l->rotation_ = std::jthread([raw = l.get()](std::stop_token stop) { raw->RotationTask(stop); });
  return l;
}

// Each round works out its deadline from the clock again, so delays don't add up. A failed
// rotation is logged and the loop goes on to the next deadline; a false from SleepUntil ends the
// thread.
void Logger::RotationTask(std::stop_token stop) {
  using namespace std::chrono;
  for (;;) {
    // The next multiple of the interval counted from the epoch: 00:00 UTC.
    auto next = floor<days>(clock_->Now()) + rotationInterval;
    if (!clock_->SleepUntil(next, stop)) return;
    if (auto st = Rotate(); !st) logctl::Errorf("failed to rotate audit log: %v", st.error());
  }
}

void Logger::WriteRecord(Record& r) {
  r.Complete(WritesFile());
  auto json = r.ToJSON();
  if (!json) {
    logctl::Errorf("Audit logging failed: %v", json.error());
    return;
  }
  // A record that could not be written is gone: the log keeps what
  // identifies it.
  auto lost = [&r](const util::Error& e) {
    logctl::Errorf("Audit logging failed: %v; record lost: %s", e, LostRecordSummary(r));
  };
  if (file_) {
    // Added before the write, so record and line end go out under one lock and lines of other
    // threads can't come between them.
    json->push_back('\n');
    if (auto st = file_->Write(*json); !st) lost(st.error());
    return;
  }
  // The service comes first, and a failed post returns early: syslog then doesn't get the record,
  // and the log keeps its summary.
  if (service_) {
    auto reply = service_->PostAuditLog(r);
    if (!reply) {
      std::string body = "<nil>";
      if (const auto* pe = reply.error().As<::tavrin::audit::POSTError>()) body = pe->Body;
      lost(util::Errorf("PostAuditLog failed: %v (%v)", reply.error(), body));
      return;
    }
  }
  if (syslog_) {
    int severity = r.Level == "error" ? Syslog::kSeverityErr : Syslog::kSeverityInfo;
    if (auto st = syslog_->Write(severity, SyslogText(r)); !st)
      lost(util::Errorf("syslogClient log failed: %v", st.error()));
  }
}

void Logger::WriteSystemRecord(ActionType t, std::string_view message) {
  RecordBuilder b(clock_->Now());
  b.ActionType(t).Actor(kActorSystem).Success(true);
  b.record().Msg = std::string(message);
  WriteRecord(b.Build());
}

// The record is written first so that it lands in a file this call moves aside. That write also
// creates the file when there was none, so there is something to rotate.
util::Status Logger::Rotate() {
  if (!file_) return util::Ok();
  WriteSystemRecord(ActionType::AuditRotate, "Audit log rotating.");
  return file_->Rotate();
}

// The order matters: the stop record goes in while the file is in use, the timer thread is joined
// so it can't rotate again, and then the file is rotated and closed. A shared file is only closed,
// since its owner rotates it.
void Logger::Stop(bool write_record) {
  if (write_record) WriteSystemRecord(ActionType::AuditStop, "Audit has stopped.");
  if (!file_) return;
  if (config_.Shared) {
    if (auto st = file_->Close(); !st) logctl::Errorf("failed to close audit log on shutdown: %v", st.error());
    return;
  }
  if (rotation_.joinable()) {
    rotation_.request_stop();
    rotation_.join();
  }
  if (auto st = file_->Rotate(); !st) logctl::Errorf("failed to rotate audit log on shutdown: %v", st.error());
  if (auto st = file_->Close(); !st) logctl::Errorf("failed to close audit log on shutdown: %v", st.error());
  struct stat st {};
  // The rotation left an empty current file; removing it spares the next start from rotating an
  // empty one. The size check keeps a file that another process has appended to meanwhile.
  if (::stat(file_->path.c_str(), &st) == 0 && st.st_size == 0 && ::unlink(file_->path.c_str()) != 0)
    logctl::Errorf("failed to remove empty audit log on shutdown: %v", Errno("remove", file_->path, errno));
}

// ---- the shared logger and its writers ----

namespace {
std::mutex& SharedMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Logger>& SharedSlot() {
  static std::shared_ptr<Logger> slot;
  return slot;
}
}  // namespace

// Returns its own reference, so a logger replaced during a write lives until that write is done.
std::shared_ptr<Logger> SharedAuditLogger() {
  std::lock_guard g(SharedMutex());
  return SharedSlot();
}

// Dropping the last reference destroys the old logger while the mutex is held, and its destructor
// waits for the rotation thread. That thread must therefore not call SharedAuditLogger or anything
// that does.
void SetSharedAuditLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard g(SharedMutex());
  SharedSlot() = std::move(logger);
}

void WriteShared(Record& r) {
  if (auto l = SharedAuditLogger()) {
    l->WriteRecord(r);
    return;
  }
  logctl::Debugf("no audit logger: record %v dropped", r.Action.Type);
}

// Writes only the start record; the shared logger has to be set before, or the record is dropped.
void Start(bool write_record) {
  if (!write_record) return;
  RecordBuilder b;
  b.ActionType(ActionType::AuditStart).Actor(kActorSystem).Success(true);
  b.record().Msg = "Audit has started.";
  WriteShared(b.Build());
}

// The stopped logger stays in the shared slot, and a later record would open its file again.
void Stop(bool write_record) {
  if (auto l = SharedAuditLogger()) l->Stop(write_record);
}

namespace detail {
void WriteSimple(ActionType t, bool success, std::string message) {
  RecordBuilder b;
  b.ActionType(t).Actor(kActorTavrind).Success(success);
  b.record().Msg = std::move(message);
  WriteShared(b.Build());
}
}  // namespace detail

void SensorExceptionsDeleted(std::string_view uid, std::string_view reason, const std::vector<std::string>& keys) {
  // Nothing was deleted, so there is nothing to record.
  if (keys.empty()) return;
  vxjson::JSONArray list = vxjson::JSONArray::New();
  for (const auto& k : keys) list.Append(k);
  RecordBuilder b;
  b.ActionType(ActionType::ExceptionDelete).Actor(kActorTavrind).Success(true);
  b.ActionDescriptionf("Sensor exceptions automatically deleted: %v", reason);
  b.AddDetail("UID", std::string(uid)).AddDetail("updatedExceptions", std::move(list));
  WriteShared(b.Build());
}

void SensorExceptionsUpdated(std::string_view uid, std::string_view reason, const vxjson::JSONObject& values) {
  if (values.empty()) return;
  RecordBuilder b;
  b.ActionType(ActionType::ExceptionUpdate).Actor(kActorTavrind).Success(true);
  b.ActionDescriptionf("Sensor exceptions automatically added: %v", reason);
  // The values pass through FilterBodyObj before they enter the record; the deleting counterpart
  // lists only keys.
  b.AddDetail("UID", std::string(uid)).AddDetail("updatedExceptions", vxjson::FilterBodyObj(values));
  WriteShared(b.Build());
}

void UserLockedOutFailure(const webctx::Context& c, std::string_view username) {
  // A builder of its own, not the one in the request context, so this record stands beside the
  // request's own. The actor is the user name passed in, not one taken from the context.
  RecordBuilder b;
  b.WithEchoContext(c)
      .ActionType(ActionType::UserMaxAuthenticationAttempts)
      .Request(c)
      .RequestIPAddress(RealIP(c))
      .Actor(username)
      .Success(false);
  b.ActionDescriptionf("Maximum authentication attempts exceeded - Account has been locked");
  WriteShared(b.Build());
}

}  // namespace tavrin::security::audit
