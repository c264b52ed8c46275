// Private to the web package: one websocket connection over an AnyStream.
// The operations are coroutines on the socket's strand (ReadAsync and the
// rest); WebSocket's blocking calls wait for them from other threads, its
// asynchronous calls spawn them with a callback. Their
// bodies are compiled apart (websocket_read.cpp, websocket_write.cpp), as
// are the two handshakes (websocket_accept.cpp, websocket_dial.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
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

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  explicit Impl(detail::AnyStream&& s);
  ~Impl();

  asio::any_io_executor Executor() { return ws_.get_executor(); }
  websocket::stream<detail::AnyStream>& Ws() { return ws_; }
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
  // A timer that closes the socket when the deadline passes during an
  // operation; the flag tells the operation why it failed. When the timer
  // goes off it looks at the deadline again: one moved later meanwhile (a
  // pong during a long read) is waited for instead.
  struct Guard {
    std::shared_ptr<asio::steady_timer> timer;
    std::shared_ptr<std::atomic<bool>> fired = std::make_shared<std::atomic<bool>>(false);
    void Cancel();
  };
  struct DeadlineWait;
  Guard Arm(const std::atomic<int64_t>& deadline);

  websocket::stream<detail::AnyStream> ws_;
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
