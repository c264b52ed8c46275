// A small TACACS+ server (RFC 8907) for tests, on a free loopback port:
// ASCII login (GETUSER, GETPASS) and PAP against a table of users, and
// authorization answered from a table of (user, argument) rules. Every START
// and REQUEST it receives is recorded. One thread serves the connections in
// turn.
//
//   testing::TacacsServer tacacs("s3cret");
//   tacacs.AddUser("alice", "pw");
//   tacacs.Authorize("alice", "service=x", 1);  // PASS_ADD
//   ... connect to tacacs.address() ...
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin::testing {

class TacacsServer {
 public:
  struct Start {
    uint8_t minor_version, action, priv_lvl, authen_type, authen_service;
    std::string user, port, rem_addr;
  };
  struct Request {
    uint8_t authen_method, priv_lvl, authen_type, authen_service;
    std::string user, port, rem_addr;
    std::vector<std::string> args;
  };
  enum class Mode {
    kServe,    // answers as the tables say
    kSilent,   // reads the request and never answers
    kGarbage,  // answers with a packet of another protocol version
  };

  explicit TacacsServer(std::string secret);
  ~TacacsServer();
  TacacsServer(const TacacsServer&) = delete;
  TacacsServer& operator=(const TacacsServer&) = delete;

  void AddUser(const std::string& name, const std::string& password);
  // The status (1 PASS_ADD, 2 PASS_REPL, 0x10 FAIL, ...) of a REQUEST by the
  // user that carries the argument; FAIL when no rule matches.
  void Authorize(const std::string& user, const std::string& arg, uint8_t status);
  void SetMode(Mode mode) { mode_ = mode; }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Start> starts();
  std::vector<Request> requests();

 private:
  void Serve();
  void Handle(int fd);

  std::string secret_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<Mode> mode_{Mode::kServe};
  std::mutex mu_;
  std::map<std::string, std::string> users_;
  std::map<std::pair<std::string, std::string>, uint8_t> rules_;
  std::vector<Start> starts_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace tavrin::testing
