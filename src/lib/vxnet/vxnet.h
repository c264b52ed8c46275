// Socket helpers: a unix-domain stream listener whose connections name the
// process at the other end ("user://pid_%v/uid_%v/gid_%v", from SO_PEERCRED)
// as their remote address, and the socket options of the block
// "socket-options" applied to a socket before it connects.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::vxnet {

// Block "socket-options"; an absent field changes nothing.
struct Config {
  std::optional<bool> CleanupUnixSocketIfExists;  // absent counts as true
  std::optional<std::string> UnixSocketPath;      // accepted, not used: the caller names the path
  std::optional<bool> Debug;                      // SO_DEBUG
  std::optional<bool> ReuseAddr;                  // SO_REUSEADDR
  std::optional<bool> KeepAlive;                  // SO_KEEPALIVE
  std::optional<int64_t> LingerMS;                // SO_LINGER, whole seconds; 0 asks for a reset on close
  std::optional<int64_t> RecvTimeoutMS;           // SO_RCVTIMEO
  std::optional<int64_t> SndTimeoutMS;            // SO_SNDTIMEO

  // Applies the options to the descriptor in the order above; the first
  // failing setsockopt is the result (and fails the dial it runs for).
  util::Status RawSocketControlFunc(std::string_view network, std::string_view address, int fd) const;
  // The listener's hook: leaves the descriptor alone.
  util::Status RawListenerControlFunc(std::string_view network, std::string_view address, int fd) const;

  template <class R = Config>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("remove-existing-socket", &R::CleanupUnixSocketIfExists, OmitEmpty),
                          Field("unix-socket-path", &R::UnixSocketPath, OmitEmpty),
                          Field("debug", &R::Debug, OmitEmpty), Field("reuse-addr", &R::ReuseAddr),
                          Field("keep-alive", &R::KeepAlive), Field("linger-ms", &R::LingerMS),
                          Field("recv-timeout-ms", &R::RecvTimeoutMS), Field("snd-timeout-ms", &R::SndTimeoutMS));
  }
  bool operator==(const Config&) const = default;
};

struct Ucred {
  uint32_t PID = 0;
  uint32_t UID = 0;
  uint32_t GID = 0;
};

// The peer credentials of a connected unix socket.
util::Result<Ucred> GetSocketUcred(int fd);
// "user://pid_%v/uid_%v/gid_%v"; a process id of 4294967295 (none known)
// is written "not_available".
std::string StringValue(const Ucred& c);
// The peer text of a connected unix socket; "user://<GETSOCKETOPT_ERR>"
// (and an error line) when the credentials cannot be read.
std::string UnixSocketToUnixUserRemoteAddr(int fd);

// One accepted connection. Its remote address is worked out once, on first
// use, and kept.
class UnixConn {
 public:
  explicit UnixConn(int fd);
  ~UnixConn();  // Close()
  UnixConn(const UnixConn&) = delete;
  UnixConn& operator=(const UnixConn&) = delete;

  util::Result<size_t> Read(std::span<char> buf);
  util::Result<size_t> Write(std::string_view data);
  util::Status Close();
  std::string LocalAddr() const;
  std::string Network() const { return "unix"; }
  const std::string& RemoteAddr();
  int Fd() const { return fd_; }

 private:
  int fd_;
  std::once_flag once_;
  std::string remote_;
};

class UnixListener {
 public:
  UnixListener() = default;
  explicit UnixListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~UnixListener();  // Close()
  UnixListener(UnixListener&& o) noexcept;
  UnixListener& operator=(UnixListener&& o) noexcept;

  // Blocks for the next connection.
  util::Result<std::unique_ptr<UnixConn>> Accept();
  const std::string& Addr() const { return path_; }
  util::Status Close();
  int Fd() const { return fd_; }
  // Hands the listening descriptor over (to a server that accepts on it).
  int Release();

 private:
  int fd_ = -1;
  std::string path_;
};

// Listens on a unix stream socket at the path. Unless
// "remove-existing-socket" is false, a socket file already at the path is
// removed first; any other file is left alone, and the listen then fails.
// The socket file keeps the permissions the system gives it.
util::Result<UnixListener> ListenUnixSocket(const std::string& path, const Config& c);

}  // namespace tavrin::vxnet
