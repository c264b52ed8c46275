/*
 * Accepts proxy clients on a loopback port and relays them to the targets they name. One acceptor
 * thread starts a worker per connection; Serve looks at the first byte to choose between SOCKS5
 * and HTTP, notes the request, dials the target and leaves the copying to Pipe. The mutex mu
 * guards the request log, the open descriptors, the workers and the stopped flag. Workers block
 * without a time-out, so Stop wakes them by shutting down the descriptors listed in open_fds, then
 * joins the threads.
 */
#include "testing/proxyserver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "lib/util/random.h"
#include "lib/util/text.h"
#include "testing/testing.h"

namespace tavrin::testing {

namespace {

// Tries the resolved addresses in turn and returns the first connected socket, which the caller
// must close, or -1.
int Dial(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    // Reset so that a failure on the last address returns -1 and not a closed descriptor.
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

// Copies both ways until either side closes.
void Pipe(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors go to recv too, whose result of 0 or less then ends the loop.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!SendAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

// "[::1]:8080" gives "::1" and "8080", without the brackets, which the resolver would not take;
// "localhost" gives the default port.
std::pair<std::string, std::string> SplitHostPort(std::string_view hp, std::string_view default_port) {
  if (hp.starts_with("[")) {
    auto close = hp.find(']');
    std::string host(hp.substr(1, close - 1));
    std::string port =
        close + 1 < hp.size() && hp[close + 1] == ':' ? std::string(hp.substr(close + 2)) : std::string(default_port);
    return {host, port};
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return {std::string(hp), std::string(default_port)};
  return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

}  // namespace

// The credentials, listen_fd and port are set before the acceptor starts, so the threads read them
// without the lock.
struct ProxyServer::Impl {
  std::optional<std::string> credentials;
  int listen_fd = -1;
  int port = 0;
  std::thread acceptor;
  mutable std::mutex mu;
  std::vector<ProxyRequest> requests;
  std::vector<int> open_fds;
  std::vector<std::thread> workers;
  bool stopped = false;

  // If Stop has already gone through the list, a target added now is not shut down, but the
  // client's descriptor was, and that ends Pipe.
  void Track(int fd) {
    std::lock_guard lock(mu);
    open_fds.push_back(fd);
  }
  // Must come before the close: the number could be reused at once, and Stop would then shut down
  // a stranger's connection.
  void Untrack(int fd) {
    std::lock_guard lock(mu);
    std::erase(open_fds, fd);
  }
  void Record(ProxyRequest r) {
    std::lock_guard lock(mu);
    requests.push_back(std::move(r));
  }

  void AcceptLoop() {
    for (;;) {
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) {
        std::lock_guard lock(mu);
        // Shutting down the listening socket makes accept fail; the flag tells that from a passing
        // failure, which is retried.
        if (stopped) return;
        continue;
      }
      std::lock_guard lock(mu);
      // A connection accepted while Stop ran missed its pass over open_fds, so it is closed here
      // and gets no worker.
      if (stopped) {
        ::close(fd);
        return;
      }
      open_fds.push_back(fd);
      workers.emplace_back([this, fd] {
        Serve(fd);
        Untrack(fd);
        ::close(fd);
      });
    }
  }

  void Serve(int fd) {
    char first = 0;
    // Peeking leaves the byte queued, so either handler reads its message from the start. 0x05 is
    // the SOCKS version number and cannot begin an HTTP method.
    if (::recv(fd, &first, 1, MSG_PEEK) != 1) return;
    if (first == 0x05) return Socks5(fd);
    // Read the request head.
    std::string head;
    char c;
    // Read byte by byte so that nothing beyond the blank line is taken: a body or early tunnel
    // data stays in the socket for Pipe.
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd, &c, 1, 0) != 1 || head.size() > 65536) return;
      head.push_back(c);
    }
    std::string_view h(head);
    auto line_end = h.find("\r\n");
    std::string_view line = h.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    // The method and target need two separate spaces; a line with one or none is dropped without a
    // reply.
    if (sp1 == std::string_view::npos || sp2 == sp1) return;
    std::string method(line.substr(0, sp1));
    std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string auth;
    std::string rest_headers;
    for (size_t pos = line_end + 2; pos < h.size();) {
      auto end = h.find("\r\n", pos);
      std::string_view field = h.substr(pos, end - pos);
      pos = end + 2;
      // The empty field is the blank line that ends the head.
      if (field.empty()) break;
      auto colon = field.find(':');
      std::string_view name = field.substr(0, colon);
      if (util::EqualFold(name, "Proxy-Authorization")) {
        auth = std::string(util::TrimSpace(field.substr(colon + 1)));
        // Left out of rest_headers, so the proxy credentials do not reach the target server.
        continue;
      }
      if (util::EqualFold(name, "Proxy-Connection")) continue;
      rest_headers.append(field).append("\r\n");
    }
    // Recorded before the credentials check and the dial, so refused and failed requests show up
    // in requests() as well.
    Record({method == "CONNECT" ? "CONNECT" : "HTTP", target, auth});
    if (credentials) {
      std::string want = "Basic " + util::Base64Encode(std::span(reinterpret_cast<const uint8_t*>(credentials->data()),
                                                                 credentials->size()));
      if (auth != want) {
        SendAll(fd,
                "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
    }
    if (method == "CONNECT") {
      auto [host, port] = SplitHostPort(target, "443");
      int up = Dial(host, port);
      if (up < 0) {
        SendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      Track(up);
      // Success is reported only once the target is connected; a failed dial reaches the client as
      // 502 instead.
      if (SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) Pipe(fd, up);
      Untrack(up);
      ::close(up);
      return;
    }
    // A plain request in absolute form: forwarded in origin form on a new
    // connection; the rest of the exchange is copied through.
    if (!target.starts_with("http://")) return;
    std::string_view t(target);
    t.remove_prefix(7);
    auto slash = t.find('/');
    std::string hostport(t.substr(0, slash));
    std::string path = slash == std::string_view::npos ? "/" : std::string(t.substr(slash));
    auto [host, port] = SplitHostPort(hostport, "80");
    int up = Dial(host, port);
    if (up < 0) {
      SendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    Track(up);
    // Each kept header carries its own line end, so the extra "\r\n" closes the head. A request
    // body is still unread and follows through Pipe.
    if (SendAll(up, method + " " + path + " HTTP/1.1\r\n" + rest_headers + "\r\n")) Pipe(fd, up);
    Untrack(up);
    ::close(up);
  }

  void Socks5(int fd) {
    unsigned char hello[2];
    if (!RecvExact(fd, reinterpret_cast<char*>(hello), 2)) return;
    std::string methods(hello[1], '\0');
    if (!RecvExact(fd, methods.data(), methods.size())) return;
    // The length is explicit because the reply contains a zero byte, which would end a plain
    // literal. It selects "no authentication" whatever methods were offered.
    if (!SendAll(fd, std::string("\x05\x00", 2))) return;
    unsigned char req[4];
    // The four bytes are version, command, reserved and address type; only command 1, CONNECT, is
    // served.
    if (!RecvExact(fd, reinterpret_cast<char*>(req), 4) || req[1] != 0x01) return;
    std::string host;
    // Type 1 is a four-byte IPv4 address and type 3 a name preceded by its length; other types end
    // the connection unanswered.
    if (req[3] == 0x01) {
      unsigned char a[4];
      if (!RecvExact(fd, reinterpret_cast<char*>(a), 4)) return;
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, a, text, sizeof text);
      host = text;
    } else if (req[3] == 0x03) {
      unsigned char len = 0;
      if (!RecvExact(fd, reinterpret_cast<char*>(&len), 1)) return;
      host.resize(len);
      if (!RecvExact(fd, host.data(), len)) return;
    } else {
      return;
    }
    unsigned char p[2];
    if (!RecvExact(fd, reinterpret_cast<char*>(p), 2)) return;
    // The port arrives high byte first: 31 and 144 make 31 * 256 + 144 = 8080.
    std::string port = std::to_string(p[0] << 8 | p[1]);
    Record({"SOCKS5", host + ":" + port, ""});
    int up = Dial(host, port);
    const char ok[] = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    // The second byte is the result: 0 for success, 5 for "connection refused", sent here for any
    // failed dial.
    const char fail[] = {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    if (up < 0) {
      SendAll(fd, std::string_view(fail, sizeof fail));
      return;
    }
    Track(up);
    if (SendAll(fd, std::string_view(ok, sizeof ok))) Pipe(fd, up);
    Untrack(up);
    ::close(up);
  }
};

ProxyServer::ProxyServer(std::optional<std::string> credentials) : impl_(std::make_unique<Impl>()) {
  impl_->credentials = std::move(credentials);
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (impl_->listen_fd < 0) throw std::runtime_error("proxy: socket failed");
  int one = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0)
    throw std::runtime_error("proxy: bind failed");
  // Binding with port 0 let the kernel choose a free one; this reads back which.
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  // Started last, since the thread uses listen_fd at once.
  impl_->acceptor = std::thread([this] { impl_->AcceptLoop(); });
}

ProxyServer::~ProxyServer() { Stop(); }

int ProxyServer::port() const { return impl_->port; }
std::string ProxyServer::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::vector<ProxyRequest> ProxyServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void ProxyServer::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    // Makes a repeated call harmless, such as the destructor's after an explicit Stop.
    if (impl_->stopped) return;
    impl_->stopped = true;
    ::shutdown(impl_->listen_fd, SHUT_RDWR);
    // Shut down and not closed: this wakes a blocked worker while the descriptor stays its own to
    // close.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without holding mu, which the acceptor needs in order to finish. Afterwards no new
  // worker can appear.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mu);
    // Moved out so that the joins run unlocked; a finishing worker takes mu in Untrack and would
    // otherwise deadlock with Stop.
    workers = std::move(impl_->workers);
  }
  for (auto& w : workers) w.join();
  ::close(impl_->listen_fd);
}

}  // namespace tavrin::testing
