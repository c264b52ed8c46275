/*
 * Polls at a fixed interval for enabled file sources with a connector, hands the due ones to the
 * message interface and retries refused ones after a random wait. One background thread does all
 * of this: Run sleeps until the next tick or the earliest retry, whichever comes first, and runs
 * due retries before the poll. A refused source goes into the retry queue and comes back through
 * RunRetry, until it is accepted or its attempts run out and an error is stored.
 */
#include "pkg/processor/scheduler.h"

#include "domain/files.h"
#include "lib/logctl/logger.h"
#include "lib/util/duration.h"

namespace tavrin::pkg::processor {

namespace {
// Counts the retries after the refused first send, so a source is offered at most 6 times per poll
// that finds it due.
constexpr int kRetryAttempts = 5;
}  // namespace

// An interval of zero or less becomes one hour; otherwise next_tick would never move forward. Both
// raw pointers are used by the thread and must stay valid until Close has returned.
FileSourceScheduler::FileSourceScheduler(domain::FileSourceDBService* service, FileSourceMessageInterface* msg,
                                         std::chrono::nanoseconds interval, std::shared_ptr<timeapi::Clock> clock)
    : service_(service),
      msg_(msg),
      interval_(interval.count() > 0 ? interval : std::chrono::hours(1)),
      clock_(std::move(clock)),
      rng_(std::random_device{}()) {
  // Started in the body, when the members initialised above are ready for the thread to use.
  task_ = std::jthread([this](std::stop_token st) { Run(st); });
}

FileSourceScheduler::~FileSourceScheduler() { Close(); }

util::Result<std::unique_ptr<FileSourceScheduler>> NewFileSourceScheduler(domain::FileSourceDBService* service,
                                                                          FileSourceMessageInterface* msg,
                                                                          std::chrono::nanoseconds interval,
                                                                          std::shared_ptr<timeapi::Clock> clock) {
  return std::make_unique<FileSourceScheduler>(service, msg, interval, std::move(clock));
}

// Waits for a poll or retry in progress. A second call, such as the destructor's after an explicit
// Close, finds nothing to join. Must not be called from the scheduler's own thread, which would
// then join itself.
void FileSourceScheduler::Close() {
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
  logctl::Debugf("file source scheduler has stopped");
}

void FileSourceScheduler::Run(std::stop_token st) {
  logctl::Infof("FileSource scheduler starting with interval: %v", util::Duration(interval_).String());
  // The first poll comes one full interval after the start.
  auto next_tick = clock_->Now() + std::chrono::duration_cast<util::TimePoint::duration>(interval_);
  while (!st.stop_requested()) {
    auto due = next_tick;
    if (!retries_.empty() && retries_.top().at < due) due = retries_.top().at;
    if (!clock_->SleepUntil(due, st)) break;
    // Read once per pass, so a retry queued again for a later time waits for a later pass.
    auto now = clock_->Now();
    while (!retries_.empty() && retries_.top().at <= now && !st.stop_requested()) {
      // Copied before the pop, which destroys the top element; RunRetry may also push to the
      // queue.
      Retry r = retries_.top();
      retries_.pop();
      RunRetry(r);
    }
    if (now >= next_tick && !st.stop_requested()) {
      SyncSources(counter_.load());
      counter_.fetch_add(1);
      // Counts from the planned time, not from now. With a 10 minute interval, a poll due at 0:10
      // that ends at 0:25 is followed at once by the one due at 0:20, so no counter value is
      // skipped.
      next_tick += std::chrono::duration_cast<util::TimePoint::duration>(interval_);
    }
  }
}

// A source's Interval counts polls, not time: with 3 it is due at counters 0, 3 and 6. If the
// query fails, the counter still moves on and the sources due now wait for their next turn.
void FileSourceScheduler::SyncSources(int64_t c) {
  logctl::Infof("file source scheduler polling has started (counter=%d)", c);
  domain::FileSourceQuery q;
  q.Enabled = true;
  q.HasConnector = true;
  auto sources = service_->GetFileSources(q);
  if (!sources) {
    logctl::Errorf("unable to get file sources: %v", sources.error());
    return;
  }
  logctl::Debugf("found %d connector-enabled file sources", sources->size());
  for (const auto& s : *sources) {
    // Neither an absent interval nor one below 1 is ever due (and 0 must not
    // divide).
    bool due = s.Interval && *s.Interval > 0 && c % *s.Interval == 0;
    if (!due) {
      logctl::Debugf("skipping file source %d", s.ID);
      continue;
    }
    if (!msg_->SendMessage(s)) {
      logctl::Warnf("unable to fetch file source %d via connector, will retry with jitter", s.ID);
      ScheduleRetry(s, kRetryAttempts);
    }
  }
  logctl::Debugf("file source scheduler polling completed");
}

void FileSourceScheduler::ScheduleRetry(const domain::FileSource& source, int attempts) {
  logctl::Debugf("scheduled retry with jitter started for file source %d %q", source.ID, source.Alias);
  auto span = (retry_max_jitter_ - retry_min_jitter_).count();
  // Both bounds are inclusive, hence the minus one: a jitter from 10 to 15 ns gives picks of 0 to
  // 4 and waits of 10 to 14. The maximum must be above the minimum, or the range is invalid.
  std::uniform_int_distribution<int64_t> pick(0, span - 1);
  auto wait = retry_min_jitter_ + std::chrono::nanoseconds(pick(rng_));
  retries_.push(Retry{clock_->Now() + std::chrono::duration_cast<util::TimePoint::duration>(wait), retry_seq_++, source,
                      attempts});
}

// Sends the source as the poll read it, without loading it again.
void FileSourceScheduler::RunRetry(const Retry& r) {
  if (msg_->SendMessage(r.source)) {
    logctl::Infof("successful retry attempt for file source %d", r.source.ID);
    return;
  }
  if (r.attempts > 1) return ScheduleRetry(r.source, r.attempts - 1);
  logctl::Errorf("exhausted retry attempts for fetching file source %d", r.source.ID);
  domain::FileSourceError e;
  e.FileSourceID = r.source.ID;
  e.Message = "exhausted retry attempts for fetching file source";
  e.CreatedAt = clock_->Now();
  if (auto st = service_->UpsertFileSourceError(e); !st)
    logctl::Warnf("unable to update file source %d with scheduler error: %v", r.source.ID, st.error());
}

}  // namespace tavrin::pkg::processor
