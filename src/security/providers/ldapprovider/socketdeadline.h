// A bound for calls that cannot be given one: when the deadline passes
// before the guard goes, the socket is shut down, which ends any read or
// write waiting on it. libldap's TLS handshake needs it: it retries a read
// that timed out at once and for ever. Internal to the package.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavrin::security::providers::ldapprovider {

class SocketDeadline {
 public:
  SocketDeadline(int fd, std::chrono::milliseconds after);
  // Disarms the guard; afterwards the socket is never touched (so it may be
  // closed and its number reused).
  ~SocketDeadline();
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  // Whether the deadline passed and the socket was shut down.
  bool Fired() const;

 private:
  uint64_t id_;
};

}  // namespace tavrin::security::providers::ldapprovider
