// TLS over a plain AnyStream: one instantiation of Beast's ssl_stream serves
// TCP and unix-domain sockets alike; expiries and closing act on the plain
// stream underneath.
#include <boost/beast/ssl/ssl_stream.hpp>

#include "lib/netstream/anystream.h"
#include "lib/netstream/impl.h"

namespace tavrin::netstream {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

class TlsImpl final : public StreamImpl<beast::ssl_stream<AnyStream>> {
 public:
  TlsImpl(AnyStream plain, asio::ssl::context& ctx) : StreamImpl(std::move(plain), ctx) {}

  AnyStream::executor_type Executor() const override { return Low().get_executor(); }
  void Connect(const asio::ip::tcp::resolver::results_type& eps, ConnectHandler h) override {
    Low().AsyncConnect(eps, std::move(h));
  }
  void Connect(const asio::local::stream_protocol::endpoint& ep, DoneHandler h) override {
    Low().AsyncConnect(ep, std::move(h));
  }

  bool IsTls() const override { return true; }
  ssl_st* NativeSsl() override { return s_.native_handle(); }
  void Handshake(asio::ssl::stream_base::handshake_type t, DoneHandler h) override {
    s_.async_handshake(t, std::move(h));
  }
  void Shutdown(DoneHandler h) override { s_.async_shutdown(std::move(h)); }

  void ExpiresAfter(std::chrono::steady_clock::duration d) override { Low().ExpiresAfter(d); }
  void ExpiresAt(std::chrono::steady_clock::time_point t) override { Low().ExpiresAt(t); }
  void ExpiresNever() override { Low().ExpiresNever(); }
  void Close() override { Low().Close(); }
  void ShutdownSocket(asio::socket_base::shutdown_type what) override { Low().Shutdown(what); }
  bool IsOpen() const override { return Low().IsOpen(); }
  asio::ip::tcp::endpoint TcpRemoteEndpoint() const override { return Low().TcpRemoteEndpoint(); }
  void NoDelay() override { Low().NoDelay(); }
  void Cork(bool on) override { Low().Cork(on); }

 private:
  AnyStream& Low() { return s_.next_layer(); }
  const AnyStream& Low() const { return const_cast<beast::ssl_stream<AnyStream>&>(s_).next_layer(); }
};

}  // namespace

AnyStream AnyStream::Tls(AnyStream plain, asio::ssl::context& ctx) {
  return AnyStream(std::make_unique<TlsImpl>(std::move(plain), ctx));
}

}  // namespace tavrin::netstream
