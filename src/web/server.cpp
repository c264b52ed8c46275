// The HTTP/1.1 server: its listeners (TCP and unix sockets, with or without
// TLS), the accept loops that start a Session per connection, and shutdown.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/logctl/logger.h"
#include "lib/logctl/ratelimited.h"
#include "lib/util/gofmt.h"
#include "lib/util/logsafe.h"
#include "lib/util/text.h"
#include "lib/vxsync/io.h"
#include "web/detail/handshakes.h"
#include "web/detail/session.h"

namespace tavrin::web {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

void Server::Impl::StopListeners() {
  std::vector<std::shared_ptr<Listener::Impl>> ls;
  {
    std::lock_guard lk(mu);
    ls = listeners;
  }
  for (auto& l : ls)
    if (!l->stopped.exchange(true)) l->stop();
}

void Server::Impl::Serve(webctx::Context& c) {
  try {
    auto st = handler(c);
    if (!st) {
      logctl::Errorf("web: %v %v: %v", c.Method(), util::LogSafeTarget(c.RequestURI()), st.error());
      if (!c.Committed()) (void)c.String(500, "Internal Server Error");
    }
  } catch (const std::exception& e) {
    logctl::Errorf("web: %v %v: handler failed: %v", c.Method(), util::LogSafeTarget(c.RequestURI()), e.what());
    if (!c.Committed()) (void)c.String(500, "Internal Server Error");
  } catch (...) {
    logctl::Errorf("web: %v %v: handler failed", c.Method(), util::LogSafeTarget(c.RequestURI()));
    if (!c.Committed()) (void)c.String(500, "Internal Server Error");
  }
}

// ---- listeners ----

namespace {

template <class Proto>
using Acceptor = asio::basic_socket_acceptor<Proto, asio::any_io_executor>;

// The connections refused before their handshake (too many of their
// address waiting, or waiting too long): anyone can make them, as often as
// they like.
logctl::RateLimitedLog& HandshakeRefusals() {
  static logctl::RateLimitedLog log;
  return log;
}

// A connection's place among its listener's handshakes in progress, given
// back when its handshake has ended.
class HandshakePlace {
 public:
  HandshakePlace(std::shared_ptr<detail::HandshakeGate> gate, std::string peer)
      : gate_(std::move(gate)), peer_(std::move(peer)) {}
  HandshakePlace(const HandshakePlace&) = delete;
  HandshakePlace& operator=(const HandshakePlace&) = delete;
  ~HandshakePlace() { gate_->Leave(peer_, std::chrono::steady_clock::now(), slow_); }
  // The handshake waits for its client: its listener place goes (see
  // HandshakeGate::Slow). Whether it went.
  bool Slow() {
    if (!slow_) slow_ = gate_->Slow(peer_, std::chrono::steady_clock::now());
    return slow_;
  }

 private:
  std::shared_ptr<detail::HandshakeGate> gate_;
  std::string peer_;
  bool slow_ = false;
};

// The executor a connection's socket, timers and coroutine run on: a strand
// of a context that several threads run; a context run by its one thread
// already runs one handler at a time, so there the context's own executor
// serves, without the strand's queue and its extra pass through the
// scheduler at every completion.
asio::any_io_executor ConnectionExecutor(vxsync::IoPool& io, size_t slot) {
  auto& ctx = io.Context(slot);
  if (io.Contexts() > 1) return ctx.get_executor();
  return asio::make_strand(ctx);
}

// A TLS connection of a TCP listener before its session: its turn among the
// listener's handshakes (when the listener bounds them) and its handshake,
// on the executor it was accepted on (of the server's handshake pool when
// it has one); then its session, on the I/O context `slot`, the stream
// moved there first when the handshake ran elsewhere. Counted among the
// server's connections meanwhile, so that a drain or close ends it.
class Handshaking final : public SessionBase, public std::enable_shared_from_this<Handshaking> {
 public:
  Handshaking(std::shared_ptr<Server::Impl> srv, detail::AnyStream stream, std::shared_ptr<ConnInfo> info,
              size_t io_slot)
      : srv_(std::move(srv)),
        stream_(std::move(stream)),
        info_(std::move(info)),
        ex_(stream_.get_executor()),
        slow_check_(ex_) {
    slot = io_slot;
  }
  // Before Run, when the listener bounds its handshakes.
  void Gate(std::shared_ptr<detail::HandshakeGate> gate, std::shared_ptr<detail::HandshakeGate::Ticket> ticket) {
    gate_ = std::move(gate);
    ticket_ = std::move(ticket);
  }
  void CloseNow() override {
    asio::post(ex_, [self = shared_from_this()] {
      if (self->handed_over_) return;
      self->stream_.Close();
      if (self->ticket_) self->ticket_->timer.cancel();
    });
  }
  void Drain() override { CloseNow(); }
  asio::any_io_executor ExecutorOf() const { return ex_; }

