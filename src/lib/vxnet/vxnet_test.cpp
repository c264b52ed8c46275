/*
 * Runs the listener and the socket options against real sockets and temporary files. Client and
 * server share one thread: connect on a unix socket finishes once the connection is queued at the
 * listener, so Dial returns before Accept is called. The peer is therefore the test process
 * itself, and its own ids are the expected remote address.
 */
#include "lib/vxnet/vxnet.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "lib/util/gofmt.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::vxnet {
namespace {

// Returns a connected descriptor that the caller must close, or -1 when nothing accepts
// connections at the path.
int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The casts match the unsigned fields of Ucred, so both sides print the same digits.
std::string OwnPeerText() {
  return util::Sprintf("user://pid_%v/uid_%v/gid_%v", static_cast<uint32_t>(getpid()), static_cast<uint32_t>(getuid()),
                       static_cast<uint32_t>(getgid()));
}

TEST(UnixListener, ConnectionsNameTheProcessAtTheOtherEnd) {
  testing::TempDir dir;
  auto path = (dir / "link.sock").string();
  auto l = ListenUnixSocket(path, {});
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->Addr(), path);

  int client = Dial(path);
  ASSERT_GE(client, 0);
  auto conn = l->Accept();
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->Network(), "unix");
  EXPECT_EQ((*conn)->LocalAddr(), path);
  // The text is worked out once and the same on every call.
  const std::string& first = (*conn)->RemoteAddr();
  EXPECT_EQ(first, OwnPeerText());
  // Comparing addresses and not texts shows that the second call returns the stored string itself,
  // not an equal copy.
  EXPECT_EQ(&(*conn)->RemoteAddr(), &first);

  ASSERT_EQ(::write(client, "ping", 4), 4);
  char buf[8];
  auto n = (*conn)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "ping");
  ASSERT_TRUE((*conn)->Write("pong"));
  ASSERT_EQ(::read(client, buf, sizeof buf), 4);
  ::close(client);
}

TEST(UnixListener, PeerTextForms) {
  EXPECT_EQ(StringValue({4242, 1000, 1000}), "user://pid_4242/uid_1000/gid_1000");
  // Only the process id has a form for "unknown"; user id 0 is printed as a number.
  EXPECT_EQ(StringValue({4294967295U, 0, 5}), "user://pid_not_available/uid_0/gid_5");

  // A descriptor that is no socket: the query fails, the connection does not.
  testing::LogCapture logs;
  int fds[2];
  // A pipe end is a valid descriptor but no socket, so getsockopt fails on it.
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(UnixSocketToUnixUserRemoteAddr(fds[0]), "user://<GETSOCKETOPT_ERR>");
  EXPECT_EQ(logs.Matching("Unix socket query failed:").size(), 1u);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(UnixListener, WhatIsAlreadyAtThePath) {
  testing::TempDir dir;
  auto stale = (dir / "stale.sock").string();
  {
    // A socket file left behind by an earlier process.
    auto old = ListenUnixSocket(stale, {});
    ASSERT_TRUE(old);
  }
  // The listener was closed at the end of the block, yet its file remains, since closing does not
  // unlink it.
  ASSERT_TRUE(std::filesystem::exists(stale));

  Config keep;
  // With removal switched off, bind meets the existing file and refuses the address, even though
  // nobody listens there.
  keep.CleanupUnixSocketIfExists = false;
  auto refused = ListenUnixSocket(stale, keep);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("Address already in use"), std::string::npos) << refused.error().Message();

  // The capture starts after the refused attempt, so the counts below cover only the later calls.
  testing::LogCapture logs;
  auto again = ListenUnixSocket(stale, {});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(logs.Matching("Removing old unix domain socket at " + stale).size(), 1u);
  int client = Dial(stale);
  EXPECT_GE(client, 0);
  ::close(client);

  // A regular file is never removed.
  auto regular = dir.Write("regular", "keep me");
  // Removal is on by default, but the path is no socket, so the unlink is skipped and bind fails
  // on the file.
  auto failed = ListenUnixSocket(regular.string(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(logs.Matching("Failed to create unix socket listener at: " + regular.string()).size(), 1u);
  EXPECT_EQ(testing::ReadFile(regular), "keep me");
}

TEST(SocketOptions, AppliedToTheDescriptor) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  auto get_int = [&](int opt) {
    // Starts at -1 so that a failed getsockopt cannot pass for an option that is off.
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, SOL_SOCKET, opt, &v, &len);
    return v;
  };
  auto get_time = [&](int opt) {
    timeval tv{};
    socklen_t len = sizeof tv;
    getsockopt(fd, SOL_SOCKET, opt, &tv, &len);
    return std::pair<int64_t, int64_t>(tv.tv_sec, tv.tv_usec);
  };

  // Nothing configured: nothing changes, the dial goes ahead.
  ASSERT_TRUE(Config{}.RawSocketControlFunc("unix", "/x", fd));
  EXPECT_EQ(get_int(SO_KEEPALIVE), 0);
  EXPECT_EQ(get_time(SO_RCVTIMEO), (std::pair<int64_t, int64_t>{0, 0}));

  Config c;
  c.KeepAlive = true;
  c.ReuseAddr = true;
  // Not a whole number of seconds on purpose: 2999 / 1000 is cut to 2, which the check on l_linger
  // expects.
  c.LingerMS = 2999;
  c.RecvTimeoutMS = 1500;
  c.SndTimeoutMS = 2000;
  ASSERT_TRUE(c.RawSocketControlFunc("unix", "/x", fd));
  EXPECT_EQ(get_int(SO_KEEPALIVE), 1);
  EXPECT_EQ(get_int(SO_REUSEADDR), 1);
  linger l{};
  socklen_t len = sizeof l;
  getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len);
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 2);
  // 1500 ms splits into 1 second and 500 * 1000 microseconds.
  EXPECT_EQ(get_time(SO_RCVTIMEO), (std::pair<int64_t, int64_t>{1, 500000}));
  EXPECT_EQ(get_time(SO_SNDTIMEO), (std::pair<int64_t, int64_t>{2, 0}));
  ::close(fd);

  // A failing option fails the hook (and so the dial).
  EXPECT_FALSE(c.RawSocketControlFunc("unix", "/x", fd));
}

TEST(SocketOptions, ConfigurationForm) {
  Config c;
  ASSERT_TRUE(vxjson::Decode(R"({"recv-timeout-ms": 1500, "remove-existing-socket": false, "debug": true})", c));
  EXPECT_EQ(c.RecvTimeoutMS, 1500);
  EXPECT_EQ(c.CleanupUnixSocketIfExists, false);
  // Absent fields marked OmitEmpty are left out altogether, while the others are written as null.
  // The encoder also ends its output with a newline.
  EXPECT_EQ(vxjson::MustEncode(Config{}),
            "{\"reuse-addr\":null,\"keep-alive\":null,\"linger-ms\":null,\"recv-timeout-ms\":null,"
            "\"snd-timeout-ms\":null}\n");
}

}  // namespace
}  // namespace tavrin::vxnet
