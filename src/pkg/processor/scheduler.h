// The file-source scheduler: on every tick it lists the enabled
// connector-powered sources of every tenant and queues those whose interval
// is due; a source that could not be queued is tried again 3 to 10 minutes
// later, five times, before its last error says so. A source's interval
// counts ticks: with the tick counter c (0 on the first tick, which comes
// one period after the start) it is due when c is a whole multiple of the
// interval. An interval of 0 or less (the APIs accept 0) is never due.
//
// One thread runs the ticks and the retries, waiting on the clock for
// whichever comes first.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "domain/repo.h"
#include "lib/timeapi/clock.h"
#include "pkg/processor/consumer.h"

namespace tavrin::pkg::processor {

class FileSourceScheduler {
 public:
  // Starts the polling task at once; a period of zero or less becomes 1
  // hour (a zero period would tick without pause).
  FileSourceScheduler(domain::FileSourceDBService* service, FileSourceMessageInterface* msg,
                      std::chrono::nanoseconds interval,
                      std::shared_ptr<timeapi::Clock> clock = timeapi::SystemClock());
  ~FileSourceScheduler();  // Close()
  FileSourceScheduler(const FileSourceScheduler&) = delete;
  FileSourceScheduler& operator=(const FileSourceScheduler&) = delete;

  // Stops the ticks; retries not yet due are dropped. Idempotent.
  void Close();

  // How many ticks have run.
  int64_t Counter() const { return counter_.load(); }

 private:
  struct Retry {
    util::TimePoint at;
    int64_t seq;
    domain::FileSource source;
    int attempts;
    bool operator>(const Retry& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  void Run(std::stop_token st);
  void SyncSources(int64_t c);
  void ScheduleRetry(const domain::FileSource& source, int attempts);
  void RunRetry(const Retry& r);

  domain::FileSourceDBService* service_;
  FileSourceMessageInterface* msg_;
  std::chrono::nanoseconds interval_;
  std::shared_ptr<timeapi::Clock> clock_;
  const std::chrono::nanoseconds retry_min_jitter_ = std::chrono::minutes(3);
  const std::chrono::nanoseconds retry_max_jitter_ = std::chrono::minutes(10);
  std::atomic<int64_t> counter_{0};
  std::priority_queue<Retry, std::vector<Retry>, std::greater<>> retries_;  // the task's own
  int64_t retry_seq_ = 0;
  std::mt19937_64 rng_;
  std::jthread task_;
};

// Starts the scheduler; never fails.
util::Result<std::unique_ptr<FileSourceScheduler>> NewFileSourceScheduler(
    domain::FileSourceDBService* service, FileSourceMessageInterface* msg, std::chrono::nanoseconds interval,
    std::shared_ptr<timeapi::Clock> clock = timeapi::SystemClock());

}  // namespace tavrin::pkg::processor
