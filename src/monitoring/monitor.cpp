/*
 * Watches certificate expiry and disk usage from one background thread and stores a notification
 * when a limit is crossed. Start launches the loop, which checks at once and then at each
 * interval; RestartTimer and Stop cut its sleep short through sleep_. mu_ guards the thread
 * handle, the flags and sleep_, while each certificate path pair has a lock of its own.
 * Certificate paths and the health settings are read afresh on each pass, but the interval is read
 * only when the loop starts or restarts its timer.
 */
#include "monitoring/monitor.h"

#include <sys/statvfs.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "domain/repo.h"
#include "domain/updates.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/util/timefmt.h"
#include "security/audit/builder.h"
#include "serversettings/serversettings.h"

namespace tavrin::monitoring {

namespace {

constexpr auto kFallbackInterval = std::chrono::seconds(60);

// Reports the oldest error in the thread's OpenSSL queue and empties the rest, so that a later
// failure is not explained by a stale entry. The fallback is used when the queue holds nothing.
std::string OpenSSLError(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

util::Result<std::unique_ptr<BIO, BioFree>> OpenFile(const std::string& path) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    // BIO_new_file also queues an OpenSSL error; left there, it would turn up in a later
    // OpenSSLError call.
    ERR_clear_error();
    return util::Fail(util::Errorf("open %s: %s", path, std::strerror(errno)));
  }
  return bio;
}

}  // namespace

util::Result<DiskStats> StatFS(const std::string& path) {
  struct statvfs s {};
  if (statvfs(path.c_str(), &s) != 0) return util::Fail(util::Errorf("statfs %s: %s", path, std::strerror(errno)));
  // statvfs counts blocks in units of f_frsize; f_bsize stands in only when that is zero. f_bavail
  // leaves out the blocks reserved for the superuser.
  return DiskStats{static_cast<uint64_t>(s.f_blocks), static_cast<uint64_t>(s.f_bavail),
                   static_cast<uint64_t>(s.f_frsize ? s.f_frsize : s.f_bsize)};
}

// Loads both files and requires that they match before it returns a date, so an unreadable or
// wrong key is an error even if the certificate is valid. Only the first certificate in the file
// is read: in a chain file, the expiry of the others does not count.
util::Result<util::TimePoint> getCertExpiry(const std::string& cert_path, const std::string& key_path) {
  auto load_failure = [&](const std::string& cause) {
    return util::Fail(util::Errorf("failed to load certificate (%v): %w", cert_path, util::Error(cause)));
  };
  auto cert_bio = OpenFile(cert_path);
  if (!cert_bio) return load_failure(cert_bio.error().Message());
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(cert_bio->get(), nullptr, nullptr, nullptr));
  if (!cert) return load_failure("failed to find any PEM data in certificate input: " + OpenSSLError("no certificate"));
  auto key_bio = OpenFile(key_path);
  if (!key_bio) return load_failure(key_bio.error().Message());
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(key_bio->get(), nullptr, nullptr, nullptr));
  if (!key) return load_failure("failed to find any PEM data in key input: " + OpenSSLError("no private key"));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return load_failure("private key does not match public key");
  }
  // Points into cert and must not be freed or used after it.
  const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
  struct tm tm {};
  // The null test matters because ASN1_TIME_to_tm given null converts the current time instead of
  // failing.
  if (!not_after || ASN1_TIME_to_tm(not_after, &tm) != 1)
    return util::Fail(util::Errorf("failed to parse certificate (%v): %w", cert_path,
                                   util::Error(OpenSSLError("bad validity time"))));
  // The fields are in UTC, so timegm is needed; mktime would shift them by the local zone.
  return util::Clock::from_time_t(timegm(&tm));
}

// An option left empty falls back to the system clock, the StatFS above or the global settings.
Monitor::Monitor(domain::MonitorConfig config, MonitorOptions options)
    : config_(std::move(config)),
      clock_(options.clock ? std::move(options.clock) : timeapi::SystemClock()),
      statfs_(options.statfs ? std::move(options.statfs) : StatFSFunc(StatFS)),
      settings_(options.settings ? options.settings : &serversettings::Global()) {}

// The loop thread uses this object, so it has to be joined before the members are destroyed.
Monitor::~Monitor() { Stop(); }

void Monitor::SetWSCertPaths(std::string cert_path, std::string key_path) {
  // Both paths change under one lock, so a check never pairs a new certificate with an old key.
  std::lock_guard g(wsKeypair_.mu);
  wsKeypair_.certPath = std::move(cert_path);
  wsKeypair_.keyPath = std::move(key_path);
}

