/*
 * Exercises the test support against real programs and sockets: the HTTP server through curl, the
 * port helpers through raw sockets and a forked process, and the child process and peer server
 * wrappers through shell commands and a Python web server. Tests that need curl skip, or fail
 * where peers are required, when it is absent. Several check cleanup as well as results, by
 * probing pids after the owning object has stopped or gone.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testing/httpserver.h"
#include "testing/peer.h"
#include "testing/process.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

struct CurlResult {
  int status;  // curl's exit status
  std::string out;
  std::string err;
};

// The common options go in front of the caller's. Proxy settings in the environment are bypassed,
// so requests reach the loopback server directly, and 20 s bounds a transfer that hangs. Without
// an option to fail on HTTP errors, a zero status means only that the transfer worked, so tests
// check the response separately.
CurlResult Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-sS", "--noproxy", "*", "--max-time", "20"});
  ChildProcess p({.args = std::move(args)});
  int st = p.Wait();
  return {st, p.Stdout(), p.Stderr()};
}

TEST(HttpServer, AnswersAndRecordsRequests) {
  TAVRIN_REQUIRE_PROGRAM("curl");
  HttpServer server([](const HttpRequest& r) {
    return HttpResponse{.status = 201, .headers = {{"X-Reply", "yes"}}, .body = "got " + r.body};
  });
  // With -i curl prints the status line and headers before the body, which is why one output
  // string can be searched for all three.
  auto res = Curl({"-i", "-X", "POST", "-H", "X-Test: one", "--data-binary", "payload", server.url() + "/audit?x=1"});
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_NE(res.out.find("HTTP/1.1 201"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("X-Reply: yes"), std::string::npos) << res.out;
  EXPECT_TRUE(res.out.ends_with("got payload")) << res.out;

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/audit?x=1");
  EXPECT_EQ(reqs[0].body, "payload");
  // Sent as X-Test and looked up in lower case: header names must match whatever their case.
  EXPECT_EQ(reqs[0].Header("x-test"), "one");
  EXPECT_EQ(reqs[0].client_cert_cn, "");
}

TEST(HttpServer, TlsWithSelfSignedCertificate) {
  TAVRIN_REQUIRE_PROGRAM("curl");
  TempDir dir;
  CertKey cert = MakeSelfSignedCert(dir.path());
  HttpServer server({}, HttpServerTls{.cert_file = cert.cert, .key_file = cert.key});
  EXPECT_TRUE(server.url().starts_with("https://127.0.0.1:"));

  auto trusted = Curl({"--cacert", cert.cert.string(), server.url() + "/ok"});
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  auto untrusted = Curl({server.url() + "/ok"});
  EXPECT_NE(untrusted.status, 0);
  auto by_name =
      Curl({"--cacert", cert.cert.string(), "--resolve", "localhost:" + std::to_string(server.port()) + ":127.0.0.1",
            "https://localhost:" + std::to_string(server.port()) + "/name"});
  EXPECT_EQ(by_name.status, 0) << by_name.err;
  // Two, not three: the client that did not trust the certificate gave up in the handshake, before
  // it sent a request.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpServer, TlsWithClientCertificates) {
  TAVRIN_REQUIRE_PROGRAM("curl");
  TempDir dir;
  CertKey ca = MakeCA(dir.path());
  CertKey srv = MakeSignedCert(dir.path(), "server", ca, "localhost", CertUse::Server);
  CertKey client = MakeSignedCert(dir.path(), "client", ca, "sensor-7", CertUse::Client);
  // Naming a client CA makes the server demand a certificate signed by it. The request without one
  // must fail and leave no record, so the single entry below belongs to the client with the
  // certificate.
  HttpServer server({}, HttpServerTls{.cert_file = srv.cert, .key_file = srv.key, .client_ca_file = ca.cert});

  auto with = Curl({"--cacert", ca.cert.string(), "--cert", client.cert.string(), "--key", client.key.string(),
                    server.url() + "/in"});
  ASSERT_EQ(with.status, 0) << with.err;
  auto without = Curl({"--cacert", ca.cert.string(), server.url() + "/in"});
  EXPECT_NE(without.status, 0);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].client_cert_cn, "sensor-7");
  // The private key must be readable and writable by its owner alone, mode 0600.
  EXPECT_EQ(std::filesystem::status(client.key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Nothing answers on a reserved port, and no other socket can take it while
// it is held, not even one with SO_REUSEADDR as servers set it.
TEST(ReservedPort, RefusesConnectionsAndCannotBeTaken) {
  ReservedPort reserved;
  ASSERT_GT(reserved.port(), 0);
  EXPECT_EQ(reserved.address(), "127.0.0.1:" + std::to_string(reserved.port()));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(reserved.port()));

  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  EXPECT_NE(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // errno is checked before the close, which could overwrite it.
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(client);

  int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  int one = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(other);
}

// Ports handed out are claimed across processes until the claimant exits:
// between a draw and the test server's bind, another test process must not be
// handed the same port, nor this process the same port twice. The forked child
// starts with the parent's random state, so without claims both would draw the
// very same ports.
TEST(FreePort, NoTwoProcessesAreHandedTheSamePort) {
  constexpr int kDraws = 300;
  // The first pipe carries the child's ports to the parent; the second carries no data, and its
  // closing tells the child to exit. Each side closes the ends it does not use, as a read sees end
  // of file only once every copy of the write end is closed.
  int ports[2], release[2];
  ASSERT_EQ(::pipe(ports), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ports[0]);
    ::close(release[1]);
    for (int i = 0; i < kDraws; ++i) {
      const int port = FreePort();
      // The child leaves through _exit, here and at its end, so it never returns into the test
      // runner it was forked from. Code 2 fails the parent's check of the exit status.
      if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(2);
    }
    ::close(ports[1]);
    char byte;
    (void)::read(release[0], &byte, 1);  // holds its claims until the parent is done
    ::_exit(0);
  }
  ::close(ports[1]);
  ::close(release[0]);
  // Reading to end of file means the parent starts drawing only after the child has drawn
  // everything, while the child still lives and holds its claims.
  std::set<int> childs;
  int port;
  while (::read(ports[0], &port, sizeof port) == sizeof port) childs.insert(port);
  ::close(ports[0]);
  // A set drops duplicates, so a repeated port would leave fewer than 300 entries.
  EXPECT_EQ(childs.size(), static_cast<size_t>(kDraws)) << "the child was handed a port twice";

  std::set<int> mine;
  for (int i = 0; i < kDraws; ++i) {
    port = FreePort();
    EXPECT_FALSE(childs.contains(port)) << port << " was handed to the child too";
    EXPECT_TRUE(mine.insert(port).second) << port << " was handed to this process twice";
  }
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ChildProcess, EnvironmentOutputAndExit) {
  ChildProcess p(
      {.args = {"/bin/sh", "-c", "echo \"$GREETING\"; echo oops >&2; exit 3"}, .env = {"GREETING=hi there"}});
  EXPECT_EQ(p.Wait(), 3);
  EXPECT_EQ(p.Stdout(), "hi there\n");
  EXPECT_EQ(p.Stderr(), "oops\n");
  // A child that has ended is never ready.
  EXPECT_FALSE(p.WaitForOutput("never written", 60s));
  // Holding the port bound keeps any other program from listening on it and making the wait
  // succeed.
  ReservedPort nobody;
  EXPECT_FALSE(p.WaitForPort(nobody.port(), 60s));

  EXPECT_THROW(ChildProcess({.args = {"/nonexistent/program"}}), std::runtime_error);
}

// Dead: no such process, or a zombie waiting for whoever adopted it.
bool Gone(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the process can be signalled.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain spaces or a ')', so the last one
  // is sought. In "123 (sleep) Z 1" the state letter is two characters after it. An unreadable
  // file gives an empty line and counts as not gone, so the caller's loop tries again.
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(ChildProcess, WaitsForOutputAndKillsOnDestruction) {
  pid_t pid, grandchild;
  {
    // The shell puts sleep in the background, prints its pid from $! and waits, so both processes
    // are still alive when the block ends.
    ChildProcess p({.args = {"/bin/sh", "-c", "sleep 600 & echo \"started $!\"; wait"}});
    ASSERT_TRUE(p.WaitForOutput("started", 20s)) << p.Describe();
    pid = p.pid();
    // "started " is 8 characters long; stoi stops at the newline after the pid.
    grandchild = std::stoi(p.Stdout().substr(8));
    EXPECT_TRUE(p.Running());
  }
  // Both the child and what it started are gone (the child is reaped, so
  // not even a zombie is left).
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The grandchild's end is not ours to wait for, so it is polled for up to 5 s (500 times 10 ms).
  for (int i = 0; i < 500 && !Gone(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Gone(grandchild));
}

// A peer server run the way later packages run theirs: a Python web server.
class PythonHttpPeer : public PeerServer {
 public:
  PythonHttpPeer() : PeerServer({"/usr/bin/python3"}) {}

 protected:
  util::Status Prepare() override {
    std::ofstream(dir() / "hello.txt") << "from the peer";
    return util::Ok();
  }
  // No directory is passed, and http.server then serves its working directory: hello.txt is found
  // only if the peer runs in dir().
  std::vector<std::string> Arguments() override {
    return {"-m", "http.server", "--bind", "127.0.0.1", std::to_string(port())};
  }
};

TEST(PeerServer, StartsOnAFreePortInItsDirectory) {
  TAVRIN_REQUIRE_PROGRAM("curl");
  PythonHttpPeer peer;
  TAVRIN_START_PEER(peer);
  auto res = Curl({"http://" + peer.address() + "/hello.txt"});
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out, "from the peer");
  // Kept before Stop, as the check afterwards needs the pid of a process that has ended.
  pid_t pid = peer.process()->pid();
  peer.Stop();
  EXPECT_EQ(::kill(pid, 0), -1);
}

class MissingPeer : public PeerServer {
 public:
  // One plain name and one wildcard path, neither of which exists; the error message must list
  // both in this order.
  MissingPeer() : PeerServer({"tavrin-no-such-server", "/nonexistent/*/bin/server"}) {}

 protected:
  std::vector<std::string> Arguments() override { return {}; }
};

TEST(PeerServer, MissingProgram) {
  MissingPeer peer;
  auto st = peer.Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrPeerMissing));
  EXPECT_EQ(st.error().Message(), "peer program not found: tavrin-no-such-server, /nonexistent/*/bin/server");
}

TEST(PeerServer, FindsTheHighestWildcardMatch) {
  TempDir dir;
  // Compared as text, "9" would sort after "16"; expecting 16 proves that the versions are
  // compared as numbers.
  for (const char* v : {"9", "15", "16"}) {
    auto p = dir.Write(std::string(v) + "/bin/server", "#!/bin/sh\n");
    // Write creates a plain file without execute permission, which a program needs.
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  EXPECT_EQ(FindPeerProgram({"tavrin-no-such-server", (dir.path() / "*/bin/server").string()}),
            (dir.path() / "16/bin/server").string());
}

}  // namespace
}  // namespace tavrin::testing