  asio::awaitable<void> Run() {
    auto self = shared_from_this();
    struct Unregister {
      std::shared_ptr<Handshaking> h;
      ~Unregister() { h->srv_->Remove(h); }
    } unregister{self};
    const auto& o = srv_->opts;
    const auto limit =
        o.read_header_timeout.count() > 0 ? o.read_header_timeout : std::chrono::milliseconds(30000);
    if (ticket_) {
      if (!co_await TakeTurn(limit)) {
        stream_.Close();
        co_return;
      }
      place_ = std::make_unique<HandshakePlace>(gate_, ticket_->peer);
      WatchForSlowClient();
    }
    stream_.ExpiresAfter(limit);
    auto [ec] = co_await stream_.AsyncHandshake(asio::ssl::stream_base::server, kTuple);
    slow_check_.cancel();
    place_.reset();
    if (ec) {
      logctl::Debugf("web: TLS handshake with %v failed: %v", info_->remote_addr, ec.message());
      stream_.Close();
      co_return;
    }
    stream_.ExpiresNever();
    if (srv_->draining) {
      stream_.Close();
      co_return;
    }
    auto io_ex = ConnectionExecutor(srv_->io, slot);
    if (srv_->opts.handshake_io) {
      if (auto rec = stream_.Rebind(io_ex)) {
        logctl::Warnf("web: a TLS connection from %v could not move to its I/O thread: %v", info_->remote_addr,
                      rec.message());
        stream_.Close();
        co_return;
      }
    }
    handed_over_ = true;
    auto s = std::make_shared<detail::Session>(srv_, std::move(stream_), std::move(info_));
    s->slot = slot;
    s->handshake_done = true;
    srv_->Add(s);
    asio::co_spawn(s->Executor(), s->Run(), asio::detached);
  }

 private:
  // After handshake_slow_after with its place, the handshake waits for its
  // client, unless the check itself ran late (by half of that or more):
  // then the thread is behind, and the handshake may be waiting for it (so
  // the thread's backlog stays within about that much: beyond it, the
  // places stay taken until the handshakes end). Checked again until the
  // place goes or the handshake ends.
  void WatchForSlowClient() {
    const auto after = srv_->opts.handshake_slow_after;
    if (after.count() <= 0) return;
    const auto due = std::chrono::steady_clock::now() + after;
    slow_check_.expires_at(due);
    slow_check_.async_wait([self = shared_from_this(), due, after](const beast::error_code& ec) {
      if (ec || !self->place_) return;
      if (std::chrono::steady_clock::now() - due < after / 2 && self->place_->Slow()) return;
      self->WatchForSlowClient();
    });
  }

  // Whether the connection's turn came (at once, or while it waited at
  // most `limit`, doing nothing).
  asio::awaitable<bool> TakeTurn(std::chrono::milliseconds limit) {
    using Turn = detail::HandshakeGate::Turn;
    const auto turn = gate_->Check(ticket_);
    if (turn == Turn::Now) co_return true;
    if (turn == Turn::Wait) {
      ticket_->timer.expires_after(limit);
      co_await ticket_->timer.async_wait(kTuple);
    }
    // Its turn may have come after all (while the timer ended); if not, it
    // leaves the queue.
    if (gate_->Settle(ticket_)) co_return true;
    if (!srv_->draining)
      HandshakeRefusals().Warnf("wait", "web: a TLS connection from %v got no turn for its handshake: closed",
                                info_->remote_addr);
    co_return false;
  }

