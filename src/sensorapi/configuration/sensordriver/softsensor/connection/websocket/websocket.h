// Conn: the connection over one accepted websocket. Requests are numbered
// atomically and written one whole frame at a time; the read loop (a chain
// of asynchronous reads, no thread of its own) hands each response to the
// channel waiting for its id, without ever blocking on a channel. Close
// fails the blocking Write and Read on the closing thread, also when their
// socket operations cannot end (a peer that stopped reading, the only I/O
// thread busy closing). Made by std::make_shared only.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "lib/messaging/wshttp/websocket.h"
#include "lib/vxsync/cutwait.h"
#include "sensorapi/configuration/sensordriver/softsensor/connection/connection.h"

namespace tavrin::sensorapi::configuration::sensordriver::softsensor::connection::websocket {

inline const util::Error ErrUnexpectedMessageType = util::Error::Sentinel("unexpected message type");

// What Conn needs of the websocket: the link's callback socket.
using WebsocketConn = messaging::wshttp::WebSocket;

class Conn final : public Connection, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::string instance_id, std::string uid, std::unique_ptr<WebsocketConn> ws);
  ~Conn() override;

  void ClearReplyChannel(uint64_t id) override;
  util::Status Close() override;
  bool Closed() const override;
  std::string InstanceID() const override { return instance_id_; }
  uint64_t NextMessageID() override { return next_message_id_.fetch_add(1) + 1; }
  util::Result<protocol::Response> Read() override;
  ReplyChannelPtr SetReplyChannel(uint64_t id) override;
  std::string UID() const override { return uid_; }
  util::Status Write(const protocol::Request& r) override;

  // Starts the read loop and returns; `done` runs once, after the loop has
  // ended (the socket closed or failed, or a frame did not decode) and the
  // connection has been closed.
  void ReadLoop(std::move_only_function<void()> done);

 private:
  void ReadNext(std::shared_ptr<std::move_only_function<void()>> done);
  void Deliver(protocol::Response r);

  const std::string instance_id_;
  const std::string uid_;
  std::atomic<uint64_t> next_message_id_{0};
  mutable std::shared_mutex closed_mu_;
  std::chrono::system_clock::time_point closed_{};
  std::mutex pending_replies_mu_;
  std::map<uint64_t, ReplyChannelPtr> pending_replies_;
  std::mutex read_mu_;
  std::mutex write_mu_;
  vxsync::CutList cuts_;  // the blocking reads' and writes' ways out at the close
  std::unique_ptr<WebsocketConn> conn_;
};

// One binary message decoded as a response ("unexpected message type" for
// another kind).
util::Result<protocol::Response> DecodeMessage(const messaging::wshttp::Incoming& in);

}  // namespace tavrin::sensorapi::configuration::sensordriver::softsensor::connection::websocket
