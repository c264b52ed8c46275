// A loopback TCP server for client tests whose peers misbehave on purpose:
// each connection's request head is read and answered with the next scripted
// reply, raw bytes as they go on the wire (a body cut short, a body that
// stalls). A reply then closes the connection, or holds it open without
// another byte until the server stops.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/testing.h"

namespace tavrin::testing {

class RawServer {
 public:
  struct Reply {
    std::string bytes;
    bool hold = false;  // keep the connection open after the bytes
  };

  // The last reply answers every connection after the list's end.
  explicit RawServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      ADD_FAILURE() << "raw server cannot listen";
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t connections() const { return served_; }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      // The request head: up to its blank line.
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos && RecvExact(c, &ch, 1)) head += ch;
      const Reply& r = replies_[std::min(served_.load(), replies_.size() - 1)];
      ++served_;
      SendAll(c, r.bytes);
      if (r.hold) {
        held_.push_back(c);
      } else {
        ::shutdown(c, SHUT_WR);
        ::close(c);
      }
    }
  }

  std::vector<Reply> replies_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> served_{0};
  std::vector<int> held_;  // the serving thread's until it is joined
  std::thread thread_;
};

}  // namespace tavrin::testing