  std::shared_ptr<Server::Impl> srv_;
  detail::AnyStream stream_;
  std::shared_ptr<ConnInfo> info_;
  asio::any_io_executor ex_;
  std::shared_ptr<detail::HandshakeGate> gate_;
  std::shared_ptr<detail::HandshakeGate::Ticket> ticket_;
  // On ex_: the place while the handshake runs, and the check of its pace.
  std::unique_ptr<HandshakePlace> place_;
  asio::steady_timer slow_check_;
  bool handed_over_ = false;  // on ex_
};

// The connection's coroutine runs on the strand its socket was accepted on,
// of the context `slot`.
void StartSession(const std::shared_ptr<Server::Impl>& srv, size_t slot, detail::AnyStream plain,
                  const std::shared_ptr<TLSContext>& tls, std::shared_ptr<ConnInfo> info) {
  auto stream = tls ? detail::AnyStream::Tls(std::move(plain), tls->ctx) : std::move(plain);
  auto s = std::make_shared<detail::Session>(srv, std::move(stream), std::move(info));
  s->slot = slot;
  srv->Add(s);
  asio::co_spawn(s->Executor(), s->Run(), asio::detached);
}

// The bound on a TLS listener's handshakes, when the options set one.
std::shared_ptr<detail::HandshakeGate> NewGate(const Server::Impl& srv, const std::shared_ptr<TLSContext>& tls) {
  const auto& o = srv.opts;
  if (!tls || (o.max_handshakes == 0 && o.max_peer_handshakes == 0)) return nullptr;
  return std::make_shared<detail::HandshakeGate>(detail::HandshakeGate::Limits{
      .max_total = o.max_handshakes,
      .max_peer = o.max_peer_handshakes,
      .max_peer_waiting = o.max_peer_waiting,
      .max_waiting = o.max_handshakes_waiting,
      .max_slow = o.max_slow_handshakes,
  });
}

// Gives an accepted socket to the context with the fewest of the server's
// connections, chosen now that the connection is there (with one context per
// I/O thread, the connection then stays on that thread). The socket is
// re-registered there, with a strand of that context as its executor; or,
// given `first`, on a context of that pool, where it begins (its TLS
// handshake) before it moves to its slot.
template <class Socket>
Socket MoveToLeastLoaded(Server::Impl& srv, Socket accepted, size_t& slot, beast::error_code& ec,
                         vxsync::IoPool* first = nullptr) {
  slot = srv.PickSlot();
  Socket out(first ? ConnectionExecutor(*first, slot % first->Contexts()) : ConnectionExecutor(srv.io, slot));
  const auto proto = accepted.local_endpoint(ec).protocol();
  if (ec) return out;
  const auto fd = accepted.release(ec);
  if (ec) return out;
  out.assign(proto, fd, ec);
  if (ec) ::close(fd);
  return out;
}

void RefusedBeforeHandshake(const Server::Impl& srv, const detail::HandshakeGate& gate, const std::string& peer,
                            int port) {
  if (srv.draining) return;
  HandshakeRefusals().Warnf("peer", "web: port %d: more than %d TLS connections from %v wait for a handshake: closed",
                            port, gate.MaxPeerWaiting(), peer);
}

asio::awaitable<void> AcceptTCP(std::shared_ptr<Server::Impl> srv, std::shared_ptr<Acceptor<asio::ip::tcp>> acc,
                                std::shared_ptr<TLSContext> tls, std::shared_ptr<detail::HandshakeGate> gate) {
  // Connections are taken from the backlog as long as there are any, with
  // a pass through the scheduler only every kBurst of them and when the
  // backlog is empty: under a flood the loop would otherwise wait behind
  // the work on its thread for each connection, and the backlog (a
  // sensor's connection at its end) would grow. A bounded listener's
  // connections beyond its bound wait in its gate, which serves the newest
  // first under a flood.
  constexpr int kBurst = 64;
  beast::error_code ignore;
  acc->non_blocking(true, ignore);
  for (int taken = 0;; ++taken) {
    if (!acc->is_open()) break;
    if (taken % kBurst == kBurst - 1) co_await asio::post(acc->get_executor(), asio::use_awaitable);
    beast::error_code ec;
    auto accepted = acc->accept(ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wec] = co_await acc->async_wait(asio::socket_base::wait_read, kTuple);
      if (wec == asio::error::operation_aborted || !acc->is_open()) break;
      continue;
    }
    if (ec == asio::error::operation_aborted || !acc->is_open()) break;
    std::string peer;
    if (gate && !ec) {
      // A connection about to be refused costs no more than its close: a
      // flood of them keeps the backlog moving for the others.
      peer = accepted.remote_endpoint(ignore).address().to_string();
      if (gate->Refuses(peer)) {
        RefusedBeforeHandshake(*srv, *gate, peer, acc->local_endpoint(ignore).port());
        accepted.close(ignore);
        continue;
      }
    }
    // TLS connections of a bounded listener, or of a server with threads of
    // its own for handshakes, begin with their handshake on their own.
    const bool staged = tls && (gate || srv->opts.handshake_io);
    size_t slot = 0;
    auto sock = ec ? std::move(accepted)
                   : MoveToLeastLoaded(*srv, std::move(accepted), slot, ec, staged ? srv->opts.handshake_io : nullptr);
    if (ec) {
      logctl::Warnf("web: accept failed: %v", ec.message());
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await t.async_wait(kTuple);
      continue;
    }
    if (srv->draining) break;
    sock.set_option(asio::ip::tcp::no_delay(true), ignore);
    auto info = std::make_shared<ConnInfo>();
    info->transport = "tcp";
    info->remote_addr = detail::FormatEndpoint(sock.remote_endpoint(ignore));
    info->local_addr = detail::FormatEndpoint(sock.local_endpoint(ignore));
    if (!staged) {
      StartSession(srv, slot, detail::AnyStream::Tcp(std::move(sock)), tls, std::move(info));
      continue;
    }
    std::shared_ptr<detail::HandshakeGate::Ticket> ticket;
    if (gate) {
      ticket = std::make_shared<detail::HandshakeGate::Ticket>(sock.get_executor(), std::move(peer),
                                                               std::chrono::steady_clock::now());
      if (gate->Enter(ticket) == detail::HandshakeGate::Turn::Refused) {
        RefusedBeforeHandshake(*srv, *gate, ticket->peer, acc->local_endpoint(ignore).port());
        sock.close(ignore);
        continue;
      }
    }
    auto h = std::make_shared<Handshaking>(
        srv, detail::AnyStream::Tls(detail::AnyStream::Tcp(std::move(sock)), tls->ctx), std::move(info), slot);
    if (gate) h->Gate(gate, std::move(ticket));
    srv->Add(h);
    asio::co_spawn(h->ExecutorOf(), h->Run(), asio::detached);
  }
}

asio::awaitable<void> AcceptUnix(std::shared_ptr<Server::Impl> srv,
                                 std::shared_ptr<Acceptor<asio::local::stream_protocol>> acc,
                                 std::shared_ptr<TLSContext> tls, std::string path,
                                 std::function<std::string(int)> remote_addr = nullptr) {
  for (;;) {
    auto [ec, accepted] = co_await acc->async_accept(kTuple);
    if (ec == asio::error::operation_aborted || !acc->is_open()) break;
    size_t slot = 0;
    auto sock = ec ? std::move(accepted) : MoveToLeastLoaded(*srv, std::move(accepted), slot, ec);
    if (ec) {
      logctl::Warnf("web: accept on %v failed: %v", path, ec.message());
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await t.async_wait(kTuple);
      continue;
    }
    if (srv->draining) break;
    auto info = std::make_shared<ConnInfo>();
    info->transport = "unix";
    info->local_addr = path;
    beast::error_code ignore;
    auto rp = sock.remote_endpoint(ignore).path();
    info->remote_addr = rp.empty() ? "@" : rp;
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
      info->peer_credentials = PeerCredentials{cred.pid, cred.uid, cred.gid};
    if (remote_addr) info->remote_addr = remote_addr(sock.native_handle());
    StartSession(srv, slot, detail::AnyStream::Unix(std::move(sock)), tls, std::move(info));
  }
}

// Closes the acceptor on its strand, and wakes its accept loop and the
// connections waiting for a handshake's turn.
std::function<void()> StopTCP(const std::shared_ptr<Acceptor<asio::ip::tcp>>& acc,
                              const std::shared_ptr<detail::HandshakeGate>& gate) {
  return [acc, gate] {
    asio::post(acc->get_executor(), [acc] {
      beast::error_code e;
      acc->close(e);
    });
    if (gate) gate->Wake();
  };
}

util::Result<asio::ip::tcp::endpoint> ParseAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return util::Fail(util::Sprintf("address %q: missing port", address));
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int p = -1;
  try {
    size_t used = 0;
    p = std::stoi(port, &used);
    if (used != port.size()) p = -1;
  } catch (...) {
  }
  if (p < 0 || p > 65535) return util::Fail(util::Sprintf("address %q: bad port", address));
  beast::error_code ec;
  asio::ip::address addr =
      host.empty() ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::make_address(host, ec);
  if (ec) {
    if (host == "localhost")
      addr = asio::ip::address_v4::loopback();
    else
      return util::Fail(util::Sprintf("address %q: %v", address, ec.message()));
  }
  return asio::ip::tcp::endpoint(addr, static_cast<uint16_t>(p));
}

}  // namespace

