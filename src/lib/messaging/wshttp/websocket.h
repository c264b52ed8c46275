// The websocket as the link connection sees it. Every operation completes
// through its callback, which runs on the socket's own I/O context (never
// inside the call); the link keeps at most one read and one write (a message
// piece or a ping) outstanding at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "lib/util/error.h"

namespace boost::asio {
class any_io_executor;
}

namespace tavrin::messaging::wshttp {

// RFC 6455 opcodes.
enum class MessageKind { Text = 1, Binary = 2, Ping = 9 };

struct Incoming {
  MessageKind kind = MessageKind::Binary;
  std::string data;
};

class WebSocket {
 public:
  using Done = std::move_only_function<void(util::Status)>;
  using ReadDone = std::move_only_function<void(util::Result<Incoming>)>;
  using Clock = std::chrono::steady_clock;

  virtual ~WebSocket() = default;

  // The next whole data message (pings are answered on the way and pongs
  // reported to the pong handler). A passed read deadline, a message over the
  // read limit or a closed socket fail the read.
  virtual void AsyncRead(ReadDone done) = 0;
  // One piece of a message of the kind; `last` ends the message. Pieces of
  // one message follow each other without other writes between them.
  virtual void AsyncWrite(MessageKind kind, std::string data, bool last, Done done) = 0;
  // Whole messages of the kind, in order, with no other write between
  // them, their bytes sent together: one done for all (a failure may have
  // left some of them unsent). Not inside a message written in pieces.
  virtual void AsyncWriteMessages(MessageKind kind, std::vector<std::string> messages, Done done) = 0;
  // An empty ping.
  virtual void AsyncPing(Done done) = 0;
  // Runs on the I/O context at every pong.
  virtual void SetPongHandler(std::function<void()> h) = 0;
  // Deadlines of reads / writes, the one in flight included (a pong moves
  // the deadline of the long read the link keeps waiting); passing one
  // closes the socket. Clock::time_point::max() clears it.
  virtual void SetReadDeadline(Clock::time_point t) = 0;
  virtual void SetWriteDeadline(Clock::time_point t) = 0;
  // The largest message read from now on.
  virtual void SetReadLimit(size_t bytes) = 0;
  // Closes the socket from any thread; operations in flight fail. Only the
  // first call closes; later ones answer success.
  virtual util::Status Close() = 0;
  // Where the socket's callbacks run: a strand, or a context one thread
  // runs. The link runs its own steps there, in order with the socket's.
  virtual boost::asio::any_io_executor Executor() = 0;
};

// A closed socket's failures carry this on their chain.
inline const util::Error ErrSocketClosed = util::Error::Sentinel("use of closed network connection");

}  // namespace tavrin::messaging::wshttp
