// The TACACS+ client (RFC 8907): authentication START and CONTINUE (ASCII
// login and PAP) and authorization REQUEST over TCP, bodies obfuscated with
// the MD5 pad of the shared secret. Each session has a connection of its
// own; nothing outlives the call that made it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"

namespace tavrin::security::authentication::tacacsplus {

// The peer broke the protocol (bad header, wrong sequence, short body, ...).
inline const util::Error ErrProtocol = util::Error::Sentinel("TACACS+ protocol error");
inline const util::Error ErrTimeout = util::Error::Sentinel("TACACS+ i/o timeout");

enum AuthenType : uint8_t { kAuthenTypeASCII = 1, kAuthenTypePAP = 2, kAuthenTypeCHAP = 3 };
enum AuthenStatus : uint8_t {
  kAuthenPass = 1,
  kAuthenFail = 2,
  kAuthenGetData = 3,
  kAuthenGetUser = 4,
  kAuthenGetPass = 5,
  kAuthenRestart = 6,
  kAuthenError = 7,
  kAuthenFollow = 0x21,
};
enum AuthorStatus : uint8_t {
  kAuthorPassAdd = 1,
  kAuthorPassRepl = 2,
  kAuthorFail = 0x10,
  kAuthorError = 0x11,
  kAuthorFollow = 0x21,
};

struct AuthenStart {
  uint8_t action = 1;  // login
  uint8_t priv_lvl = 1;
  uint8_t authen_type = kAuthenTypeASCII;
  uint8_t authen_service = 1;  // login
  std::string user, port, rem_addr, data;
};

struct AuthenReply {
  uint8_t status = 0;
  uint8_t flags = 0;  // 0x01: the server will not echo the next answer
  std::string server_msg, data;
};

struct AuthorRequest {
  uint8_t authen_method = 6;  // TACACS+
  uint8_t priv_lvl = 15;
  uint8_t authen_type = kAuthenTypeASCII;
  uint8_t authen_service = 0;
  std::string user, port, rem_addr;
  std::vector<std::string> args;
};

struct AuthorResponse {
  uint8_t status = 0;
  std::vector<std::string> args;
  std::string server_msg, data;
};

struct ClientOptions {
  std::chrono::milliseconds read_timeout{45000};
  std::chrono::milliseconds write_timeout{45000};
  // Bounds the connection set-up and each wait for the next step of a
  // session the caller keeps open.
  std::chrono::milliseconds idle_timeout{120000};
};

class Connection;

// An authentication session whose last reply asked for more (GETUSER,
// GETPASS, GETDATA). Closed when it goes.
class AuthenSession {
 public:
  ~AuthenSession();
  AuthenSession(const AuthenSession&) = delete;
  AuthenSession& operator=(const AuthenSession&) = delete;

  // Sends a CONTINUE with the answer; the reply may ask again.
  util::Result<AuthenReply> Continue(std::string_view user_msg);
  // Sends a CONTINUE with the abort flag and drops the connection.
  void Close();
  bool open() const { return conn_ != nullptr; }

 private:
  friend class Client;
  explicit AuthenSession(std::unique_ptr<Connection> conn);
  std::unique_ptr<Connection> conn_;
};

class Client {
 public:
  Client(std::string address, std::string secret, ClientOptions options = {});

  struct StartResult {
    AuthenReply reply;
    // Open when the reply asks for more; null once the session ended.
    std::unique_ptr<AuthenSession> session;
  };
  util::Result<StartResult> SendAuthenStart(const AuthenStart& start) const;
  util::Result<AuthorResponse> SendAuthorRequest(const AuthorRequest& request) const;

  const std::string& address() const { return address_; }

 private:
  std::string address_, secret_;
  ClientOptions options_;
};

namespace detail {
// The de-obfuscated bodies of the server's replies.
util::Result<AuthenReply> ParseAuthenReply(const std::vector<uint8_t>& body);
util::Result<AuthorResponse> ParseAuthorResponse(const std::vector<uint8_t>& body);
}  // namespace detail

}  // namespace tavrin::security::authentication::tacacsplus