std::string Listener::Address() const { return impl_ ? impl_->address : ""; }
int Listener::Port() const { return impl_ ? impl_->port : 0; }
void Listener::Stop() {
  if (impl_ && !impl_->stopped.exchange(true)) impl_->stop();
}

Server::Server(vxsync::IoPool& io, webctx::Handler handler, ServerOptions opts)
    : impl_(std::make_shared<Impl>(io, std::move(handler), std::move(opts))) {
  if (impl_->opts.handler_pool) {
    impl_->pool = impl_->opts.handler_pool;
  } else {
    own_pool_ = std::make_unique<vxsync::BlockingPool>(std::max<size_t>(1, impl_->opts.handler_threads), 4096, "web");
    impl_->pool = own_pool_.get();
  }
}

Server::~Server() {
  Close();
  // Sessions finish on the I/O pool; wait for them before the handler pool goes.
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait_for(lk, std::chrono::seconds(10), [&] { return impl_->sessions.empty(); });
  lk.unlock();
  if (own_pool_) own_pool_->Stop();
}

util::Result<Listener> Server::ListenTCP(std::string_view address, std::shared_ptr<TLSContext> tls) {
  auto ep = ParseAddress(address);
  if (!ep) return std::unexpected(ep.error());
  if (tls && !tls->server) return util::Fail("web: a client TLS context cannot serve");
  auto acc = std::make_shared<Acceptor<asio::ip::tcp>>(asio::make_strand(impl_->io.Context()));
  beast::error_code ec;
  acc->open(ep->protocol(), ec);
  if (!ec && ep->address().is_v6()) acc->set_option(asio::ip::v6_only(false), ec), ec = {};
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(*ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::Fail(util::Sprintf("listen tcp %v: %v", address, ec.message()));
  Listener l;
  l.impl_ = std::make_shared<Listener::Impl>();
  auto local = acc->local_endpoint(ec);
  l.impl_->address = detail::FormatEndpoint(local);
  l.impl_->port = local.port();
  auto gate = NewGate(*impl_, tls);
  l.impl_->stop = StopTCP(acc, gate);
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return util::Fail(ErrServerClosed);
    impl_->listeners.push_back(l.impl_);
  }
  asio::co_spawn(acc->get_executor(), AcceptTCP(impl_, acc, std::move(tls), std::move(gate)), asio::detached);
  return l;
}

