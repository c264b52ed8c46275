// One software sensor instance's websocket as the driver sees it: request
// numbers, reply channels matched by message id, and frame writing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/util/error.h"
#include "sensorapi/configuration/sensordriver/softsensor/protocol/protocol.h"

namespace tavrin::sensorapi::configuration::sensordriver::softsensor::connection {

// Holds at most one response for one waiting request. Offer never blocks;
// a closed channel still hands out a response it already holds.
class ReplyChannel {
 public:
  enum class Outcome { Reply, Closed, Timeout };
  struct Received {
    Outcome outcome = Outcome::Timeout;
    std::optional<protocol::Response> response;
  };

  // False (the response is not taken) when the channel is full or closed.
  bool Offer(protocol::Response r) {
    std::lock_guard g(mu_);
    if (closed_ || slot_) return false;
    slot_ = std::move(r);
    cv_.notify_all();
    return true;
  }
  void Close() {
    std::lock_guard g(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  Received Wait(std::chrono::steady_clock::duration timeout) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, timeout, [this] { return slot_ || closed_; });
    if (slot_) {
      Received r{Outcome::Reply, std::move(slot_)};
      slot_.reset();
      return r;
    }
    return {closed_ ? Outcome::Closed : Outcome::Timeout, std::nullopt};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<protocol::Response> slot_;
  bool closed_ = false;
};
using ReplyChannelPtr = std::shared_ptr<ReplyChannel>;

class Connection {
 public:
  virtual ~Connection() = default;
  virtual void ClearReplyChannel(uint64_t id) = 0;
  virtual util::Status Close() = 0;
  virtual bool Closed() const = 0;
  virtual std::string InstanceID() const = 0;
  virtual uint64_t NextMessageID() = 0;
  // The next response frame (only the read loop reads).
  virtual util::Result<protocol::Response> Read() = 0;
  virtual ReplyChannelPtr SetReplyChannel(uint64_t id) = 0;
  virtual std::string UID() const = 0;
  // Sends one request frame, its body streamed after the frame start.
  virtual util::Status Write(const protocol::Request& r) = 0;
};

}  // namespace tavrin::sensorapi::configuration::sensordriver::softsensor::connection
