// A bounded queue between tasks, and a one-shot signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tavrin::vxsync {

// A bounded multi-producer, multi-consumer queue. Closing wakes every waiter;
// values already queued can still be received after Close.
template <class T>
class Channel {
 public:
  // A capacity of 0 is taken as 1.
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Never waits: false when the channel is full or closed (the value is
  // dropped).
  bool TryOffer(T v) {
    // Notified under the lock, so that a receiver may destroy the channel as
    // soon as it has its value.
    std::lock_guard g(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  // Waits while the channel is full: false when it is closed or `st` asks to
  // stop before there is room.
  bool Send(T v, std::stop_token st = {}) {
    std::unique_lock l(mu_);
    if (!not_full_.wait(l, st, [&] { return closed_ || items_.size() < capacity_; }) || closed_) return false;
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  // As Send, giving up after `timeout`: false when there was no room in
  // time or the channel is closed (the value is dropped).
  template <class Rep, class Period>
  bool SendFor(T v, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock l(mu_);
    if (!not_full_.wait_for(l, timeout, [&] { return closed_ || items_.size() < capacity_; }) || closed_)
      return false;
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  // Waits for a value: nullopt once the channel is closed and empty, or when
  // `st` asks to stop.
  std::optional<T> Receive(std::stop_token st = {}) {
    std::unique_lock l(mu_);
    if (!not_empty_.wait(l, st, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    return PopLocked(l);
  }

  // As Receive, giving up after `timeout`.
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock l(mu_);
    if (!not_empty_.wait_for(l, timeout, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    return PopLocked(l);
  }

  std::optional<T> TryReceive() {
    std::unique_lock l(mu_);
    return PopLocked(l);
  }

  void Close() {
    std::lock_guard g(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard g(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard g(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& l) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    l.unlock();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_, not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A signal that fires once and stays fired.
class OneShot {
 public:
  void Fire() {
    std::lock_guard g(mu_);  // notified under the lock: a waiter may destroy it at once
    fired_ = true;
    cv_.notify_all();
  }
  bool Fired() const {
    std::lock_guard g(mu_);
    return fired_;
  }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return fired_; });
  }
  // false when `st` asked to stop first.
  bool Wait(std::stop_token st) {
    std::unique_lock l(mu_);
    return cv_.wait(l, st, [&] { return fired_; });
  }
  // false when the time ran out first.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;
};

}  // namespace tavrin::vxsync
