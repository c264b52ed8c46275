// Private to the package: what each stream kind implements.
#pragma once

#include <boost/asio/write.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "lib/netstream/anystream.h"

namespace tavrin::netstream {

struct AnyStream::Impl {
  virtual ~Impl() = default;
  virtual executor_type Executor() const = 0;
  virtual void ReadSome(const MutableBuffers& b, IoHandler h) = 0;
  virtual void WriteSome(const ConstBuffers& b, IoHandler h) = 0;
  // Every byte of b (AnyStream::AsyncWriteAll).
  virtual void WriteAll(const ConstBuffers& b, IoHandler h) = 0;
  virtual void Teardown(boost::beast::role_type role, DoneHandler h) = 0;

  // Plain streams of the protocol; the others complete with
  // operation_not_supported.
  virtual void Connect(const boost::asio::ip::tcp::resolver::results_type& eps, ConnectHandler h);
  virtual void Connect(const boost::asio::local::stream_protocol::endpoint& ep, DoneHandler h);

  virtual bool IsTls() const { return false; }
  virtual ssl_st* NativeSsl() { return nullptr; }
  virtual void Handshake(boost::asio::ssl::stream_base::handshake_type t, DoneHandler h);
  virtual void Shutdown(DoneHandler h);

  virtual void ExpiresAfter(std::chrono::steady_clock::duration d) = 0;
  virtual void ExpiresAt(std::chrono::steady_clock::time_point t) = 0;
  virtual void ExpiresNever() = 0;
  virtual void Close() = 0;
  virtual void ShutdownSocket(boost::asio::socket_base::shutdown_type what) = 0;
  virtual bool IsOpen() const = 0;
  virtual size_t Available() const = 0;
  virtual boost::asio::ip::tcp::endpoint TcpRemoteEndpoint() const = 0;
  virtual void NoDelay() = 0;
  // AnyStream::Rebind: a plain stream hands back a stream of its kind over
  // the same socket on `ex` in `moved`; TLS moves the stream underneath.
  virtual ErrorCode Rebind(const executor_type& ex, std::unique_ptr<Impl>& moved) = 0;

  // Completes h with ec through the stream's executor, never inline.
  template <class Handler, class... Args>
  void Complete(Handler h, Args... args);
};

// The operations every kind forwards to its stream S as they are.
template <class S>
class StreamImpl : public AnyStream::Impl {
 public:
  template <class... A>
  explicit StreamImpl(A&&... a) : s_(std::forward<A>(a)...) {}
  void ReadSome(const MutableBuffers& b, IoHandler h) override { s_.async_read_some(b, std::move(h)); }
  void WriteSome(const ConstBuffers& b, IoHandler h) override { s_.async_write_some(b, std::move(h)); }
  void WriteAll(const ConstBuffers& b, IoHandler h) override { boost::asio::async_write(s_, b, std::move(h)); }
  void Teardown(boost::beast::role_type role, DoneHandler h) override {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s_, std::move(h));
  }

 protected:
  S s_;
};

}  // namespace tavrin::netstream