void Monitor::SetWebCertPaths(std::string cert_path, std::string key_path) {
  std::lock_guard g(webKeypair_.mu);
  webKeypair_.certPath = std::move(cert_path);
  webKeypair_.keyPath = std::move(key_path);
}

std::pair<std::string, std::string> Monitor::GetWSCertPaths() const {
  std::lock_guard g(wsKeypair_.mu);
  return {wsKeypair_.certPath, wsKeypair_.keyPath};
}

std::pair<std::string, std::string> Monitor::GetWebCertPaths() const {
  std::lock_guard g(webKeypair_.mu);
  return {webKeypair_.certPath, webKeypair_.keyPath};
}

// Does nothing while a thread is held; after Stop it clears the flag and launches a new one.
util::Status Monitor::Start() {
  std::lock_guard g(mu_);
  if (task_.joinable()) return util::Ok();
  stop_requested_ = false;
  task_ = std::jthread([this](std::stop_token st) { monitoringLoop(st); });
  return util::Ok();
}

// Wakes the loop, which then reads the interval again and runs a check on its own thread. Calls
// made before the loop reacts merge into one; during a pass the request waits until the pass ends.
void Monitor::RestartTimer() {
  std::lock_guard g(mu_);
  if (restart_pending_) return;
  restart_pending_ = true;
  sleep_.request_stop();
}

void Monitor::Stop() {
  std::jthread task;
  {
    std::lock_guard g(mu_);
    stop_requested_ = true;
    sleep_.request_stop();
    // The thread is joined outside the lock, because the loop needs mu_ to see the stop. Stop must
    // not be called from the loop's own thread, which cannot join itself.
    task = std::move(task_);
  }
  if (task.joinable()) {
    task.request_stop();
    task.join();
  }
}

std::chrono::seconds Monitor::ReadInterval() {
  int64_t secs = settings_->Get()->HealthNotificationInterval.Value();
  if (secs <= 0) {
    // A ticker cannot run on it; the settings route never stores one, but
    // the setting itself has no bound.
    logctl::Warnf("Health notification interval %d is not positive, using %v", secs,
                  util::FormatDuration(kFallbackInterval));
    return kFallbackInterval;
  }
  return std::chrono::seconds(secs);
}

void Monitor::monitoringLoop(std::stop_token stop) {
  checkHealth();
  auto interval = ReadInterval();
  auto next = clock_->Now() + interval;
  for (;;) {
    std::stop_token sleep;
    {
      // The flags are tested and the token is taken under one lock. A stop or restart that arrives
      // after the unlock therefore hits the very token the sleep uses and is not lost.
      std::lock_guard g(mu_);
      if (stop_requested_ || stop.stop_requested()) return;
      if (restart_pending_) {
        restart_pending_ = false;
        sleep_ = std::stop_source();
        interval = ReadInterval();
        logctl::Infof("Health notification interval changed, restarting timer with interval %v",
                      util::FormatDuration(interval));
        next = clock_->Now() + interval;
        // An empty token marks a restart: stop_possible() is false for it, so the check below runs
        // without a sleep.
        sleep = {};
      } else {
        // After Stop and a new Start, sleep_ still carries the old request; without a new source
        // every sleep would end at once.
        if (sleep_.stop_requested()) sleep_ = std::stop_source();
        sleep = sleep_.get_token();
      }
    }
    if (!sleep.stop_possible()) {
      checkHealth();
      continue;
    }
    if (!clock_->SleepUntil(next, sleep)) continue;  // a restart or a stop
    checkHealth();
    // As a ticker: the next tick keeps its phase; ticks missed by a long
    // pass collapse into the next one.
    auto now = clock_->Now();
    // With 60 s, a tick due at 10:01:00 whose pass ends at 10:01:05 is followed by 10:02:00. If
    // the pass ends at 10:03:10, that time is gone and the next tick is 10:04:10.
    next += interval;
    if (next <= now) next = now + interval;
  }
}

void Monitor::checkHealth() {
  logctl::Infof("Checking tavrin health");
  checkCertificates();
  checkDiskSpace();
  // Raised last, so it counts finished passes, including those with checks switched off.
  checkCount_.fetch_add(1);
}

