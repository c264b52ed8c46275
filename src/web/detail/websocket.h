// Private to the web package: one websocket connection over an AnyStream.
// The blocking calls wait from other threads for coroutines on the socket's
// strand (ReadAsync and the rest); the asynchronous calls of the message
// path (reads, frames, batches of messages) start Beast's operations with a
// callback directly, so that a message costs no coroutine frames and no
// extra hop through the I/O queue to report its end. Their
// bodies are compiled apart (websocket_read.cpp, websocket_write.cpp), as
// are the two handshakes (websocket_accept.cpp, websocket_dial.cpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "web/detail/asio.h"
#include "web/websocket.h"

namespace tavrin::web {

namespace websocket = boost::beast::websocket;

namespace detail {

inline constexpr int64_t kNoDeadline = INT64_MAX;

// The error of a failed websocket operation: the peer's close code, a
// timeout, or what failed.
util::Error WsError(const beast::error_code& ec, std::string_view what, const websocket::close_reason& reason);

}  // namespace detail

namespace detail {

// The websocket's byte stream: AnyStream, with a watch on the frames that
// arrive. A close frame whose reason is not UTF-8 must fail the connection
// (RFC 6455 §8.1) with 1007, the code for data that is not what its type
// says (§7.4.1); Beast fails it with 1002. The watch reads the frame heads
// as the bytes pass (it changes none of them), notes such a close frame,
// and the close frame Beast then writes for it goes out with 1007.
class FrameWatch {
 public:
  using executor_type = AnyStream::executor_type;
  using next_layer_type = AnyStream;
  explicit FrameWatch(AnyStream&& s) : s_(std::move(s)) {}

  executor_type get_executor() const noexcept { return s_.get_executor(); }
  AnyStream& next_layer() { return s_; }
  const AnyStream& next_layer() const { return s_; }
  // On for a server's stream (set before the handshake).
  void Watch(bool on) { watch_ = on; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          if (!watch_) {
            s_.async_read_some(b, std::move(handler));
            return;
          }
          auto ex = asio::get_associated_executor(handler, s_.get_executor());
          s_.async_read_some(b, asio::bind_executor(ex, [this, b, handler = std::move(handler)](
                                                            beast::error_code ec, size_t n) mutable {
                               size_t left = n;
                               for (auto it = asio::buffer_sequence_begin(b); left > 0 && it != asio::buffer_sequence_end(b);
                                    ++it) {
                                 asio::mutable_buffer m(*it);
                                 const size_t take = std::min(left, m.size());
                                 Scan(static_cast<const unsigned char*>(m.data()), take);
                                 left -= take;
                               }
                               std::move(handler)(ec, n);
                             }));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    if (bad_close_ && IsProtocolErrorClose(buffers)) {
      bad_close_ = false;
      return WriteSome(asio::const_buffer(kInvalidDataClose, sizeof kInvalidDataClose), std::forward<Token>(token));
    }
    return WriteSome(buffers, std::forward<Token>(token));
  }

  // While held, the bytes written are kept here and reported written at
  // once; the first write after the hold sends them ahead of its own, in
  // one write of the stream. Several messages thus leave in one TLS record
  // and one system call instead of one each. The websocket stream keeps
  // its writes one at a time, so the bytes keep their order whoever wrote
  // them (a pong written between two held messages waits with them).
  void Hold(bool on) { holding_ = on; }
  // The held bytes of a write that failed part way: never sent.
  void DropHeld() { held_.clear(); }

  friend void beast_close_socket(FrameWatch& s) { s.s_.Close(); }
  template <class H>
  friend void async_teardown(beast::role_type role, FrameWatch& s, H&& handler) {
    async_teardown(role, s.s_, std::forward<H>(handler));
  }

