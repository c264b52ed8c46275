/*
 * Opens TCP connections for the LDAP client and hands them to libldap, either plain or carrying a
 * TLS 1.2 session begun with StartTLS. On the TLS path the socket is non-blocking while this code
 * dials, exchanges the StartTLS messages and runs the handshake, with a deadline on each wait; it
 * is then made blocking, with socket time-outs, because libldap takes over the reads and writes.
 * The attach functions put a layer under a new LDAP handle that moves the bytes and closes the
 * socket. Ownership therefore passes from the descriptor to the stream (on the TLS path) and then
 * to the handle, and a failed step releases what it was given.
 */
#include "security/providers/ldapprovider/tls12.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <lber.h>
#include <ldap.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "security/providers/ldapprovider/client.h"

// libldap's entry point for a connection the caller opened (ldap_init_fd(3));
// its prototype lives in a header the library does not install.
extern "C" int ldap_init_fd(ber_socket_t fd, int proto, const char* url, LDAP** ldp);

namespace tavrin::security::providers::ldapprovider {

namespace {

using Clock = std::chrono::steady_clock;

// ldap_init_fd(3)'s kind of connection whose I/O layer the caller
// supplies.
constexpr int kLDAPProtoExt = 4;

// The StartTLS extended request, message ID 1 (RFC 4511 section 4.14.1).
constexpr unsigned char kStartTLSRequest[] = {0x30, 0x1d, 0x02, 0x01, 0x01, 0x77, 0x18, 0x80, 0x16, '1', '.',
                                              '3',  '.',  '6',  '.',  '1',  '.',  '4',  '.',  '1',  '.', '1',
                                              '4',  '6',  '6',  '.',  '2',  '0',  '0',  '3',  '7'};
// The lengths inside the message are literals that do not follow an edit, so an added or dropped
// byte has to fail the build here rather than reach a server as a malformed request.
static_assert(sizeof kStartTLSRequest == 31);

// The longest StartTLS reply read: a result with a diagnostic text fits many
// times over.
constexpr size_t kMaxStartTLSReply = 64 * 1024;

// The offer, in order (the names are OpenSSL's for the code points of
// TLS12CipherSuites()). An OpenSSL built without weak suites, as Debian's
// is, leaves the two 3DES suites out of the hello.
constexpr const char* kCipherList =
    "DES-CBC3-SHA:AES128-SHA:AES256-SHA:AES128-SHA256:AES128-GCM-SHA256:AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-DES-CBC3-SHA:ECDHE-RSA-AES128-SHA:"
    "ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "P-256:P-384";
// RSA+SHA1 is the entry that the warning about SHA-1 after the handshake looks for.
constexpr const char* kSigalgs = "RSA+SHA256:RSA+SHA384:RSA+SHA1:ECDSA+SHA256:ECDSA+SHA384";

// The time left in the form poll takes, held between 0 and INT_MAX. It never goes negative, since
// poll reads a negative time-out as no limit. Fractions are cut off: with 0.9 ms left the result
// is 0.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

// Waits until the socket is ready for `events`; false when the deadline
// passed first.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  // An interrupted poll comes back here and the remaining time is computed anew, so repeated
  // signals cannot stretch the wait. Once the deadline has passed, poll gets 0 and still reports a
  // socket that is ready at that moment.
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, RemainingMs(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the next read or write reports it
  }
}

// Tries the resolved addresses in order and returns the first socket that connects, still
// non-blocking and owned by the caller. `last` keeps the reason of the latest failure, so when no
// address works the error tells only about the last one tried.
util::Result<int> DialNonBlocking(const std::string& host, const std::string& port, Clock::time_point deadline) {
  // An IPv6 address is bracketed for the messages only: host "::1" and port "389" read
  // "[::1]:389", while getaddrinfo gets the bare host.
  const std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return util::Fail(util::Sprintf("dial tcp %s: lookup %s: %s", address, host, ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, &::freeaddrinfo);
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    // Requests are small writes that wait for their answer (the StartTLS
    // request and the handshake's flights, the bind after them): with
    // Nagle's algorithm one of them waits for the server's delayed
    // acknowledgement, about 40 ms a login.
    int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
      last = std::string("setting TCP_NODELAY: ") + std::strerror(errno);
      ::close(fd);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
      last = std::strerror(errno);
      ::close(fd);
      continue;
    }
    // The deadline is common to all addresses, so running out of time ends the dial instead of
    // moving on to the next address.
    if (!WaitReady(fd, POLLOUT, deadline)) {
      ::close(fd);
      return util::Fail(util::Sprintf("dial tcp %s: i/o timeout", address));
    }
    // Becoming writable only says that the attempt ended, not how. SO_ERROR holds the outcome: 0
    // for a connection, otherwise the errno that connect would have given.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return fd;
    last = std::strerror(err);
    ::close(fd);
  }
  return util::Fail(util::Sprintf("dial tcp %s: %s", address, last));
}

