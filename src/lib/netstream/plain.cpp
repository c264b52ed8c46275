// The plain stream kinds: Beast's basic_stream (a socket with expiries) over
// TCP and over unix-domain sockets.
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "lib/netstream/anystream.h"
#include "lib/netstream/impl.h"

namespace tavrin::netstream {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

template <class Protocol>
class PlainImpl final : public StreamImpl<beast::basic_stream<Protocol, asio::any_io_executor>> {
 public:
  using Stream = beast::basic_stream<Protocol, asio::any_io_executor>;
  explicit PlainImpl(typename Protocol::socket s) : StreamImpl<Stream>(std::move(s)) {}
  explicit PlainImpl(const asio::any_io_executor& ex) : StreamImpl<Stream>(ex) {}

  AnyStream::executor_type Executor() const override { return const_cast<Stream&>(s_).get_executor(); }

  // With no expiry set, reads and writes go to the socket itself: Beast's
  // layer would only check for a timer that is not there, at the cost of
  // its own operation (an allocation, a handler layer and its bookkeeping)
  // around every one. A server keeps its own deadlines and never sets one
  // while serving requests.
  void ReadSome(const MutableBuffers& b, IoHandler h) override {
    if (expiring_)
      s_.async_read_some(b, std::move(h));
    else
      s_.socket().async_read_some(b, std::move(h));
  }
  void WriteSome(const ConstBuffers& b, IoHandler h) override {
    if (expiring_)
      s_.async_write_some(b, std::move(h));
    else
      s_.socket().async_write_some(b, std::move(h));
  }
  void WriteAll(const ConstBuffers& b, IoHandler h) override {
    if (expiring_)
      asio::async_write(s_, b, std::move(h));
    else
      asio::async_write(s_.socket(), b, std::move(h));
  }

  void Connect(const asio::ip::tcp::resolver::results_type& eps, ConnectHandler h) override {
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>)
      s_.async_connect(eps, std::move(h));
    else
      AnyStream::Impl::Connect(eps, std::move(h));
  }
  void Connect(const asio::local::stream_protocol::endpoint& ep, DoneHandler h) override {
    if constexpr (std::is_same_v<Protocol, asio::local::stream_protocol>)
      s_.async_connect(ep, std::move(h));
    else
      AnyStream::Impl::Connect(ep, std::move(h));
  }

  void ExpiresAfter(std::chrono::steady_clock::duration d) override {
    expiring_ = true;
    s_.expires_after(d);
  }
  void ExpiresAt(std::chrono::steady_clock::time_point t) override {
    expiring_ = true;
    s_.expires_at(t);
  }
  void ExpiresNever() override {
    expiring_ = false;
    s_.expires_never();
  }
  void Close() override { s_.close(); }
  void ShutdownSocket(asio::socket_base::shutdown_type what) override {
    ErrorCode ignore;
    s_.socket().shutdown(what, ignore);
  }
  bool IsOpen() const override { return s_.socket().is_open(); }
  size_t Available() const override {
    ErrorCode ignore;
    return s_.socket().available(ignore);
  }
  asio::ip::tcp::endpoint TcpRemoteEndpoint() const override {
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      ErrorCode ignore;
      return s_.socket().remote_endpoint(ignore);
    } else {
      return {};
    }
  }
  void NoDelay() override {
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      ErrorCode ignore;
      s_.socket().set_option(asio::ip::tcp::no_delay(true), ignore);
    }
  }
  ErrorCode Rebind(const AnyStream::executor_type& ex, std::unique_ptr<AnyStream::Impl>& moved) override {
    ErrorCode ec;
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      auto& sock = s_.socket();
      const auto proto = sock.local_endpoint(ec).protocol();
      if (ec) return ec;
      const auto fd = sock.release(ec);
      if (ec) return ec;
      typename Protocol::socket out(ex);
      out.assign(proto, fd, ec);
      if (ec) {
        ::close(fd);
        return ec;
      }
      moved = std::make_unique<PlainImpl>(std::move(out));
    } else {
      ec = asio::error::operation_not_supported;
    }
    return ec;
  }

 private:
  using StreamImpl<Stream>::s_;
  // An expiry was set and not cleared since: operations then go through
  // Beast's layer, which fails them when it passes.
  bool expiring_ = false;
};

}  // namespace

AnyStream AnyStream::Tcp(asio::ip::tcp::socket socket) {
  return AnyStream(std::make_unique<PlainImpl<asio::ip::tcp>>(std::move(socket)));
}
AnyStream AnyStream::Tcp(const executor_type& ex) { return AnyStream(std::make_unique<PlainImpl<asio::ip::tcp>>(ex)); }
AnyStream AnyStream::Unix(asio::local::stream_protocol::socket socket) {
  return AnyStream(std::make_unique<PlainImpl<asio::local::stream_protocol>>(std::move(socket)));
}
AnyStream AnyStream::Unix(const executor_type& ex) {
  return AnyStream(std::make_unique<PlainImpl<asio::local::stream_protocol>>(ex));
}

}  // namespace tavrin::netstream
