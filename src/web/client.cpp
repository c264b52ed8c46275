#include "web/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/url/parse.hpp>

#include "lib/util/gofmt.h"
#include "lib/vxsync/io.h"
#include "web/detail/asio.h"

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

struct ClientConn::Impl {
  virtual ~Impl() = default;
  virtual util::Result<ClientResponse> Do(const ClientRequest& r, std::string_view raw) = 0;
  virtual bool IsOpen() const = 0;
  ConnInfo info;
  std::string host_header;
  ClientOptions opts;
};

namespace {

template <class Stream>
class ConnImpl final : public ClientConn::Impl {
 public:
  template <class... A>
  explicit ConnImpl(A&&... a) : stream_(std::forward<A>(a)...) {}
  Stream& S() { return stream_; }
  asio::any_io_executor Executor() { return stream_.get_executor(); }
  bool IsOpen() const override { return open_; }

  asio::awaitable<util::Result<ClientResponse>> DoAsync(const ClientRequest& r, std::string_view raw) {
    if (!open_) co_return util::Fail("client: connection closed");
    auto& low = beast::get_lowest_layer(stream_);
    low.expires_after(opts.timeout);
    beast::error_code ec;
    if (!raw.empty()) {
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_, asio::buffer(raw), kTuple);
    } else {
      http::request<http::string_body> req;
      req.method_string(r.method);
      req.target(r.target);
      req.version(11);
      bool has_host = r.headers.Has("Host");
      for (const auto& [k, v] : r.headers.Fields()) req.insert(k, v);
      if (!has_host) req.set(http::field::host, host_header);
      req.body() = r.body;
      if (r.chunked) {
        req.chunked(true);
      } else if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
        req.prepare_payload();
      }
      std::tie(ec, std::ignore) = co_await http::async_write(stream_, req, kTuple);
    }
    if (ec) {
      open_ = false;
      co_return util::Fail("client: writing request: " + ec.message());
    }
    http::response_parser<http::string_body> p;
    p.body_limit(opts.max_body);
    p.header_limit(1 << 20);
    if (r.method == "HEAD") p.skip(true);
    std::tie(ec, std::ignore) = co_await http::async_read(stream_, buf_, p, kTuple);
    low.expires_never();
    if (ec) {
      open_ = false;
      co_return util::Fail("client: reading reply: " + ec.message());
    }
    auto& res = p.get();
    ClientResponse out;
    out.status = res.result_int();
    for (const auto& f : res) out.headers.Add(f.name_string(), f.value());
    out.body = std::move(res.body());
    if (!res.keep_alive()) open_ = false;
    co_return out;
  }

  util::Result<ClientResponse> Do(const ClientRequest& r, std::string_view raw) override {
    return detail::BlockOn<util::Result<ClientResponse>>(Executor(), [&] { return DoAsync(r, raw); });
  }

 private:
  Stream stream_;
  beast::flat_buffer buf_;
  bool open_ = true;
};

template <class Low>
asio::awaitable<util::Status> Connect(Low& low, const Origin& o, const ClientOptions& opts) {
  low.expires_after(opts.timeout);
  asio::ip::tcp::resolver r(low.get_executor());
  auto [ec, results] = co_await r.async_resolve(o.host, o.port, kTuple);
  if (ec) co_return util::Fail(util::Sprintf("client: resolving %v: %v", o.host, ec.message()));
  auto [ec2, ep] = co_await low.async_connect(results, kTuple);
  low.expires_never();
  if (ec2) co_return util::Fail(util::Sprintf("client: dial %v:%v: %v", o.host, o.port, ec2.message()));
  co_return util::Ok();
}

}  // namespace

util::Result<std::unique_ptr<ClientConn>> ClientConn::Dial(vxsync::IoPool& io, std::string_view origin,
                                                           const ClientOptions& opts) {
  auto o = ParseOrigin(origin);
  if (!o) return std::unexpected(o.error());
  auto strand = asio::make_strand(io.Context());
  std::shared_ptr<Impl> out;
  if (!opts.unix_socket.empty()) {
    if (o->tls) return util::Fail("client: TLS over a unix socket is not offered");
    auto impl = std::make_shared<ConnImpl<detail::UnixStream>>(strand);
    auto st = detail::BlockOn<util::Status>(impl->Executor(), [&]() -> asio::awaitable<util::Status> {
      auto& low = impl->S();
      low.expires_after(opts.timeout);
      auto [ec] = co_await low.async_connect(asio::local::stream_protocol::endpoint(opts.unix_socket), kTuple);
      low.expires_never();
      if (ec) co_return util::Fail(util::Sprintf("client: dial unix %v: %v", opts.unix_socket, ec.message()));
      co_return util::Ok();
    });
    if (!st) return std::unexpected(st.error());
    impl->info.transport = "unix";
    impl->info.remote_addr = opts.unix_socket;
    out = impl;
  } else if (o->tls) {
    std::shared_ptr<TLSContext> tls = opts.tls;
    if (!tls) {
      auto def = NewClientTLS({});
      if (!def) return std::unexpected(def.error());
      tls = *def;
    }
    if (tls->server) return util::Fail("client: a server TLS context cannot dial");
    auto impl = std::make_shared<ConnImpl<detail::TlsTcpStream>>(detail::TcpStream(strand), tls->ctx);
    std::string name = tls->server_name.empty() ? o->host : tls->server_name;
    auto st = detail::BlockOn<util::Status>(impl->Executor(), [&]() -> asio::awaitable<util::Status> {
      auto& low = beast::get_lowest_layer(impl->S());
      if (auto st = co_await Connect(low, *o, opts); !st) co_return st;
      SSL* ssl = impl->S().native_handle();
      beast::error_code ec;
      asio::ip::make_address(name, ec);
      if (ec) {
        SSL_set_tlsext_host_name(ssl, name.c_str());
        SSL_set1_host(ssl, name.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
      }
      low.expires_after(opts.timeout);
      auto [hec] = co_await impl->S().async_handshake(asio::ssl::stream_base::client, kTuple);
      low.expires_never();
      if (hec) co_return util::Fail("client: TLS handshake: " + hec.message());
      detail::FillTLSInfo(ssl, impl->info);
      co_return util::Ok();
    });
    if (!st) return std::unexpected(st.error());
    impl->info.transport = "tcp";
    out = impl;
  } else {
    auto impl = std::make_shared<ConnImpl<detail::TcpStream>>(strand);
    auto st = detail::BlockOn<util::Status>(
        impl->Executor(), [&]() -> asio::awaitable<util::Status> { co_return co_await Connect(impl->S(), *o, opts); });
    if (!st) return std::unexpected(st.error());
    impl->info.transport = "tcp";
    out = impl;
  }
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