// Sends the whole buffer or fails. One send may take only a part, so the pointer and the remaining
// size move by what was accepted, and a full socket buffer leads to a wait for POLLOUT within the
// same deadline.
util::Status SendAll(int fd, const void* data, size_t size, Clock::time_point deadline) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(fd, POLLOUT, deadline)) return util::Fail("i/o timeout");
      continue;
    }
    return util::Fail(util::ErrnoError("write"));
  }
  return util::Ok();
}

// Appends exactly `size` bytes read from the socket to `out`.
util::Status RecvExact(int fd, std::string& out, size_t size, Clock::time_point deadline) {
  char buf[4096];
  while (size > 0) {
    ssize_t n = ::recv(fd, buf, std::min(size, sizeof buf), 0);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      size -= static_cast<size_t>(n);
      continue;
    }
    // The peer closed before `size` bytes came, so the message is cut short. What did arrive has
    // already been appended to `out`.
    if (n == 0) return util::Fail("EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitReady(fd, POLLIN, deadline)) return util::Fail("i/o timeout");
      continue;
    }
    return util::Fail(util::ErrnoError("read"));
  }
  return util::Ok();
}

// One whole LDAP message, read by its BER length.
util::Result<std::string> ReadLDAPMessage(int fd, Clock::time_point deadline) {
  std::string msg;
  size_t total = 0;
  // The header is read one byte at a time because its size is not known beforehand and bytes past
  // the message must stay in the socket for the TLS handshake. For a reply starting 30 0c, the
  // loop ends after two bytes with total = 14, and the remaining 12 are read below.
  while (total == 0) {
    if (auto st = RecvExact(fd, msg, 1, deadline); !st) return util::Fail(st.error());
    auto n = BERElementLength(msg);
    if (!n) return util::Fail(n.error());
    total = *n;
  }
  // Checked before the contents are read: the length is the server's claim, and four length octets
  // can announce almost 4 GiB.
  if (total > kMaxStartTLSReply)
    return util::Fail(util::Sprintf("reply of %d bytes exceeds the limit of %d", total, kMaxStartTLSReply));
  if (auto st = RecvExact(fd, msg, total - msg.size(), deadline); !st) return util::Fail(st.error());
  return msg;
}

// A BER element: its tag and contents.
struct Element {
  unsigned char tag;
  std::string_view contents;
};

// Cuts the first element off `in` and leaves `in` at the one after it, so repeated calls walk
// through siblings. The contents are a view into the caller's bytes, valid only as long as those
// are. From 02 01 01 78 00 it returns tag 02 with contents 01, and `in` becomes 78 00.
util::Result<Element> NextElement(std::string_view& in) {
  auto n = BERElementLength(in);
  if (!n) return util::Fail(n.error());
  // 0 means that the header itself is incomplete; a length above in.size() means that the contents
  // are. Past this check in[1] exists and the substr below stays within the view.
  if (*n == 0 || *n > in.size()) return util::Fail("truncated element");
  size_t header = (static_cast<unsigned char>(in[1]) & 0x80) ? 2 + (static_cast<unsigned char>(in[1]) & 0x7f) : 2;
  Element e{static_cast<unsigned char>(in[0]), in.substr(header, *n - header)};
  in.remove_prefix(*n);
  return e;
}

