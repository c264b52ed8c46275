/*
 * Wraps unix-domain stream sockets in objects that own their descriptor, and applies configured
 * options to a raw one. ListenUnixSocket clears the path if allowed, then creates, binds and
 * listens, and gives the descriptor to a UnixListener; its Accept wraps each connection in a
 * UnixConn, which asks the kernel for the peer's credentials when its remote address is first
 * wanted. In both classes a descriptor of -1 means closed or given away, so closing twice is
 * harmless. Calls interrupted by a signal are repeated in Read, Write and Accept.
 */
#include "lib/vxnet/vxnet.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/config/config.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"

namespace tavrin::vxnet {

namespace {

util::Status SetInt(int fd, int opt, const char* name, bool on) {
  int v = on ? 1 : 0;
  int rc = setsockopt(fd, SOL_SOCKET, opt, &v, sizeof v);
  // The status is built before the log call, which could overwrite errno.
  util::Status st = rc == 0 ? util::Ok() : util::Fail(util::ErrnoError("setsockopt"));
  logctl::Sockets.Devf("%v = setsockopt(%v,SOL_SOCKET, %s, %v)", st ? std::string("<nil>") : st.error().Message(), fd,
                       name, v);
  return st;
}

util::Status SetTime(int fd, int opt, const char* name, int64_t ms) {
  timeval tv{};
  // Splits milliseconds into seconds and the rest in microseconds: 1500 gives 1 and 500000. The
  // remainder keeps tv_usec below one million, as the kernel demands. Zero in both fields means no
  // timeout.
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  int rc = setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
  util::Status st = rc == 0 ? util::Ok() : util::Fail(util::ErrnoError("setsockopt"));
  logctl::Sockets.Devf("%v = setsockopt(%v,SOL_SOCKET, %s, {Sec:%v Usec:%v})",
                       st ? std::string("<nil>") : st.error().Message(), fd, name, static_cast<int64_t>(tv.tv_sec),
                       static_cast<int64_t>(tv.tv_usec));
  return st;
}

}  // namespace

// Stops at the first failure without undoing the options already set, so a descriptor that failed
// here may be partly configured.
util::Status Config::RawSocketControlFunc(std::string_view, std::string_view, int fd) const {
  if (fd < 0) return util::Fail("socket descriptor not available");
  // The test is whether the option was given, not whether it is true: a configured false still
  // calls setsockopt with 0, while an absent one leaves the system's setting.
  if (Debug)
    if (auto st = SetInt(fd, SO_DEBUG, "SO_DEBUG", *Debug); !st) return st;
  if (ReuseAddr)
    if (auto st = SetInt(fd, SO_REUSEADDR, "SO_REUSEADDR", *ReuseAddr); !st) return st;
  if (KeepAlive)
    if (auto st = SetInt(fd, SO_KEEPALIVE, "SO_KEEPALIVE", *KeepAlive); !st) return st;
  if (LingerMS) {
    linger l{};
    l.l_onoff = 1;
    // The kernel counts linger in whole seconds, so the rest is cut off: 2999 becomes 2, and
    // anything from 1 to 999 becomes 0, which has the same effect as a configured 0.
    l.l_linger = static_cast<int>(*LingerMS / 1000);
    int rc = setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    util::Status st = rc == 0 ? util::Ok() : util::Fail(util::ErrnoError("setsockopt"));
    logctl::Sockets.Devf("%v = setsockopt(%v,SOL_SOCKET, SO_LINGER, %v)",
                         st ? std::string("<nil>") : st.error().Message(), fd, l.l_linger);
    if (!st) return st;
  }
  if (RecvTimeoutMS)
    if (auto st = SetTime(fd, SO_RCVTIMEO, "SO_RCVTIMEO", *RecvTimeoutMS); !st) return st;
  if (SndTimeoutMS)
    if (auto st = SetTime(fd, SO_SNDTIMEO, "SO_SNDTIMEO", *SndTimeoutMS); !st) return st;
  return util::Ok();
}

util::Status Config::RawListenerControlFunc(std::string_view, std::string_view, int fd) const {
  if (fd < 0) return util::Fail("socket descriptor not available");
  return util::Ok();
}

// The kernel records these credentials when the connection is made, so they name the process that
// connected even if it has since exited or passed its descriptor on.
util::Result<Ucred> GetSocketUcred(int fd) {
  ucred c{};
  socklen_t len = sizeof c;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0)
    return util::Fail(util::ErrnoError("getsockopt SO_PEERCRED"));
  // pid_t is signed, so a process id of -1 becomes 4294967295 here, the value StringValue looks
  // for.
  return Ucred{static_cast<uint32_t>(c.pid), static_cast<uint32_t>(c.uid), static_cast<uint32_t>(c.gid)};
}

