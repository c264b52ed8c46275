/*
 * Serves HTTP or TLS on one background thread that runs an io_context, with one coroutine
 * accepting and one more per connection. A connection passes from Accept to Serve, which does the
 * TLS handshake if there is one, and then to Session, which reads, records and answers requests
 * until the connection ends. The test's threads share the request list and the handler with that
 * thread under one mutex. Stop ends the thread before it destroys the acceptor and the context;
 * the recorded requests stay readable afterwards.
 */
#include "testing/httpserver.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "lib/netstream/anystream.h"

namespace tavrin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// 64 << 20 is 67,108,864 bytes (64 MiB); a larger body makes the read fail, and the connection
// ends without a reply.
constexpr uint64_t kMaxRequestBody = uint64_t{64} << 20;
using tcp = asio::ip::tcp;

// The lengths are compared first because strncasecmp looks at no more than k.size() characters:
// without that, "Host" would match "Hostname". A missing header and an empty one both give "".
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return "";
}

struct HttpServer::Impl {
  std::optional<asio::ssl::context> ssl;  // outlives the connections in io_context
  // Destroyed by Stop: with the context go the connections' coroutines, so
  // their sockets close and a client held by a delay sees the end at once
  // instead of waiting for its own time-out.
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>(1);
  // Holds a reference to *ioc, so it is declared after it and must be destroyed before it.
  std::unique_ptr<tcp::acceptor> acceptor = std::make_unique<tcp::acceptor>(*ioc);
  std::thread thread;
  // Guards requests, handler and stopped. The port and ssl are set before the thread starts and
  // not changed later, so they are read without it.
  mutable std::mutex mu;
  std::vector<HttpRequest> requests;
  Handler handler;
  bool stopped = false;
  int port = 0;

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // A cancelled or closed acceptor ends the loop; other errors concern a single connection
        // attempt, and accepting goes on.
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      // Replies go out at once: with Nagle's algorithm a reply written in
      // several pieces waits for the client's delayed acknowledgement.
      beast::error_code nec;
      sock.set_option(tcp::no_delay(true), nec);
      // Each connection gets its own coroutine, so one waiting in a delay does not hold up the
      // next accept.
      asio::co_spawn(*ioc, Serve(std::move(sock)), asio::detached);
    }
  }

  // Plain and TLS connections share one stream type, so the HTTP code below
  // is compiled once.
  asio::awaitable<void> Serve(tcp::socket sock) {
    // With an error code, a client that has already gone leaves the peer text empty instead of
    // throwing.
    beast::error_code pec;
    auto remote = sock.remote_endpoint(pec);
    std::string peer = pec ? "" : remote.address().to_string() + ":" + std::to_string(remote.port());
    auto stream = netstream::AnyStream::Tcp(std::move(sock));
    if (!ssl) {
      co_await Session(stream, "", peer);
      stream.Shutdown(tcp::socket::shutdown_send);
      co_return;
    }
    stream = netstream::AnyStream::Tls(std::move(stream), *ssl);
    auto [ec] = co_await stream.AsyncHandshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string cn;
    // SSL_get1_peer_certificate hands over a reference that must be freed here. Without a client
    // certificate it returns null and cn stays empty.
    if (X509* cert = SSL_get1_peer_certificate(stream.NativeSsl())) {
      char buf[256] = {};
      if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf) > 0) cn = buf;
      X509_free(cert);
    }
    co_await Session(stream, cn, peer);
    co_await stream.AsyncShutdown(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> Session(netstream::AnyStream& stream, std::string cn, std::string peer) {
    // Lives across the loop because a read may take in bytes of the next request, which the
    // following round must still find.
    beast::flat_buffer buffer;
    for (;;) {
      // Peers of upload tests take whole parts of several MiB; Beast's
      // default request limit is 1 MiB.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBody);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      http::request<http::string_body> req = parser.release();
      HttpRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req.body();
      r.client_cert_cn = cn;
      r.peer = peer;
      // The handler is copied under the lock and called outside it, so it may itself call
      // requests() or SetHandler without deadlock. The request is recorded before the reply is
      // sent, so a client holding its answer finds the request in requests().
      Handler h;
      {
        std::lock_guard lock(mu);
        requests.push_back(r);
        h = handler;
      }
      HttpResponse resp;
      if (h) {
        try {
          // Runs on the server's only thread: a handler that blocks stalls every connection,
          // whereas HttpResponse::delay suspends just this one.
          resp = h(r);
        } catch (const std::exception& e) {
          resp = HttpResponse{.status = 500, .body = std::string("handler failed: ") + e.what()};
        }
      }
      if (resp.delay) {
        asio::steady_timer timer(*ioc, *resp.delay);
        auto [tec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (tec) co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(resp.status), req.version()};
      // insert keeps repeated names, so a handler can send two Set-Cookie headers; set would keep
      // the last alone.
      for (const auto& [k, v] : resp.headers) res.insert(k, v);
      res.body() = std::move(resp.body);
      res.keep_alive(req.keep_alive());
      // Derives the Content-Length from the body, so it has to come after the body is moved in.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !res.keep_alive()) co_return;
    }
  }
};

HttpServer::HttpServer(Handler handler, std::optional<HttpServerTls> tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    auto& ctx = impl_->ssl.emplace(asio::ssl::context::tls_server);
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    ctx.use_certificate_chain_file(tls->cert_file.string());
    ctx.use_private_key_file(tls->key_file.string(), asio::ssl::context::pem);
    // Client certificates are asked for only when a CA is given; a client without one then fails
    // the handshake and never reaches Session.
    if (!tls->client_ca_file.empty()) {
      ctx.load_verify_file(tls->client_ca_file.string());
      ctx.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
  }
  // Port 0 lets the system choose; the real number is known only after bind and is read back
  // below.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor->open(ep.protocol());
  impl_->acceptor->set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor->bind(ep);
  impl_->acceptor->listen();
  impl_->port = impl_->acceptor->local_endpoint().port();
  asio::co_spawn(*impl_->ioc, impl_->Accept(), asio::detached);
  // Started last, when the acceptor listens and Accept is queued: run() would return at once if it
  // had no work.
  impl_->thread = std::thread([this] { impl_->ioc->run(); });
}

HttpServer::~HttpServer() { Stop(); }

// A second call returns early, so the destructor may follow an explicit Stop. It must not be
// called from a handler, since that runs on the thread joined here.
void HttpServer::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->ioc->stop();
  // Once the thread has ended no coroutine can be running, so the acceptor and the context can be
  // destroyed from this thread.
  if (impl_->thread.joinable()) impl_->thread.join();
  beast::error_code ec;
  impl_->acceptor->close(ec);
  impl_->acceptor.reset();
  impl_->ioc.reset();
}

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::address() const { return "127.0.0.1:" + std::to_string(port()); }

std::string HttpServer::url() const { return (impl_->ssl ? "https://" : "http://") + address(); }

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Applies from the next request read; one that has already copied the old handler finishes with
// it.
void HttpServer::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

}  // namespace tavrin::testing
