// The link connection: one websocket seen as a message channel. Per
// connection a reader and a writer coroutine run on the connection's strand
// of the I/O pool; topic messages, pongs and the disconnect callback go to
// the owner as tasks on the handler pool; time-outs are timers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "lib/logctl/ratelimited.h"
#include "lib/messaging/messenger.h"
#include "lib/messaging/wshttp/websocket.h"
#include "lib/vxsync/lifetime.h"

namespace tavrin::vxsync {
class IoPool;
class BlockingPool;
}  // namespace tavrin::vxsync

namespace tavrin::messaging::imp {

class LinkConnection;
using LinkConnectionPtr = std::shared_ptr<LinkConnection>;

// The life of the messenger, shared with its connections' callbacks.
using Lifetime = vxsync::Lifetime;

// What a connection asks of the messenger that owns it. A connection and
// the tasks it posts can outlive the owner: each call below is made inside
// an entry of the owner's lifetime, never once it has ended.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  // A topic message of an authenticated connection, on the handler pool.
  virtual void InvokeTopicHandler(const ConnectionPtr& c, Message m) = 0;
  // The end of a connection whose connect callback ran, on the handler pool.
  virtual void OnDisconnect(const ConnectionPtr& c) = 0;
  // A pong on a listed connection; must not block.
  virtual void OnPing(const ConnectionPtr& c) = 0;
  // The server's challenge on a dialling connection not yet authenticated,
  // on the connection's strand; must not block.
  virtual void AnswerChallenge(const LinkConnectionPtr& c, Message m) = 0;
};

struct ConnectionOptions {
  std::string remote_identity;
  std::string local_identity;  // the dialling side's own identity
  bool is_client = false;      // this side dialled
  int64_t reply_timeout_ms = 600000;
  int64_t timeout_ms = 239000;  // write time-out, read time-out between pongs, base of the ping period
  int64_t write_timeout_ms = 0;  // 0: timeout_ms
  size_t queue_capacity = 1024;
  // Where the refusals of an unauthenticated peer's frames are logged, each
  // kind once per interval: the owner's one, shared by all its connections,
  // so that a flood of connections cannot fill the log either.
  std::shared_ptr<logctl::RateLimitedLog> refusals = std::make_shared<logctl::RateLimitedLog>();
};

class LinkConnection : public Connection {
 public:
  // Starts the reader and writer; `ended` runs once the reader has ended and
  // cleaned up (waiters woken, the disconnect callback run). Should the I/O
  // pool shut down before that, the reader and writer are destroyed unrun
  // and take `ended`, the reply waiters and the queued writes with them,
  // none of them called: callbacks that hold the connection never keep it.
  virtual void Start(std::move_only_function<void()> ended) = 0;
  virtual bool Authenticated() const = 0;
  // Also lifts the read limit from the 64 KiB allowed before
  // authentication to the largest message.
  virtual void SetAuthenticated(bool on) = 0;
  virtual bool DidConnect() const = 0;
  virtual void SetDidConnect(bool on) = 0;
  virtual bool IsClient() const = 0;
  virtual std::string LocalIdentity() const = 0;
  virtual vxsync::IoPool& Io() = 0;
  // Runs on the connection's strand.
  virtual void Post(std::move_only_function<void()> f) = 0;
};

inline constexpr size_t kUnauthenticatedReadLimit = 64 * 1024;

// The ping period for a "timeout": the smaller of half of it and 59 s.
int64_t PingPeriodMS(int64_t timeout_ms);

// `owner_life` is the owner's lifetime, ended by the owner's destructor.
LinkConnectionPtr NewConnection(vxsync::IoPool& io, vxsync::BlockingPool& handlers,
                                std::unique_ptr<wshttp::WebSocket> ws, ConnectionOptions o, ConnectionOwner* owner,
                                std::shared_ptr<Lifetime> owner_life);

}  // namespace tavrin::messaging::imp
