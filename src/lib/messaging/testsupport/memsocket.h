// Two websockets joined in memory, for tests of the link above the
// transport: what one side writes the other reads, pings are answered with
// pongs, and a test can stall writes or stop the pongs. Write deadlines are
// not kept (a stalled write waits until released or closed).
#pragma once

#include <memory>
#include <utility>

#include "lib/messaging/wshttp/websocket.h"

namespace tavrin::vxsync {
class IoPool;
}

namespace tavrin::messaging::testsupport {

class MemSocket : public wshttp::WebSocket {
 public:
  // Writes of this side wait while stalled; releasing completes them.
  virtual void StallWrites(bool on) = 0;
  // Whether this side answers the peer's pings (on at first).
  virtual void SetAutoPong(bool on) = 0;
  // Sends a text message to the peer.
  virtual void SendText(std::string data) = 0;
  virtual bool IsClosed() const = 0;
  // Writes of this side that wait while stalled (a run of whole messages
  // counts each), and the write calls it has had (a piece or a run of
  // whole messages each; pings not counted).
  virtual size_t StalledWrites() const = 0;
  virtual size_t WriteCalls() const = 0;
};

std::pair<std::unique_ptr<MemSocket>, std::unique_ptr<MemSocket>> NewMemSocketPair(vxsync::IoPool& io);

}  // namespace tavrin::messaging::testsupport