// Reads a big-endian two's complement number of one to eight bytes. The first byte is taken as
// signed so that its top bit sets the sign: ff gives -1, 00 ff gives 255 and 01 00 gives 256.
util::Result<int64_t> Integer(std::string_view contents) {
  if (contents.empty() || contents.size() > 8) return util::Fail("bad integer");
  int64_t v = static_cast<signed char>(contents[0]);
  for (size_t i = 1; i < contents.size(); ++i) v = (v << 8) | static_cast<unsigned char>(contents[i]);
  return v;
}

// OpenSSL's queued errors as one text.
std::string OpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// A socket BIO that writes with MSG_NOSIGNAL: a peer that went away must not
// raise SIGPIPE in the server.
BIO_METHOD* NoSignalSocketMethod() {
  // Built once, on first use, and shared by the sessions; what differs between them, the
  // descriptor, is kept in each BIO's data pointer.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "ldap socket");
    BIO_meth_set_write(m, [](BIO* b, const char* data, int len) -> int {
      BIO_clear_retry_flags(b);
      ssize_t n = ::send(BIO_get_fd(b, nullptr), data, static_cast<size_t>(len), MSG_NOSIGNAL);
      // SSL_get_error relies on the retry flag to tell a socket that is merely not ready from a
      // broken one. The flag also matters after the handshake: a socket time-out shows up as
      // EAGAIN, and SSLIOFailure then passes it to libldap as a retry.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
      return static_cast<int>(n);
    });
    BIO_meth_set_read(m, [](BIO* b, char* data, int len) -> int {
      BIO_clear_retry_flags(b);
      ssize_t n = ::recv(BIO_get_fd(b, nullptr), data, static_cast<size_t>(len), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
      return static_cast<int>(n);
    });
    BIO_meth_set_ctrl(m, [](BIO* b, int cmd, long num, void* ptr) -> long {
      switch (cmd) {
        case BIO_C_SET_FD:
          // The descriptor is stored in the pointer itself, so there is nothing to free with the
          // BIO. OpenSSL refuses to read or write through a BIO that is not marked as initialised,
          // hence the next call.
          BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(ptr))));
          BIO_set_init(b, 1);
          (void)num;
          return 1;
        case BIO_C_GET_FD: {
          int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
          if (ptr) *static_cast<int*>(ptr) = fd;
          return fd;
        }
        // Nothing is buffered here, but OpenSSL flushes the BIO during the handshake and takes 0
        // for a failure, so this must not fall to the default.
        case BIO_CTRL_FLUSH: return 1;
        default: return 0;
      }
    });
    return m;
  }();
  return method;
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool IsTripleDES(uint16_t suite) { return suite == 0x000a || suite == 0xc012; }

}  // namespace

