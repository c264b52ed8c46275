// Real peer servers for tests (PostgreSQL, NATS, InfluxDB, LDAP, ...): a
// subclass names the program and its arguments; PeerServer finds the binary,
// gives it a free loopback port and a temporary directory, starts it, waits
// until it is ready and stops it again.
//
//   class NatsPeer : public testing::PeerServer {
//    public:
//     NatsPeer() : PeerServer({"nats-server"}) {}
//    protected:
//     std::vector<std::string> Arguments() override {
//       return {"-a", "127.0.0.1", "-p", std::to_string(port()), "-sd", (dir() / "js").string(), "-js"};
//     }
//   };
//
//   TEST(Queue, Publishes) {
//     NatsPeer nats;
//     TAVRIN_START_PEER(nats);  // skips (locally) or fails (TAVRIN_REQUIRE_PEERS=1) without the binary
//     ... connect to 127.0.0.1:nats.port() ...
//   }
//
// A suite sharing one server starts it in SetUpTestSuite with the same macro.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/util/error.h"
#include "testing/process.h"
#include "testing/testing.h"

namespace tavrin::testing {

// On the chain of Start's error when no candidate program exists.
inline const util::Error ErrPeerMissing = util::Error::Sentinel("peer program not found");

// The first candidate that exists: a name looked up on PATH (and the sbin
// directories), or an absolute path, which may hold shell wildcards
// ("/usr/lib/postgresql/*/bin/postgres"; the highest match wins). "" if none.
std::string FindPeerProgram(const std::vector<std::string>& candidates);

class PeerServer {
 public:
  explicit PeerServer(std::vector<std::string> program_candidates);
  virtual ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  // Finds the program (ErrPeerMissing when absent), runs Prepare, starts the
  // server and waits until it is ready, then runs AfterStart. A server that
  // ends before it is ready is tried again on another port (a port taken in
  // the meantime); the error carries the server's output.
  util::Status Start();
  void Stop();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::string& program() const { return program_; }
  ChildProcess* process() { return process_.get(); }

 protected:
  // Before the server starts, with program(), port() and dir() set (initdb and the like).
  virtual util::Status Prepare() { return util::Ok(); }
  // The arguments after the program.
  virtual std::vector<std::string> Arguments() = 0;
  // "NAME=VALUE" entries for the server's environment.
  virtual std::vector<std::string> Environment() { return {}; }
  // A text whose appearance in the output means ready; by default the port accepting.
  virtual std::optional<std::string> ReadyText() { return std::nullopt; }
  // After the server is ready (create a database, a user, ...).
  virtual util::Status AfterStart() { return util::Ok(); }
  virtual std::chrono::milliseconds StartTimeout() { return std::chrono::seconds(30); }

  // Runs a helper program to its end (found like the server's candidates
  // when given without "/"); fails with its output when its status is not 0.
  util::Status RunTool(std::vector<std::string> args, std::vector<std::string> env = {});

 private:
  std::vector<std::string> candidates_;
  std::string program_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tavrin::testing

// Starts a PeerServer in a test body or a SetUp: skips the test when the peer
// program is missing, or fails it when peers are required; fails on any other
// start error.
#define TAVRIN_START_PEER(server)                                                                                     \
  do {                                                                                                                \
    auto tavrin_peer_status_ = (server).Start();                                                                      \
    if (!tavrin_peer_status_) {                                                                                       \
      if (tavrin_peer_status_.error().Is(::tavrin::testing::ErrPeerMissing) && !::tavrin::testing::PeersRequired()) { \
        GTEST_SKIP() << tavrin_peer_status_.error().Message();                                                        \
      }                                                                                                               \
      FAIL() << tavrin_peer_status_.error().Message();                                                                \
    }                                                                                                                 \
  } while (0)
