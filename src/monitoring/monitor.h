// The health monitor: on a timer, checks the expiry of the web server's and
// the sensor link's certificates and the fill level of the file system that
// holds the data directory, and stores a "warning" or "failed" notification
// for each finding (the store hands it on to the notifier). Nothing is
// remembered between passes: while a condition lasts, every pass posts anew.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "domain/config.h"
#include "domain/services.h"
#include "lib/timeapi/clock.h"
#include "lib/util/error.h"

namespace tavrin::serversettings {
class ServerSettings;
}

namespace tavrin::monitoring {

// What statvfs says of a file system.
struct DiskStats {
  uint64_t blocks = 0;  // total
  uint64_t bavail = 0;  // available to unprivileged users
  uint64_t bsize = 0;   // bytes per block
};
using StatFSFunc = std::function<util::Result<DiskStats>(const std::string& path)>;
// statvfs(3).
util::Result<DiskStats> StatFS(const std::string& path);

struct MonitorOptions {
  std::shared_ptr<timeapi::Clock> clock;                     // the system clock when null
  StatFSFunc statfs;                                         // StatFS when null
  const serversettings::ServerSettings* settings = nullptr;  // the server's own when null
};

// The not-after time of the first certificate of the file, once the key file
// is known to hold its key.
util::Result<util::TimePoint> getCertExpiry(const std::string& cert_path, const std::string& key_path);

class Monitor final : public domain::Monitor {
 public:
  explicit Monitor(domain::MonitorConfig config, MonitorOptions options = {});
  ~Monitor() override;  // Stop()

  // Never waits; a request already pending swallows a second one.
  void RestartTimer() override;
  // Starts the monitoring task: a pass at once, then one per interval.
  util::Status Start() override;
  // Waits until the task has ended (it ends between passes).
  void Stop() override;

  int32_t GetCheckCount() const { return checkCount_.load(); }
  void SetWSCertPaths(std::string cert_path, std::string key_path);
  void SetWebCertPaths(std::string cert_path, std::string key_path);
  std::pair<std::string, std::string> GetWSCertPaths() const;
  std::pair<std::string, std::string> GetWebCertPaths() const;

  // One pass: certificates, then disk space.
  void checkHealth();

 private:
  struct certKeyStore {
    mutable std::mutex mu;
    std::string certPath;
    std::string keyPath;
  };

  void monitoringLoop(std::stop_token stop);
  std::chrono::seconds ReadInterval();
  void checkCertificates();
  void checkDiskSpace();
  void postCertificateExpiryNotification(const std::string& path, util::TimePoint expiry, int64_t warning_days);
  void postDiskSpaceNotification(const std::string& dir, int64_t warning, int64_t failure, double usage);
  void Post(const std::string& type, const std::string& severity, const std::string& message);

  domain::MonitorConfig config_;
  std::shared_ptr<timeapi::Clock> clock_;
  StatFSFunc statfs_;
  const serversettings::ServerSettings* settings_;
  std::atomic<int32_t> checkCount_{0};
  certKeyStore wsKeypair_;
  certKeyStore webKeypair_;

  std::mutex mu_;  // the requests and the current sleep
  bool stop_requested_ = false;
  bool restart_pending_ = false;
  std::stop_source sleep_;  // asked to stop to cut the current sleep short
  std::jthread task_;
};

}  // namespace tavrin::monitoring
