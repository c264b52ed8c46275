// A byte stream over TCP, a unix-domain socket, or TLS over either (the
// package's own stream over OpenSSL, holding no record buffer while idle), behind
// one type: Beast's HTTP and websocket code is instantiated once for it
// instead of once per transport, and the stream kinds are compiled once, in
// this package.
//
// Timeouts are those of beast::basic_stream, the lowest layer: an operation
// that is pending when the expiry passes fails with beast::error::timeout and
// the socket is closed; an expiry set applies to every later operation until
// it is changed. Operations follow Asio's rules: at most one read and one
// write pending at a time, completion through the handler's executor.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>

struct ssl_st;
namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace tavrin::netstream {

using ErrorCode = boost::system::error_code;

// A buffer sequence reduced to its first kMax non-empty buffers, held by
// value so that the operation below owns it. Reading or writing less than
// was offered is what read_some and write_some may do anyway; the composed
// operations above go on with the rest.
template <class Buffer>
class BufferList {
 public:
  static constexpr size_t kMax = 16;
  using value_type = Buffer;
  using const_iterator = const Buffer*;

  template <class Sequence>
  explicit BufferList(const Sequence& s) {
    auto end = boost::asio::buffer_sequence_end(s);
    for (auto it = boost::asio::buffer_sequence_begin(s); it != end && n_ < kMax; ++it) {
      Buffer b(*it);
      if (b.size() > 0) b_[n_++] = b;
    }
  }
  const Buffer* begin() const { return b_.data(); }
  const Buffer* end() const { return b_.data() + n_; }

 private:
  std::array<Buffer, kMax> b_{};
  size_t n_ = 0;
};
using MutableBuffers = BufferList<boost::asio::mutable_buffer>;
using ConstBuffers = BufferList<boost::asio::const_buffer>;

// A completion handler of any type with its executor held as an
// any_io_executor: Asio 1.81's any_completion_executor (what
// any_completion_handler alone presents) cannot be asked never to block,
// which post() asks of it. The cancellation slot is the handler's own; the
// allocator is the default one: Asio 1.81's any_completion_handler_allocator
// refers to its handler, which a nested operation may outlive when pending
// operations are destroyed with their io_context.
template <class Signature>
class Handler;
template <class... Args>
class Handler<void(Args...)> {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Erased = boost::asio::any_completion_handler<void(Args...)>;
  using cancellation_slot_type = typename Erased::cancellation_slot_type;

  // io_ex: the executor of the stream, for handlers without one.
  template <class H>
  Handler(H&& h, const executor_type& io_ex)
      : ex_(boost::asio::get_associated_executor(h, io_ex)), h_(std::forward<H>(h)) {}

  executor_type get_executor() const noexcept { return ex_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return h_.get_cancellation_slot(); }
  void operator()(Args... args) { std::move(h_)(std::move(args)...); }

 private:
  executor_type ex_;
  Erased h_;
};
using IoHandler = Handler<void(ErrorCode, size_t)>;
using DoneHandler = Handler<void(ErrorCode)>;
using ConnectHandler = Handler<void(ErrorCode, boost::asio::ip::tcp::endpoint)>;

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = AnyStream;  // for asio::ssl::stream over it
  struct Impl;

  // Over an open socket, or one to be connected with AsyncConnect.
  static AnyStream Tcp(boost::asio::ip::tcp::socket socket);
  static AnyStream Tcp(const executor_type& ex);
  static AnyStream Unix(boost::asio::local::stream_protocol::socket socket);
  static AnyStream Unix(const executor_type& ex);
  // TLS over a plain stream (connected or not) with the context, which must
  // outlive the stream; AsyncHandshake starts the session.
  static AnyStream Tls(AnyStream plain, boost::asio::ssl::context& ctx);

  AnyStream(AnyStream&&) noexcept;
  AnyStream& operator=(AnyStream&&) noexcept;
  ~AnyStream();

  // ---- Asio's stream requirements ----
  executor_type get_executor() const noexcept;
  AnyStream& lowest_layer() { return *this; }
  const AnyStream& lowest_layer() const { return *this; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode, size_t)>(
        [](auto handler, Impl* impl, const MutableBuffers& b) {
          StartRead(*impl, b, IoHandler(std::move(handler), Executor(*impl)));
        },
        token, impl_.get(), MutableBuffers(buffers));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode, size_t)>(
        [](auto handler, Impl* impl, const ConstBuffers& b) {
          StartWrite(*impl, b, IoHandler(std::move(handler), Executor(*impl)));
        },
        token, impl_.get(), ConstBuffers(buffers));
  }

  // Writes every byte of the buffers (at most ConstBuffers::kMax non-empty
  // ones; more fail with invalid_argument and write nothing), for a caller
  // with no other write pending on the stream. Over TLS the records are
  // made up to 256 KiB of plain text at a time, straight from the buffers
  // (small ones joined into full records), and each such batch leaves in
  // one write of the socket, as every TLS write's does.
  // Completes with the bytes of the buffers written (0 on a failure).
  template <class ConstBufferSequence, class Token>
  auto AsyncWriteAll(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode, size_t)>(
        [](auto handler, Impl* impl, const ConstBufferSequence& b) {
          size_t n = 0;
          auto end = boost::asio::buffer_sequence_end(b);
          for (auto it = boost::asio::buffer_sequence_begin(b); it != end; ++it)
            if (boost::asio::const_buffer(*it).size() > 0) ++n;
          StartWriteAll(*impl, ConstBuffers(b), n <= ConstBuffers::kMax, IoHandler(std::move(handler), Executor(*impl)));
        },
        token, impl_.get(), buffers);
  }

  // ---- connecting (plain streams made without a socket) ----
  // Tries the endpoints in turn; completes with the one connected.
  template <class Token>
  auto AsyncConnect(const boost::asio::ip::tcp::resolver::results_type& endpoints, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode, boost::asio::ip::tcp::endpoint)>(
        [](auto handler, Impl* impl, const boost::asio::ip::tcp::resolver::results_type& eps) {
          StartConnect(*impl, eps, ConnectHandler(std::move(handler), Executor(*impl)));
        },
        token, impl_.get(), endpoints);
  }
  template <class Token>
  auto AsyncConnect(const boost::asio::local::stream_protocol::endpoint& endpoint, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode)>(
        [](auto handler, Impl* impl, const boost::asio::local::stream_protocol::endpoint& ep) {
          StartConnect(*impl, ep, DoneHandler(std::move(handler), Executor(*impl)));
        },
        token, impl_.get(), endpoint);
  }

  // ---- TLS ----
  bool IsTls() const;
  ssl_st* NativeSsl();  // nullptr for a plain stream
  template <class Token>
  auto AsyncHandshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode)>(
        [](auto handler, Impl* impl, boost::asio::ssl::stream_base::handshake_type t) {
          StartHandshake(*impl, t, DoneHandler(std::move(handler), Executor(*impl)));
        },
        token, impl_.get(), type);
  }
  // Sends TLS's close_notify and waits for the peer's; completes at once on
  // a plain stream.
  template <class Token>
  auto AsyncShutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode)>(
        [](auto handler, Impl* impl) { StartShutdown(*impl, DoneHandler(std::move(handler), Executor(*impl))); }, token,
        impl_.get());
  }

  // ---- the socket underneath ----
  void ExpiresAfter(std::chrono::steady_clock::duration d);
  void ExpiresAt(std::chrono::steady_clock::time_point t);
  void ExpiresNever();
  // Cancels what is pending and closes the socket.
  void Close();
  // shutdown(2) of the socket; errors (a socket already closed) are ignored.
  void Shutdown(boost::asio::socket_base::shutdown_type what);
  bool IsOpen() const;
  // Bytes the socket holds that no read has taken yet (0 when it cannot
  // tell); over TLS, ciphertext not yet read.
  size_t Available() const;
  // The peer of a TCP stream; an unspecified endpoint for unix sockets or
  // when the socket is not connected.
  boost::asio::ip::tcp::endpoint TcpRemoteEndpoint() const;
  // Turns Nagle's algorithm off on a connected TCP socket (nothing for unix
  // sockets; errors are ignored). Without it a reply written in several
  // pieces (TLS records, websocket frames) waits for the peer's delayed
  // acknowledgement, up to 40 ms, before its later pieces leave.
  void NoDelay();
  // Moves the stream to another executor's context, for a caller with no
  // operation pending and no expiry set: the socket is taken off its
  // context and registered with the new one, a TLS session with what it
  // has buffered stays as it is (the TLS layer holds no timer or executor of
  // its own between operations). Unix sockets and failures: the error, the
  // stream left closed.
  ErrorCode Rebind(const executor_type& ex);

  // Beast's hooks: the websocket stream closes the socket on a handshake
  // timeout and tears the connection down after the closing handshake.
  friend void beast_close_socket(AnyStream& s) { s.Close(); }
  template <class H>
  friend void async_teardown(boost::beast::role_type role, AnyStream& s, H&& handler) {
    StartTeardown(*s.impl_, role, DoneHandler(std::forward<H>(handler), s.get_executor()));
  }

 private:
  explicit AnyStream(std::unique_ptr<Impl> impl);
  static executor_type Executor(const Impl& impl);
  static void StartRead(Impl& impl, const MutableBuffers& b, IoHandler h);
  static void StartWrite(Impl& impl, const ConstBuffers& b, IoHandler h);
  static void StartWriteAll(Impl& impl, const ConstBuffers& b, bool fits, IoHandler h);
  static void StartConnect(Impl& impl, const boost::asio::ip::tcp::resolver::results_type& eps, ConnectHandler h);
  static void StartConnect(Impl& impl, const boost::asio::local::stream_protocol::endpoint& ep, DoneHandler h);
  static void StartHandshake(Impl& impl, boost::asio::ssl::stream_base::handshake_type t, DoneHandler h);
  static void StartShutdown(Impl& impl, DoneHandler h);
  static void StartTeardown(Impl& impl, boost::beast::role_type role, DoneHandler h);

  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::netstream