std::string StringValue(const Ucred& c) {
  std::string pid = c.PID == 4294967295U ? std::string("not_available") : std::to_string(c.PID);
  return util::Sprintf("user://pid_%v/uid_%v/gid_%v", pid, c.UID, c.GID);
}

std::string UnixSocketToUnixUserRemoteAddr(int fd) {
  logctl::Sockets.Debugf("Formatting address string for unix socket");
  auto c = GetSocketUcred(fd);
  if (!c) {
    logctl::Errorf("Unix socket query failed: %v", c.error());
    return "user://<GETSOCKETOPT_ERR>";
  }
  std::string s = StringValue(*c);
  logctl::Sockets.Debugf("Unix socket query returned: %v", s);
  return s;
}

// ---- connections ----

UnixConn::UnixConn(int fd) : fd_(fd) {}
// A destructor cannot return the status; call Close first if the error matters.
UnixConn::~UnixConn() { (void)Close(); }

// A result of 0 for a non-empty buffer means the peer has closed its side. Fewer bytes than the
// buffer holds is normal for a stream.
util::Result<size_t> UnixConn::Read(std::span<char> buf) {
  logctl::Sockets.Debugf("conn.Read()");
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return util::Fail(util::ErrnoError("read"));
  }
}

// Goes on until everything is sent, since send may take only part: if it takes 4 of 10 bytes, the
// next round starts at offset 4 with 6 left. On an error the count already sent is not reported.
util::Result<size_t> UnixConn::Write(std::string_view data) {
  logctl::Sockets.Debugf("conn.Write()");
  size_t done = 0;
  while (done < data.size()) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and by default end
    // the process; with it the call fails with EPIPE.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::ErrnoError("write"));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

util::Status UnixConn::Close() {
  logctl::Sockets.Debugf("conn.Close()");
  if (fd_ < 0) return util::Ok();
  int fd = fd_;
  // Cleared before close, even if that fails: Linux frees the number anyway, and a second attempt
  // could close a descriptor opened elsewhere in the meantime.
  fd_ = -1;
  if (::close(fd) != 0) return util::Fail(util::ErrnoError("close"));
  return util::Ok();
}

std::string UnixConn::LocalAddr() const {
  logctl::Sockets.Debugf("conn.LocalAddr()");
  sockaddr_un a{};
  socklen_t len = sizeof a;
  // A length that covers only the family field means the socket has no name.
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || len <= sizeof(sa_family_t)) return "";
  // The path need not end in a NUL, so the search for one is bounded by the length the kernel
  // returned.
  return std::string(a.sun_path, strnlen(a.sun_path, len - sizeof(sa_family_t)));
}

const std::string& UnixConn::RemoteAddr() {
  // The first answer is kept, failure text included. Call this before Close, since afterwards fd_
  // is -1 and the query can only fail. The returned reference lives as long as the connection.
  std::call_once(once_, [this] { remote_ = UnixSocketToUnixUserRemoteAddr(fd_); });
  logctl::Sockets.Debugf("%v = conn.RemoteAddr()", remote_);
  return remote_;
}

