// A raw loopback TCP connection for tests whose clients misbehave on
// purpose: headers without their body, bodies cut off, connections dropped.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "lib/util/gofmt.h"

namespace tavrin::testing {

class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool ok() const { return ok_; }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // A request whose body is `size` bytes of one letter, sent in pieces so
  // that the test holds none of it; the reply's status, -1 when none came.
  int Post(std::string_view path, std::string_view content_type, size_t size) {
    if (!Send(util::Sprintf("POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n", path,
                            content_type, size)))
      return -1;
    const std::string piece(64 * 1024, 'x');
    for (size_t left = size; left > 0;) {
      const size_t n = std::min(left, piece.size());
      if (!Send(std::string_view(piece).substr(0, n))) return -1;
      left -= n;
    }
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    while (got.find("\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return -1;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.starts_with("HTTP/1.1 ") ? std::atoi(got.c_str() + 9) : -1;
  }
  // A chunked request of up to `size` bytes of one letter, sent in 64 KiB
  // chunks while watching for an early reply: the reply's status (-1 when
  // none came) and the body bytes sent before it came or the server closed.
  std::pair<int, size_t> PostChunked(std::string_view path, std::string_view content_type, size_t size,
                                     std::string_view extra_headers = "") {
    if (!Send(util::Sprintf("POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: %s\r\n%sTransfer-Encoding: chunked\r\n\r\n",
                            path, content_type, extra_headers)))
      return {-1, 0};
    const std::string piece(64 * 1024, 'x');
    const std::string chunk = util::Sprintf("%x\r\n", piece.size()) + piece + "\r\n";
    size_t sent = 0;
    while (sent < size) {
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 60000) != 1 || (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) break;
      if (!Send(chunk)) break;
      sent += piece.size();
    }
    if (sent >= size) Send("0\r\n\r\n");
    const std::string head = ReadHead();
    return {head.starts_with("HTTP/1.1 ") ? std::atoi(head.c_str() + 9) : -1, sent};
  }
  // The reply's head (through the blank line), waiting up to 60 s; what
  // came when the peer closed or the wait ran out.
  std::string ReadHead() {
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // What the server sent until it closed, or "" and false while it keeps
  // the connection open.
  bool ClosedByServer(std::string& got) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return true;
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace tavrin::testing