// The single owner of a socket and the session over it. SSL_free does not close the socket, as the
// BIO only borrows the descriptor, so the destructor does it. Code that closes the socket earlier
// must set fd to -1, or the destructor would close a number that may by then belong to another
// connection.
class TLS12Stream {
 public:
  int fd = -1;
  SSL* ssl = nullptr;
  ~TLS12Stream() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

// Defined here because the header only declares TLS12Stream, and deleting it needs the complete
// type.
void TLS12StreamDeleter::operator()(TLS12Stream* s) const { delete s; }

// Lists the code points in the order of the names in kCipherList. The handshake is configured from
// the names alone, so a change to one list has to be made in the other too.
const std::vector<uint16_t>& TLS12CipherSuites() {
  static const std::vector<uint16_t> suites{0x000a, 0x002f, 0x0035, 0x003c, 0x009c, 0x009d, 0xc009,
                                            0xc00a, 0xc012, 0xc013, 0xc014, 0xc023, 0xc027, 0xc02f,
                                            0xc02b, 0xc030, 0xc02c, 0xcca8, 0xcca9};
  return suites;
}

// Returns header plus contents, or 0 when more bytes are needed; 0 is unambiguous because a
// complete element has at least two bytes. Examples: 30 0c gives 14; 30 82 01 00 gives 2 + 2 + 256
// = 260; 30 82 01 gives 0, as one length octet is still to come. The contents need not be present,
// so callers compare the result with what they hold.
util::Result<size_t> BERElementLength(std::string_view prefix) {
  if (prefix.size() < 2) return size_t{0};
  // Five set low bits announce a tag that continues in further bytes, which would move the length
  // octets away from prefix[1], where this code reads them.
  if ((static_cast<unsigned char>(prefix[0]) & 0x1f) == 0x1f) return util::Fail("unsupported multi-byte BER tag");
  auto first = static_cast<unsigned char>(prefix[1]);
  if (first < 0x80) return size_t{2} + first;
  if (first == 0x80) return util::Fail("indefinite BER length");
  size_t octets = first & 0x7f;
  if (octets > 4) return util::Fail("BER length too long");
  if (prefix.size() < 2 + octets) return size_t{0};
  size_t len = 0;
  for (size_t i = 0; i < octets; ++i) len = (len << 8) | static_cast<unsigned char>(prefix[2 + i]);
  return 2 + octets + len;
}

// Walks down message, ID, operation and result code, checking each tag on the way. For 30 0c 02 01
// 01 78 07 0a 01 00 04 00 04 00 it returns 0, which means success; the two empty strings after the
// code are not looked at.
util::Result<int> StartTLSResultCode(std::string_view message) {
  auto msg = NextElement(message);
  if (!msg || msg->tag != 0x30) return util::Fail("not an LDAP message");
  std::string_view body = msg->contents;
  auto id = NextElement(body);
  if (!id || id->tag != 0x02) return util::Fail("no message ID");
  auto id_value = Integer(id->contents);
  // The request went out with ID 1, so its answer must carry the same. A notice of disconnection
  // is an extended response as well, but has ID 0 and is turned away here.
  if (!id_value || *id_value != 1) return util::Fail("not the reply to message ID 1");
  auto op = NextElement(body);
  if (!op || op->tag != 0x78) return util::Fail("not an extended response");
  std::string_view resp = op->contents;
  auto code = NextElement(resp);
  if (!code || code->tag != 0x0a) return util::Fail("no result code");
  auto v = Integer(code->contents);
  if (!v) return util::Fail(v.error());
  return static_cast<int>(*v);
}

// Counts up to the first certificate that fails to parse; those after it are not reached.
// TLS12StartTLS loads its roots with the same kind of loop, so the count tells how many it would
// read from the same text.
size_t CountPEMCertificates(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  size_t n = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  // The loop ends with an error in the queue even at the normal end of the text; left there, it
  // would turn up in a later OpenSSLErrors().
  ERR_clear_error();
  return n;
}

util::Result<TLS12StreamPtr> TLS12StartTLS(const TLS12Options& o) {
  const std::string address =
      (o.server.find(':') != std::string::npos ? "[" + o.server + "]" : o.server) + ":" + o.port;
  auto fd = DialNonBlocking(o.server, o.port, Clock::now() + o.dial_timeout);
  if (!fd) return util::Fail(util::Errorf("dial ldap server failed: %w", fd.error()));
  TLS12StreamPtr stream(new TLS12Stream);
  // From here the stream owns the socket, and the returns below close it by destroying the stream.
  stream->fd = *fd;

  // The exchange shares the dial's bound: a server that accepts and then
  // says nothing must not hold the login.
  auto deadline = Clock::now() + o.dial_timeout;
  if (auto st = SendAll(stream->fd, kStartTLSRequest, sizeof kStartTLSRequest, deadline); !st)
    return util::Fail(util::Errorf("failed to send STARTTLS request: %v", st.error().Message()));
  auto reply = ReadLDAPMessage(stream->fd, deadline);
  if (!reply) return util::Fail(util::Errorf("failed to read STARTTLS response: %v", reply.error().Message()));
  logctl::Debugf("STARTTLS response: %x", *reply);
  auto code = StartTLSResultCode(*reply);
  // A reply that cannot be parsed and one with a non-zero code are reported alike, with the raw
  // bytes in hex so that the server's answer can be examined.
  if (!code || *code != 0) return util::Fail(util::Sprintf("STARTTLS rejected: %x", *reply));

  logctl::Debugf("STARTTLS + TLS handshake started");
  // Freed when the function returns, while the session lives on: SSL_new takes its own reference
  // to the context.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) return util::Fail("TLS handshake failed: " + OpenSSLErrors());
  // Both bounds are needed. Without the upper one TLS 1.3 could be negotiated, and its suites are
  // not governed by the cipher list set below.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  // The 3DES suites and the SHA-1 signature offer, kept for old servers,
  // are below every higher security level.
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION);
  // The cipher call succeeds as long as one name is usable and skips names the library does not
  // have, so a build without 3DES still passes here.
  if (SSL_CTX_set_cipher_list(ctx.get(), kCipherList) != 1 || SSL_CTX_set1_groups_list(ctx.get(), kGroups) != 1 ||
      SSL_CTX_set1_sigalgs_list(ctx.get(), kSigalgs) != 1)
    return util::Fail("TLS handshake failed: setting the TLS 1.2 offer: " + OpenSSLErrors());
  if (o.skip_verify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Roots given in ca_pem are used instead of the system's, not in addition to them.
    if (o.ca_pem.empty()) {
      SSL_CTX_set_default_verify_paths(ctx.get());
    } else {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(o.ca_pem.data(), static_cast<int>(o.ca_pem.size())),
                                                    &BIO_free);
      while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        // The store holds its own reference, so this one has to be dropped.
        X509_free(cert);
      }
      ERR_clear_error();
    }
  }
  stream->ssl = SSL_new(ctx.get());
  if (!stream->ssl) return util::Fail("TLS handshake failed: " + OpenSSLErrors());
  BIO* bio = BIO_new(NoSignalSocketMethod());
  BIO_set_fd(bio, stream->fd, BIO_NOCLOSE);
  // The same BIO serves both directions. SSL_set_bio then takes over a single reference, which
  // SSL_free releases, so the BIO must not be freed here.
  SSL_set_bio(stream->ssl, bio, bio);
  if (IsIPLiteral(o.server)) {
    // No server name for an address (RFC 6066); the certificate must name
    // the address instead.
    if (!o.skip_verify) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream->ssl), o.server.c_str());
  } else {
    SSL_set_tlsext_host_name(stream->ssl, o.server.c_str());
    // Without an expected name OpenSSL checks only the chain, and a valid certificate issued to
    // another host would pass.
    if (!o.skip_verify) SSL_set1_host(stream->ssl, o.server.c_str());
  }

  // A fresh allowance, independent of how long the dial and the StartTLS exchange took.
  auto hs_deadline = Clock::now() + o.handshake_timeout;
  for (;;) {
    // SSL_get_error also looks at the thread's error queue; an old entry would make a plain wait
    // for data look like a fatal error.
    ERR_clear_error();
    int r = SSL_connect(stream->ssl);
    if (r == 1) break;
    int e = SSL_get_error(stream->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!WaitReady(stream->fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, hs_deadline))
        return util::Fail("handshake timed out");
      continue;
    }
    std::string cause = OpenSSLErrors();
    if (long v = SSL_get_verify_result(stream->ssl); v != X509_V_OK)
      cause += std::string(cause.empty() ? "" : ": ") + X509_verify_cert_error_string(v);
    if (cause.empty()) cause = e == SSL_ERROR_SYSCALL ? "connection closed by the server" : "handshake failed";
    return util::Fail(util::Sprintf("TLS handshake failed: %s", cause));
  }

  const uint16_t suite = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(stream->ssl));
  logctl::Debugf("STARTTLS + TLS handshake completed");
  logctl::Debugf("Negotiated TLS version: %x", SSL_version(stream->ssl));
  logctl::Debugf("Cipher Suite: %x", suite);
  if (IsTripleDES(suite))
    logctl::Warnf("ldap: the TLS 1.2 session with %s uses the weak 3DES cipher suite %s", address,
                  SSL_CIPHER_get_name(SSL_get_current_cipher(stream->ssl)));
  // Suites with plain RSA key exchange have no such signature; the call then fails and nothing is
  // logged.
  if (int nid = NID_undef; SSL_get_peer_signature_nid(stream->ssl, &nid) == 1 && nid == NID_sha1)
    logctl::Warnf("ldap: the server %s signed the TLS 1.2 key exchange with SHA-1", address);

  // libldap waits for data with poll and then reads with blocking calls;
  // the socket bounds each of them.
  int flags = ::fcntl(stream->fd, F_GETFL);
  ::fcntl(stream->fd, F_SETFL, flags & ~O_NONBLOCK);
  SetSocketTimeouts(stream->fd, o.io_timeout);
  return stream;
}