util::Result<Listener> Server::ListenUnix(std::string_view path, mode_t mode, std::shared_ptr<TLSContext> tls) {
  std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return util::Fail(util::Sprintf("listen unix %v: a file that is not a socket is in the way", p));
    ::unlink(p.c_str());
  }
  auto acc = std::make_shared<Acceptor<asio::local::stream_protocol>>(asio::make_strand(impl_->io.Context()));
  beast::error_code ec;
  acc->open(asio::local::stream_protocol(), ec);
  if (!ec) acc->bind(asio::local::stream_protocol::endpoint(p), ec);
  if (!ec && mode != 0 && ::chmod(p.c_str(), mode) != 0)
    ec = beast::error_code(errno, boost::system::system_category());
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::Fail(util::Sprintf("listen unix %v: %v", p, ec.message()));
  Listener l;
  l.impl_ = std::make_shared<Listener::Impl>();
  l.impl_->address = p;
  l.impl_->stop = [acc, p] {
    asio::post(acc->get_executor(), [acc, p] {
      beast::error_code e;
      acc->close(e);
      ::unlink(p.c_str());
    });
  };
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return util::Fail(ErrServerClosed);
    impl_->listeners.push_back(l.impl_);
  }
  asio::co_spawn(acc->get_executor(), AcceptUnix(impl_, acc, std::move(tls), p), asio::detached);
  return l;
}