void Monitor::checkCertificates() {
  auto settings = settings_->Get();
  if (!settings->CertExpiryHealthEnabled.Value()) return;
  int64_t warning_days = settings->CertExpiryWarningDays.Value();
  // The getter returns copies, so the files are read without holding the pair's lock. A pair that
  // fails to load is only logged, and the web pair is still checked.
  auto [ws_cert, ws_key] = GetWSCertPaths();
  if (ws_cert.empty()) {
    logctl::Infof("checkCertificates - no websocket certificate found");
  } else if (auto expiry = getCertExpiry(ws_cert, ws_key); !expiry) {
    logctl::Errorf("checkCertificates - failed to get websocket keypair expiry: %v", expiry.error());
  } else {
    postCertificateExpiryNotification(ws_cert, *expiry, warning_days);
  }
  auto [web_cert, web_key] = GetWebCertPaths();
  if (web_cert.empty()) {
    logctl::Infof("checkCertificates - no web certificate found");
  } else if (web_cert == ws_cert) {
    // One file serves both listeners: checked (and told) once, above.
    logctl::Infof("checkCertificates - the web certificate is the websocket certificate (%v)", web_cert);
  } else if (auto expiry = getCertExpiry(web_cert, web_key); !expiry) {
    logctl::Errorf("checkCertificates - failed to get web keypair expiry: %v", expiry.error());
  } else {
    postCertificateExpiryNotification(web_cert, *expiry, warning_days);
  }
}

void Monitor::postCertificateExpiryNotification(const std::string& path, util::TimePoint expiry, int64_t warning_days) {
  auto now = clock_->Now();
  // With 30 warning days on 1 March the limit is 31 March: a certificate ending on 20 March gives
  // a warning, one ending on 5 April nothing. Nothing is remembered between passes, so the
  // notification is posted again on each pass while the condition lasts.
  auto limit = now + std::chrono::hours(24) * warning_days;
  std::string severity, message;
  if (now > expiry) {
    severity = "failed";
    message = util::Sprintf("x509 certificate is expired (%v)", path);
  } else if (limit > expiry) {
    severity = "warning";
    message = util::Sprintf("x509 certificate (%v) will expire on %v", path, util::FormatGoTime(expiry));
  } else {
    return;
  }
  logctl::Infof("Posting certificate expiration notification for %v on %v", path, util::FormatGoTime(now));
  Post("certificate", severity, message);
}

void Monitor::checkDiskSpace() {
  auto settings = settings_->Get();
  if (!settings->DiskSpaceHealthEnabled.Value()) return;
  int64_t warning = settings->DiskSpaceWarningThreshold.Value();
  int64_t failure = settings->DiskSpaceFailureThreshold.Value();
  if (config_.DataDir.empty()) {
    logctl::Warnf("checkDiskSpace - data directory not set");
    return;
  }
  auto stats = statfs_(config_.DataDir);
  // Zero blocks would make the usage 0/0, a NaN that fails both threshold comparisons and would
  // pass silently as healthy.
  if (stats && stats->blocks == 0) stats = util::Fail("file system reports no blocks");
  if (!stats) {
    logctl::Errorf("checkDiskSpace - failed to get disk stats for %s: %v", config_.DataDir, stats.error());
    return;
  }
  // Blocks kept for the superuser count as used.
  double total = static_cast<double>(stats->blocks) * static_cast<double>(stats->bsize);
  // The min keeps the unsigned subtraction from wrapping if more blocks are available than exist.
  // With 1000 blocks and 150 available, usage is 85%.
  double used =
      static_cast<double>(stats->blocks - std::min(stats->bavail, stats->blocks)) * static_cast<double>(stats->bsize);
  postDiskSpaceNotification(config_.DataDir, warning, failure, used / total * 100);
}

void Monitor::postDiskSpaceNotification(const std::string& dir, int64_t warning, int64_t failure, double usage) {
  std::string severity, message;
  // The failure limit is tested first, so usage above both limits posts once, as failed. With
  // limits 80 and 90, 85 is a warning and exactly 90 a failure; 89.96 is still a warning although
  // the message rounds it to 90.0%.
  if (usage >= static_cast<double>(failure)) {
    severity = "failed";
    message = util::Sprintf("Data partition disk usage critical (%.1f%%, threshold: %d%%) on %s", usage, failure, dir);
  } else if (usage >= static_cast<double>(warning)) {
    severity = "warning";
    message = util::Sprintf("Data partition disk usage high (%.1f%%, threshold: %d%%) on %s", usage, warning, dir);
  } else {
    return;
  }
  logctl::Infof("Posting disk space notification: %s", message);
  Post("disk_space", severity, message);
}

void Monitor::Post(const std::string& type, const std::string& severity, const std::string& message) {
  domain::Notification n;
  n.UUID = security::audit::NewUUID();
  n.Type = type;
  n.Severity = severity;
  n.TimeStamp = clock_->Now();
  n.Message = message;
  n.Properties = vxjson::JSONObject::New();
  // Without a repository the notification is dropped. A failed store is logged and not retried,
  // and the caller does not learn of it.
  if (!config_.NotificationRepo) return;
  if (auto st = config_.NotificationRepo->CreateNotification(n); !st)
    logctl::Errorf("Failed to create notification: %v", st.error());
}

}  // namespace tavrin::monitoring