util::Result<int> DialTCP(const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
  auto fd = DialNonBlocking(host, port, Clock::now() + timeout);
  if (!fd) return fd;
  int flags = ::fcntl(*fd, F_GETFL);
  ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void SetSocketTimeouts(int fd, std::chrono::milliseconds timeout) {
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. A time-out of
  // zero sets no limit at all.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

namespace {

TLS12Stream* StreamOf(Sockbuf_IO_Desc* sbiod) { return static_cast<TLS12Stream*>(sbiod->sbiod_pvt); }

// A read or write that OpenSSL could not finish, in the errno terms libldap
// understands: a retry, the end of the stream, or a broken connection.
ber_slen_t SSLIOFailure(SSL* ssl, int r) {
  // The callers clear the error queue before their SSL call and come here directly after it, since
  // the verdict depends on both the queue and `r`. 0 is the end of the stream, announced by the
  // peer's closing alert.
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: errno = EWOULDBLOCK; return -1;
    case SSL_ERROR_ZERO_RETURN: return 0;
    default:
      ERR_clear_error();
      errno = ECONNRESET;
      return -1;
  }
}

// Makes libldap read and write through the TLS session. The layer's private pointer is the
// TLS12Stream passed to ber_sockbuf_add_io; closing ends the connection but keeps the object, and
// removing the layer deletes it.
Sockbuf_IO kSSLSockbufIO = {
    /* sbi_setup */ [](Sockbuf_IO_Desc* sbiod, void* arg) -> int {
      sbiod->sbiod_pvt = arg;
      return 0;
    },
    /* sbi_remove */
    [](Sockbuf_IO_Desc* sbiod) -> int {
      delete StreamOf(sbiod);
      sbiod->sbiod_pvt = nullptr;
      return 0;
    },
    /* sbi_ctrl */
    [](Sockbuf_IO_Desc* sbiod, int opt, void* arg) -> int {
      // Records OpenSSL holds already decrypted are data the socket's
      // readiness does not show.
      if (opt == LBER_SB_OPT_DATA_READY) {
        auto* s = StreamOf(sbiod);
        return s && s->ssl && SSL_pending(s->ssl) > 0 ? 1 : 0;
      }
      return LBER_SBIOD_CTRL_NEXT(sbiod, opt, arg);
    },
    /* sbi_read */
    [](Sockbuf_IO_Desc* sbiod, void* buf, ber_len_t len) -> ber_slen_t {
      auto* s = StreamOf(sbiod);
      if (!s || !s->ssl) return 0;
      ERR_clear_error();
      int r = SSL_read(s->ssl, buf, static_cast<int>(std::min<ber_len_t>(len, INT_MAX)));
      return r > 0 ? r : SSLIOFailure(s->ssl, r);
    },
    /* sbi_write */
    [](Sockbuf_IO_Desc* sbiod, void* buf, ber_len_t len) -> ber_slen_t {
      auto* s = StreamOf(sbiod);
      if (!s || !s->ssl) {
        errno = EPIPE;
        return -1;
      }
      ERR_clear_error();
      int r = SSL_write(s->ssl, buf, static_cast<int>(std::min<ber_len_t>(len, INT_MAX)));
      return r > 0 ? r : SSLIOFailure(s->ssl, r);
    },
    /* sbi_close */
    [](Sockbuf_IO_Desc* sbiod) -> int {
      if (auto* s = StreamOf(sbiod)) {
        // Has to come before the close, as it sends the closing alert over the socket. It is
        // called once and does not wait for the peer's alert.
        if (s->ssl) SSL_shutdown(s->ssl);
        ERR_clear_error();
        if (s->fd >= 0) ::close(s->fd);
        s->fd = -1;
      }
      return 0;
    },
};

// The plain socket under libldap (and under its TLS layer): libldap's own
// writes with write(2), and a peer that went away would raise SIGPIPE in
// the server.
int FdOf(Sockbuf_IO_Desc* sbiod) { return static_cast<int>(reinterpret_cast<intptr_t>(sbiod->sbiod_pvt)); }

// The private pointer holds the descriptor number itself, so removal has nothing to free, and
// closing stores -1 to keep a second close from hitting a reused number.
Sockbuf_IO kTCPSockbufIO = {
    /* sbi_setup */ [](Sockbuf_IO_Desc* sbiod, void* arg) -> int {
      sbiod->sbiod_pvt = arg;
      return 0;
    },
    /* sbi_remove */ [](Sockbuf_IO_Desc*) -> int { return 0; },
    /* sbi_ctrl */
    [](Sockbuf_IO_Desc* sbiod, int opt, void* arg) -> int {
      if (opt == LBER_SB_OPT_DATA_READY) return 0;  // nothing is buffered here
      return LBER_SBIOD_CTRL_NEXT(sbiod, opt, arg);
    },
    /* sbi_read */
    [](Sockbuf_IO_Desc* sbiod, void* buf, ber_len_t len) -> ber_slen_t {
      for (;;) {
        ssize_t n = ::recv(FdOf(sbiod), buf, len, 0);
        if (n < 0 && errno == EINTR) continue;
        return n;
      }
    },
    /* sbi_write */
    [](Sockbuf_IO_Desc* sbiod, void* buf, ber_len_t len) -> ber_slen_t {
      for (;;) {
        ssize_t n = ::send(FdOf(sbiod), buf, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n;
      }
    },
    /* sbi_close */
    [](Sockbuf_IO_Desc* sbiod) -> int {
      if (int fd = FdOf(sbiod); fd >= 0) ::close(fd);
      sbiod->sbiod_pvt = reinterpret_cast<void*>(static_cast<intptr_t>(-1));
      return 0;
    },
};

}  // namespace

util::Result<LDAP*> AttachTCPToLDAP(int fd, const std::string& url) {
  LDAP* ld = nullptr;
  if (int rc = ldap_init_fd(fd, kLDAPProtoExt, url.c_str(), &ld); rc != LDAP_SUCCESS) {
    ::close(fd);
    return util::Fail(util::Sprintf("ldap: opening the connection failed: %s", ldap_err2string(rc)));
  }
  Sockbuf* sb = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || !sb ||
      ber_sockbuf_add_io(sb, &kTCPSockbufIO, LBER_SBIOD_LEVEL_PROVIDER,
                         reinterpret_cast<void*>(static_cast<intptr_t>(fd))) != 0) {
    // The layer that would close the socket is not in place on this path, so unbinding frees the
    // handle and the descriptor is closed separately.
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    ::close(fd);
    return util::Fail("ldap: opening the connection failed");
  }
  return ld;
}

// Taking the stream by value is what makes the early returns close the connection. It is released
// only after the layer has accepted the pointer; releasing it sooner would leak the session on
// failure, and not releasing it would leave two owners.
util::Status TLS12AttachToLDAP(TLS12StreamPtr stream, const std::string& url, LDAP** out) {
  *out = nullptr;
  LDAP* ld = nullptr;
  if (int rc = ldap_init_fd(stream->fd, kLDAPProtoExt, url.c_str(), &ld); rc != LDAP_SUCCESS)
    return util::Fail(util::Sprintf("ldap: wrapping the TLS stream failed: %s", ldap_err2string(rc)));
  Sockbuf* sb = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || !sb ||
      ber_sockbuf_add_io(sb, &kSSLSockbufIO, LBER_SBIOD_LEVEL_PROVIDER, stream.get()) != 0) {
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return util::Fail("ldap: wrapping the TLS stream failed");
  }
  stream.release();  // the sockbuf layer owns it now
  *out = ld;
  return util::Ok();
}

}  // namespace tavrin::security::providers::ldapprovider