 private:
  // A server's close frame of code 1002 without a reason, and of 1007.
  static constexpr unsigned char kProtocolErrorClose[4] = {0x88, 0x02, 0x03, 0xEA};
  static constexpr unsigned char kInvalidDataClose[4] = {0x88, 0x02, 0x03, 0xEF};

  template <class ConstBufferSequence>
  static bool IsProtocolErrorClose(const ConstBufferSequence& buffers) {
    if (asio::buffer_size(buffers) != sizeof kProtocolErrorClose) return false;
    unsigned char got[sizeof kProtocolErrorClose];
    asio::buffer_copy(asio::buffer(got), buffers);
    return std::equal(std::begin(got), std::end(got), std::begin(kProtocolErrorClose));
  }
  // Follows the frames through bytes as they arrive.
  void Scan(const unsigned char* p, size_t n);

  template <class ConstBufferSequence>
  void Keep(const ConstBufferSequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b(*it);
      held_.append(static_cast<const char*>(b.data()), b.size());
    }
  }

  template <class ConstBufferSequence, class Token>
  auto WriteSome(const ConstBufferSequence& buffers, Token&& token) {
    using Sig = void(beast::error_code, size_t);
    if (holding_) {
      Keep(buffers);
      const size_t n = asio::buffer_size(buffers);
      return asio::async_initiate<Token, Sig>(
          [this, n](auto handler) {
            auto ex = asio::get_associated_executor(handler, s_.get_executor());
            asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(beast::error_code{}, n); });
          },
          token);
    }
    if (held_.empty()) return s_.async_write_some(buffers, std::forward<Token>(token));
    Keep(buffers);
    const size_t n = asio::buffer_size(buffers);
    return asio::async_initiate<Token, Sig>(
        [this, n](auto handler) {
          auto bytes = std::make_shared<std::string>(std::move(held_));
          held_.clear();
          auto ex = asio::get_associated_executor(handler, s_.get_executor());
          asio::async_write(s_, asio::buffer(*bytes),
                            asio::bind_executor(ex, [bytes, n, h = std::move(handler)](beast::error_code ec,
                                                                                       size_t) mutable {
                              std::move(h)(ec, ec ? 0 : n);
                            }));
        },
        token);
  }

  AnyStream s_;
  bool watch_ = false;
  bool bad_close_ = false;  // a close frame's reason was not UTF-8
  bool holding_ = false;
  std::string held_;
  // The frame being read: its head so far, then its payload.
  unsigned char head_[14] = {};
  size_t head_have_ = 0, head_need_ = 2;
  uint64_t payload_left_ = 0;
  bool close_frame_ = false;
  bool masked_ = false;
  unsigned char mask_[4] = {};
  uint64_t payload_at_ = 0;
  std::string close_payload_;  // unmasked, at most a control frame's 125 bytes
};

}  // namespace detail

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  explicit Impl(detail::AnyStream&& s);
  ~Impl();

  asio::any_io_executor Executor() { return ws_.get_executor(); }
  websocket::stream<detail::FrameWatch>& Ws() { return ws_; }
  detail::AnyStream& Stream() { return ws_.next_layer().next_layer(); }
  bool OnStrand() { return detail::OnStrand(ws_.get_executor()); }

  // Options, handshake headers and the control-frame callback; before the
  // handshake. A server's reads the client's offer from handshake_headers,
  // which are filled first.
  void Setup(const WebSocketOptions& o, bool server);

  // ---- on the strand ----
  asio::awaitable<util::Result<WebSocketMessage>> ReadAsync();
  asio::awaitable<util::Status> WriteAsync(MessageType t, std::string data, bool fin, bool first);
  asio::awaitable<util::Status> PingAsync(std::string payload);
  asio::awaitable<util::Status> CloseAsync(uint16_t code, std::string reason);

  // ---- asynchronous, from any thread: done runs on the strand ----
  // Each holds the socket alive until it is done.
  void AsyncRead(std::move_only_function<void(util::Result<WebSocketMessage>)> done);
  void AsyncWriteFrame(MessageType t, std::string data, bool fin, WebSocket::Done done);
  void AsyncWriteMessages(MessageType t, std::vector<std::string> messages, WebSocket::Done done);
  void AsyncPing(std::string payload, WebSocket::Done done);

  // ---- blocking, from any thread but the socket's I/O threads ----
  util::Result<WebSocketMessage> Read();
  util::Status WriteFrame(MessageType t, std::string_view data, bool fin, bool first);
  util::Status Ping(std::string_view payload);
  util::Status Close(uint16_t code, std::string_view reason);
  // From any thread.
  void Abort();
  void SetCompress(bool on);
  void SetReadLimit(size_t bytes);

  ConnInfo info;
  webctx::Headers handshake_headers;
  bool negotiated = false;
  std::mutex hmu;
  std::function<void(std::string_view)> on_ping, on_pong;
  std::atomic<int64_t> read_deadline{detail::kNoDeadline};
  std::atomic<int64_t> write_deadline{detail::kNoDeadline};

 private:
  // The watch over one direction's deadline, for the socket's life: a
  // timer that closes the socket when the deadline passes while an
  // operation of that direction is in flight. An operation only marks
  // itself in flight and clears the mark at its end; the timer, armed at
  // most once at a time, looks when it goes off: at nothing in flight it
  // stops, at a deadline moved later (a pong during a long read) it waits
  // again. So a read or a write costs no timer of its own and no
  // cancellation, which would wake another thread of the pool. All on the
  // strand.
  struct Watch {
    explicit Watch(const std::atomic<int64_t>& d) : deadline(&d) {}
    const std::atomic<int64_t>* deadline;
    std::unique_ptr<asio::steady_timer> timer;  // made at the first watched operation
    int64_t armed_at = detail::kNoDeadline;     // when the timer goes off; none: not waiting
    uint64_t started = 0;                       // operations begun
    uint64_t in_flight = 0;                     // the one watched now (0: none)
    uint64_t fired = 0;                         // the one whose deadline passed
  };
  // One operation's part of its direction's watch.
  class Guard {
   public:
    Guard(Watch* w, uint64_t op) : w_(w), op_(op) {}
    void Cancel() {
      if (w_->in_flight == op_) w_->in_flight = 0;
    }
    // Whether the deadline passed (and closed the socket) during it.
    bool Fired() const { return w_->fired == op_; }

   private:
    Watch* w_;
    uint64_t op_;
  };
  struct DeadlineWait;
  struct WriteMessagesOp;
  Guard Arm(Watch& w);
  // The result of a read or a write that ended with `ec`, its watch's
  // guard cancelled.
  util::Result<WebSocketMessage> ReadResult(Guard g, const beast::error_code& ec, const beast::flat_buffer& buf);
  util::Status WriteResult(Guard g, const beast::error_code& ec);
  void WaitUntil(Watch& w, int64_t at);
  Watch read_watch{read_deadline}, write_watch{write_deadline};

  websocket::stream<detail::FrameWatch> ws_;
  std::atomic<bool> closed_{false};
  bool in_message_ = false;  // strand: an asynchronous message has frames still to come
};

namespace detail {

// Whether the handshake headers offer permessage-deflate.
bool OfferedDeflate(const webctx::Headers& h);
// Whether the first permessage-deflate offer of a client's handshake lets
// the server limit the client's window (it names "client_max_window_bits").
bool OfferTakesClientWindow(const webctx::Headers& h);

// The completion of a coroutine spawned for an asynchronous call: its
// result, or a failure when it ended by an exception.
template <class R, class Done>
auto Deliver(Done done) {
  return [done = std::move(done)](std::exception_ptr e, R r) mutable {
    if (e) {
      done(util::Fail("websocket: operation failed"));
      return;
    }
    done(std::move(r));
  };
}

}  // namespace detail

}  // namespace tavrin::web
