// The TLS 1.2 StartTLS path of the LDAP client: the StartTLS exchange
// written and read here, an OpenSSL handshake with the fixed TLS 1.2 offer,
// and the finished session handed to libldap as its transport. Internal to
// the package (and its fuzz target).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/util/error.h"

typedef struct ldap LDAP;

namespace tavrin::security::providers::ldapprovider {

struct TLS12Options {
  std::string server, port;
  bool skip_verify = false;
  std::string ca_pem;  // extra roots; "" for the system's
  std::chrono::milliseconds dial_timeout{20000};
  std::chrono::milliseconds handshake_timeout{20000};
  // Bounds each blocking read and write once libldap owns the session.
  std::chrono::milliseconds io_timeout{60000};
};

// The socket and the TLS session over it.
class TLS12Stream;
struct TLS12StreamDeleter {
  void operator()(TLS12Stream* s) const;
};
using TLS12StreamPtr = std::unique_ptr<TLS12Stream, TLS12StreamDeleter>;

// Dials, sends the StartTLS request, reads its reply and, when the server
// accepted, runs the handshake. Every failure closes the socket.
util::Result<TLS12StreamPtr> TLS12StartTLS(const TLS12Options& options);

// A libldap handle whose connection is the stream (the handle owns it from
// here on, also when this fails).
util::Status TLS12AttachToLDAP(TLS12StreamPtr stream, const std::string& url, LDAP** out);

// A libldap handle over the plain connected socket, written to without
// SIGPIPE (the handle owns the socket from here on, also when this fails).
util::Result<LDAP*> AttachTCPToLDAP(int fd, const std::string& url);

// A TCP connection to host:port (each address in turn) within the time-out;
// the socket is returned in blocking mode. Errors read "dial tcp ...".
util::Result<int> DialTCP(const std::string& host, const std::string& port, std::chrono::milliseconds timeout);

// Bounds every blocking read and write on the socket.
void SetSocketTimeouts(int fd, std::chrono::milliseconds timeout);

// The number of PEM certificates in the text that parse.
size_t CountPEMCertificates(std::string_view pem);

// The result code of an LDAP message that is the reply to the StartTLS
// request (message ID 1, an extended response); an error for anything else.
util::Result<int> StartTLSResultCode(std::string_view message);

// The length of the whole BER element that `prefix` begins (tag, length
// octets and contents), once the prefix holds its length octets; 0 while it
// does not yet. Fails for an indefinite or over-long length.
util::Result<size_t> BERElementLength(std::string_view prefix);

}  // namespace tavrin::security::providers::ldapprovider