util::Result<Listener> Server::ServeListener(int fd, std::shared_ptr<TLSContext> tls,
                                             std::function<std::string(int fd)> remote_addr) {
  struct sockaddr_storage ss {};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return util::Fail(util::Sprintf("serve listener: %v", std::strerror(errno)));
  Listener l;
  l.impl_ = std::make_shared<Listener::Impl>();
  beast::error_code ec;
  if (ss.ss_family == AF_UNIX) {
    auto acc = std::make_shared<Acceptor<asio::local::stream_protocol>>(asio::make_strand(impl_->io.Context()));
    acc->assign(asio::local::stream_protocol(), fd, ec);
    if (ec) return util::Fail("serve listener: " + ec.message());
    l.impl_->address = acc->local_endpoint(ec).path();
    l.impl_->stop = [acc] {
      asio::post(acc->get_executor(), [acc] {
        beast::error_code e;
        acc->close(e);
      });
    };
    std::lock_guard lk(impl_->mu);
    impl_->listeners.push_back(l.impl_);
    asio::co_spawn(acc->get_executor(),
                   AcceptUnix(impl_, acc, std::move(tls), l.impl_->address, std::move(remote_addr)), asio::detached);
  } else {
    auto acc = std::make_shared<Acceptor<asio::ip::tcp>>(asio::make_strand(impl_->io.Context()));
    acc->assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (ec) return util::Fail("serve listener: " + ec.message());
    auto local = acc->local_endpoint(ec);
    l.impl_->address = detail::FormatEndpoint(local);
    l.impl_->port = local.port();
    auto gate = NewGate(*impl_, tls);
    l.impl_->stop = StopTCP(acc, gate);
    std::lock_guard lk(impl_->mu);
    impl_->listeners.push_back(l.impl_);
    asio::co_spawn(acc->get_executor(), AcceptTCP(impl_, acc, std::move(tls), std::move(gate)), asio::detached);
  }
  return l;
}

bool Server::Shutdown(std::chrono::milliseconds deadline) {
  impl_->draining = true;
  impl_->StopListeners();
  std::vector<std::shared_ptr<SessionBase>> sessions;
  {
    std::lock_guard lk(impl_->mu);
    sessions.assign(impl_->sessions.begin(), impl_->sessions.end());
  }
  for (auto& s : sessions) s->Drain();
  bool drained = false;
  {
    std::unique_lock lk(impl_->mu);
    drained = impl_->cv.wait_for(lk, deadline, [&] { return impl_->sessions.empty(); });
  }
  Close();
  return drained;
}

void Server::Close() {
  impl_->draining = true;
  impl_->StopListeners();
  std::vector<std::shared_ptr<SessionBase>> sessions;
  std::vector<std::function<void()>> hijacked;
  {
    std::lock_guard lk(impl_->mu);
    sessions.assign(impl_->sessions.begin(), impl_->sessions.end());
    hijacked.swap(impl_->hijacked);
    impl_->closed = true;
    impl_->cv.notify_all();
  }
  for (auto& s : sessions) s->CloseNow();
  for (auto& h : hijacked) h();
}

util::Error Server::Wait() {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->closed; });
  return ErrServerClosed;
}

size_t Server::ActiveConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace tavrin::web
