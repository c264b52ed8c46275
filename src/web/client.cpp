#include "web/client.h"

// The HTTP client's connections: dialling (TCP, TLS, unix sockets) and the
// order of a request's steps; the request's writing and the reply's reading
// are compiled apart (client_request.cpp, client_reply.cpp).
#include <boost/asio/as_tuple.hpp>
#include <boost/url/parse.hpp>

#include "lib/util/gofmt.h"
#include "lib/vxsync/io.h"
#include "web/detail/client.h"

namespace tavrin::web {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Origin {
  bool tls = false;
  std::string host, port, host_header;
};

util::Result<Origin> ParseOrigin(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return util::Fail(util::Sprintf("bad URL %q: %v", url, u.error().message()));
  Origin o;
  std::string scheme(u->scheme());
  if (scheme == "https")
    o.tls = true;
  else if (scheme != "http")
    return util::Fail(util::Sprintf("bad URL scheme %q", scheme));
  o.host = std::string(u->host_address());
  o.port = u->has_port() ? std::string(u->port()) : (o.tls ? "443" : "80");
  o.host_header = std::string(u->encoded_host_and_port());
  return o;
}

}  // namespace

asio::awaitable<util::Result<ClientResponse>> ClientConn::Impl::DoAsync(const ClientRequest& r, std::string_view raw) {
  if (!open_) co_return util::Fail("client: connection closed");
  stream_.ExpiresAfter(opts.timeout);
  if (auto ec = co_await WriteRequest(r, raw)) {
    open_ = false;
    co_return util::Fail("client: writing request: " + ec.message());
  }
  co_return co_await ReadReply(r);
}

util::Result<ClientResponse> ClientConn::Impl::Do(const ClientRequest& r, std::string_view raw) {
  return detail::BlockOn<util::Result<ClientResponse>>(Executor(), [&] { return DoAsync(r, raw); });
}

namespace {

asio::awaitable<util::Status> Connect(detail::AnyStream& s, const Origin& o, const ClientOptions& opts) {
  s.ExpiresAfter(opts.timeout);
  auto st = co_await detail::DialTcp(s, o.host, o.port, "client");
  s.ExpiresNever();
  co_return st;
}

}  // namespace

util::Result<std::unique_ptr<ClientConn>> ClientConn::Dial(vxsync::IoPool& io, std::string_view origin,
                                                           const ClientOptions& opts) {
  auto o = ParseOrigin(origin);
  if (!o) return std::unexpected(o.error());
  asio::any_io_executor strand = asio::make_strand(io.Context());
  std::shared_ptr<TLSContext> tls;
  if (!opts.unix_socket.empty()) {
    if (o->tls) return util::Fail("client: TLS over a unix socket is not offered");
  } else if (o->tls) {
    auto ctx = detail::DialingTLS(opts.tls, "client");
    if (!ctx) return std::unexpected(ctx.error());
    tls = *ctx;
  }
  ConnInfo info;
  std::optional<detail::AnyStream> connected;
  auto st = detail::BlockOn<util::Status>(strand, [&]() -> asio::awaitable<util::Status> {
    if (!opts.unix_socket.empty()) {
      auto s = detail::AnyStream::Unix(strand);
      s.ExpiresAfter(opts.timeout);
      auto [ec] = co_await s.AsyncConnect(asio::local::stream_protocol::endpoint(opts.unix_socket), kTuple);
      s.ExpiresNever();
      if (ec) co_return util::Fail(util::Sprintf("client: dial unix %v: %v", opts.unix_socket, ec.message()));
      info.transport = "unix";
      info.remote_addr = opts.unix_socket;
      connected.emplace(std::move(s));
      co_return util::Ok();
    }
    auto s = detail::AnyStream::Tcp(strand);
    if (auto st = co_await Connect(s, *o, opts); !st) co_return st;
    if (tls) {
      s = detail::AnyStream::Tls(std::move(s), tls->ctx);
      detail::SetPeerName(s.NativeSsl(), tls->server_name.empty() ? o->host : tls->server_name);
      s.ExpiresAfter(opts.timeout);
      auto [hec] = co_await s.AsyncHandshake(asio::ssl::stream_base::client, kTuple);
      s.ExpiresNever();
      if (hec) co_return util::Fail("client: TLS handshake: " + hec.message());
      detail::FillTLSInfo(s.NativeSsl(), info);
    }
    info.transport = "tcp";
    connected.emplace(std::move(s));
    co_return util::Ok();
  });
  if (!st) return std::unexpected(st.error());
  auto out = std::make_shared<Impl>(std::move(*connected));
  out->info = std::move(info);
  out->host_header = o->host_header;
  out->opts = opts;
  return std::unique_ptr<ClientConn>(new ClientConn(std::move(out)));
}

ClientConn::~ClientConn() = default;

util::Result<ClientResponse> ClientConn::Do(const ClientRequest& r) { return impl_->Do(r, {}); }
util::Result<ClientResponse> ClientConn::DoRaw(std::string_view bytes) {
  ClientRequest r;
  return impl_->Do(r, bytes.empty() ? std::string_view("\r\n") : bytes);
}
bool ClientConn::Open() const { return impl_->IsOpen(); }
const ConnInfo& ClientConn::Connection() const { return impl_->info; }

util::Result<ClientResponse> Fetch(vxsync::IoPool& io, std::string_view method, std::string_view url,
                                   const ClientOptions& o, std::string body, webctx::Headers headers) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return util::Fail(util::Sprintf("bad URL %q: %v", url, u.error().message()));
  std::string origin = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
  auto conn = ClientConn::Dial(io, origin, o);
  if (!conn) return std::unexpected(conn.error());
  ClientRequest r;
  r.method = std::string(method);
  r.target = std::string(u->encoded_path());
  if (r.target.empty()) r.target = "/";
  if (u->has_query()) r.target += "?" + std::string(u->encoded_query());
  r.headers = std::move(headers);
  r.body = std::move(body);
  return (*conn)->Do(r);
}

}  // namespace tavrin::web
