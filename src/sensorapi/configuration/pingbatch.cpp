#include "sensorapi/configuration/pingbatch.h"

#include <boost/asio/steady_timer.hpp>
#include <map>
#include <mutex>

#include "lib/logctl/logger.h"
#include "lib/vxsync/io.h"

namespace tavrin::sensorapi::configuration {

// Shared with the timer's handler and the queued write, which may run
// after the batch object has gone: they find it stopped and do nothing.
struct PingBatch::State {
  State(vxsync::IoPool& io, vxsync::Executor& b, Writer w, std::chrono::milliseconds d)
      : blocking(b), write(std::move(w)), delay(d), timer(std::make_unique<boost::asio::steady_timer>(io.Context())) {}

  // Takes what is noted and writes it. One write at a time, in the order
  // the batches were taken, so an older time never lands over a newer one.
  void Flush() {
    std::lock_guard w(writeMu);
    Pings batch;
    {
      std::lock_guard lock(mu);
      armed = false;
      batch.reserve(pending.size());
      for (auto& [uid, at] : pending) batch.emplace_back(uid, at);
      pending.clear();
    }
    Write(batch);
  }

  void Write(const Pings& batch) {
    if (batch.empty()) return;
    if (auto st = write(batch); !st)
      logctl::Errorf("Failed to update sensor lastPingAt of %d sensors, err: %v", batch.size(), st.error());
  }

  vxsync::Executor& blocking;
  const Writer write;
  const std::chrono::milliseconds delay;
  std::mutex writeMu;
  std::mutex mu;  // what follows
  std::map<std::string, util::TimePoint, std::less<>> pending;
  bool armed = false;  // a timer runs or its write is queued
  bool stopped = false;
  std::unique_ptr<boost::asio::steady_timer> timer;
};

PingBatch::PingBatch(vxsync::IoPool& io, vxsync::Executor& blocking, Writer write, std::chrono::milliseconds delay)
    : s_(std::make_shared<State>(io, blocking, std::move(write), delay)) {}

PingBatch::~PingBatch() { Stop(); }

void PingBatch::Record(const std::string& uid, util::TimePoint at) {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->stopped) {
      s_->pending.insert_or_assign(uid, at);
      if (s_->armed) return;
      s_->armed = true;
      s_->timer->expires_after(s_->delay);
      s_->timer->async_wait([weak = std::weak_ptr<State>(s_)](const boost::system::error_code& ec) {
        auto s = weak.lock();
        if (ec || !s) return;
        {
          std::lock_guard lock(s->mu);
          if (s->stopped) return;
        }
        // The write blocks on the store: not on an I/O thread.
        if (auto st = s->blocking.Post([s] { s->Flush(); }); !st) {
          logctl::Warnf("Failed to queue the write of sensor ping times, err: %v", st.error());
          std::lock_guard lock(s->mu);
          s->armed = false;  // the next note tries again; Stop writes them all
        }
      });
      return;
    }
  }
  std::lock_guard w(s_->writeMu);
  s_->Write({{uid, at}});
}

void PingBatch::Stop() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopped) return;
    s_->stopped = true;
    s_->timer.reset();  // its wait ends with an error and writes nothing
  }
  s_->Flush();
}

}  // namespace tavrin::sensorapi::configuration