// ---- listener ----

UnixListener::~UnixListener() { (void)Close(); }
// Setting the source to -1 keeps its destructor from closing the descriptor that has just moved
// here.
UnixListener::UnixListener(UnixListener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
UnixListener& UnixListener::operator=(UnixListener&& o) noexcept {
  // Without this check a self-move would close the listener's own descriptor.
  if (this != &o) {
    (void)Close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

util::Result<std::unique_ptr<UnixConn>> UnixListener::Accept() {
  for (;;) {
    // The peer address is not requested, because the remote address comes from the credentials.
    // SOCK_CLOEXEC keeps the descriptor out of programs started with exec.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      logctl::Sockets.Debugf("(err:<nil>) = listener.Accept()");
      logctl::Sockets.Debugf("Accept(): success");
      return std::make_unique<UnixConn>(fd);
    }
    if (errno == EINTR) continue;
    auto err = util::ErrnoError("accept");
    logctl::Sockets.Debugf("(err:%v) = listener.Accept()", err);
    logctl::Warnf("unix socket Accept() failure: %v sock: %p", err, static_cast<const void*>(this));
    return util::Fail(err);
  }
}

// Closes the descriptor only; the socket file stays on disk until something removes it, such as
// the next ListenUnixSocket on that path.
util::Status UnixListener::Close() {
  logctl::Sockets.Debugf("conn.Close()");
  if (fd_ < 0) return util::Ok();
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return util::Fail(util::ErrnoError("close"));
  return util::Ok();
}

// The caller must close the descriptor from now on; this object's Close and destructor then do
// nothing.
int UnixListener::Release() { return std::exchange(fd_, -1); }

util::Result<UnixListener> ListenUnixSocket(const std::string& path, const Config& c) {
  // Both checks guard the unlink: a regular file at the path is kept, and bind then refuses the
  // address.
  if (c.CleanupUnixSocketIfExists.value_or(true) && config::FileExists(path) && config::IsSocket(path)) {
    logctl::Infof("Removing old unix domain socket at %v", path);
    if (::unlink(path.c_str()) != 0) {
      auto err = util::ErrnoError("remove " + path);
      logctl::Errorf("Failed at removing old unix domain socket at %v. err: %v", path, err);
      return util::Fail(err);
    }
  }
  logctl::Sockets.Devf("net.Listen(unix, '%v')", path);
  // Logs and wraps an error for the steps below. It does not close the descriptor, so each step
  // after socket() does that before calling it.
  auto fail = [&](util::Error err) -> util::Result<UnixListener> {
    logctl::Sockets.Devf("net.Listen(unix, '%v') -> (listener:%p,err:%v)", path, static_cast<const void*>(nullptr),
                         err);
    logctl::Errorf("Failed to create unix socket listener at: %v err: %v", path, err);
    return util::Fail(std::move(err));
  };
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The comparison is >= to leave room for the final NUL, which the zeroed structure supplies.
  // With the 108 bytes Linux has for sun_path, the longest path is 107.
  if (path.empty() || path.size() >= sizeof(a.sun_path))
    return fail(util::Error(util::Sprintf("listen unix %v: invalid socket path", path)));
  std::memcpy(a.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(util::ErrnoError("socket"));
  if (auto st = c.RawListenerControlFunc("unix", path, fd); !st) {
    ::close(fd);
    return fail(st.error());
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Taken before close, which could change errno.
    auto err = util::ErrnoError(util::Sprintf("listen unix %v: bind", path));
    ::close(fd);
    return fail(err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    auto err = util::ErrnoError(util::Sprintf("listen unix %v", path));
    ::close(fd);
    return fail(err);
  }
  UnixListener l(fd, path);
  logctl::Sockets.Devf("net.Listen(unix, '%v') -> (listener:%p,err:<nil>)", path, static_cast<const void*>(&l));
  return l;
}

}  // namespace tavrin::vxnet
