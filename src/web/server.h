// The HTTP/1.1 server over Boost.Beast, seen through a small API: listeners
// (TCP with or without TLS, unix-domain sockets), graceful shutdown, and the
// request context that handlers receive. Asio and Beast stay in the .cpp
// files; this header only names the executors.
//
// Threads: connections are coroutines on the I/O pool, one strand each, and
// so is each listener's accept loop (which also bounds the TLS handshakes in
// progress, see ServerOptions); the handler of a request runs on the
// handler pool (it may block), and its body reads and reply writes are
// carried out by the connection's strand. A reply whose body is a reader
// (SendReader) is pulled by the strand itself after the handler has
// returned.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fileapi/io.h"
#include "lib/util/error.h"
#include "lib/webctx/webctx.h"

namespace tavrin::vxsync {
class IoPool;
class BlockingPool;
}  // namespace tavrin::vxsync

namespace tavrin::web {

using webctx::Context;
class WebSocket;
struct WebSocketOptions;

// ---- TLS ----

enum class TLSVersion { Any = 0, TLS10, TLS11, TLS12, TLS13 };

// Which client certificates the server asks for. A presented certificate is
// always verified against the client authorities; an unverifiable one fails
// the handshake.
enum class ClientAuth {
  None,             // not requested
  VerifyIfGiven,    // requested, a client without one is admitted
  RequireAndVerify  // required
};

struct TLSServerOptions {
  std::string cert_file;  // PEM: the certificate chain, leaf first
  std::string key_file;   // PEM: the private key
  ClientAuth client_auth = ClientAuth::None;
  std::vector<std::string> client_ca_files;  // PEM files of trusted client authorities
  TLSVersion min_version = TLSVersion::TLS12;
  TLSVersion max_version = TLSVersion::Any;  // Any: no highest
  // TLS 1.2 suites by standard name ("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256")
  // or OpenSSL name; empty keeps the library's choice. TLS 1.3 suites are fixed.
  std::vector<std::string> cipher_suites;
};

struct TLSClientOptions {
  std::vector<std::string> ca_files;  // trusted server authorities; empty: the system store
  std::string cert_file, key_file;    // this side's certificate, optional
  std::string server_name;            // name to verify and send (SNI); empty: the URL's host
  TLSVersion min_version = TLSVersion::TLS12;
  TLSVersion max_version = TLSVersion::Any;
  std::vector<std::string> cipher_suites;
};

// Loaded certificates, keys and settings, shared by listeners or clients.
class TLSContext;
// Fails when a file cannot be read, the key does not match the certificate,
// or a cipher suite name is unknown.
util::Result<std::shared_ptr<TLSContext>> NewServerTLS(const TLSServerOptions& o);
util::Result<std::shared_ptr<TLSContext>> NewClientTLS(const TLSClientOptions& o);

// ---- the connection a request came over ----

struct PeerCertificate {
  std::string subject;      // RFC 2253 form
  std::string common_name;  // first CN of the subject, "" when none
  std::string issuer;
  std::string pem;
};

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct ConnInfo {
  std::string transport;  // "tcp" or "unix"
  std::string local_addr;
  std::string remote_addr;  // "host:port"; for unix sockets "@" or the peer's path
  bool tls = false;
  std::string tls_version;  // "TLSv1.3"
  std::string cipher;       // standard name
  std::string server_name;  // SNI sent by the client
  // The client's certificate chain, leaf first, as verified; empty when the
  // client sent none.
  std::vector<PeerCertificate> peer_chain;
  std::optional<PeerCredentials> peer_credentials;  // unix sockets (SO_PEERCRED)
};

// The context of a request served by this server: webctx's Context plus the
// connection, streaming and upgrade.
class RequestContext : public webctx::Context {
 public:
  virtual const ConnInfo& Connection() const = 0;
  // The request headers, changeable by pre-routing middleware.
  virtual webctx::Headers& MutableRequestHeaders() = 0;
  // Sends what has been written so far (status and headers first).
  virtual util::Status Flush() = 0;
  // Turns the connection into a websocket (see websocket.h).
  virtual util::Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(const WebSocketOptions& o) = 0;
  virtual util::Status UpgradeWebSocketAsync(
      const WebSocketOptions& o, std::move_only_function<void(util::Result<std::unique_ptr<WebSocket>>)> done) = 0;
  // See SendReader below.
  virtual util::Status SendReader(int status, std::unique_ptr<fileapi::Reader> body, uint64_t size) = 0;
  // See WriteShared below.
  virtual util::Status WriteShared(std::shared_ptr<const std::string> body) = 0;
};

// The server's context behind a Context, or nullptr (in-memory contexts).
RequestContext* AsRequestContext(Context& c);
const ConnInfo* Connection(const Context& c);
// Flush of a server context; success and nothing else for other contexts.
util::Status Flush(Context& c);

// Answers with `size` bytes of `body` as the reply's body, pulled by the
// connection in 64 KiB reads on its strand once the handler has returned, so
// that no handler thread waits on the client for the length of a transfer.
// The status and headers go out as they are now, with "Content-Length: size"
// and no compression; writes after this call fail. The body is released
// (closed first when it is a fileapi::Closer) when its last byte went out,
// the connection broke or the server closed it. A body that ends or fails
// before `size` bytes cuts the reply and closes the connection, so the
// client sees it incomplete. Its reads run on an I/O thread: a file or bytes
// in memory, never a source that waits on others. A HEAD request or a status
// without a body reads nothing. Other contexts (in memory) copy the body
// through Write before returning.
util::Status SendReader(Context& c, int status, std::unique_ptr<fileapi::Reader> body, uint64_t size);
// Writes `body` as Context::Write does, for bytes made once and served to
// many requests: when they are the whole body, the connection sends them
// from where they lie after the head, holding `body` until they are out,
// instead of copying them into the reply (with more bytes around them, or
// compressed by the server, they are copied as any write). Other contexts
// copy them through Write.
util::Status WriteShared(Context& c, std::shared_ptr<const std::string> body);
// The piece a pulled body is read in.
inline constexpr size_t kPullChunk = 64 * 1024;

// Compression of one reply, decided when its headers go out: gzip at the
// level when `compress` answers true for the status and reply headers, the
// reply has a body, carries no "Content-Encoding" yet, and (when its whole
// body is known at that moment) is at least min_size bytes.
struct CompressionPolicy {
  int level = -1;  // zlib level, -1 default
  size_t min_size = 0;
  std::function<bool(int status, const webctx::Headers& reply)> compress;
};
// Asks the server to compress this request's reply under the policy.
void CompressReply(Context& c, std::shared_ptr<const CompressionPolicy> policy);
inline constexpr std::string_view kCompressionKey = "web.compression";

// ---- the server ----

// Serving ended by Shutdown or Close.
inline const util::Error ErrServerClosed = util::Error::Sentinel("http: Server closed");

struct ServerOptions {
  // Time from the first byte of a request to the end of its headers.
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(60)};
  // Whole request (headers and body) / whole reply; zero: no limit.
  std::chrono::milliseconds read_timeout{0};
  std::chrono::milliseconds write_timeout{0};
  // Waiting for the next request on a kept-alive connection.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // Longest wait for one body read or one reply write without progress
  // (slow clients); a buffered body that stalls this long is answered 408.
  std::chrono::milliseconds inactivity_timeout{std::chrono::seconds(60)};
  // The least rate a request body must arrive at: its reads may wait for the
  // client body_grace in all, plus one second for every min_body_rate bytes
  // that came, so that a body trickled in (a byte a second never stalls)
  // holds its connection no longer than that. A buffered body cut this way
  // is answered 408, like one that stalls. Zero: no least rate.
  uint64_t min_body_rate = 0;
  std::chrono::milliseconds body_grace{std::chrono::seconds(30)};
  // The request line and headers together; beyond: 431 and close.
  size_t max_header_bytes = 1 << 20;
  // Reply bytes gathered before they go out (a smaller reply is sent at once
  // with its length).
  size_t write_buffer = 64 * 1024;
  // Where handlers run; the server makes its own pool when none is given.
  vxsync::BlockingPool* handler_pool = nullptr;
  size_t handler_threads = 32;

  // A request's body is read whole by the connection before its handler
  // runs, so that no handler thread ever waits on a client: up to
  // body_memory bytes in memory, the rest in an unnamed file (mode 0600) in
  // spool_dir (empty: the system's temporary directory) that goes with the
  // request. Handlers can read it any number of times (RewindBody).
  size_t body_memory = 1 << 20;
  std::string spool_dir;
  // Bodies announced or found longer than this are not read on: the handler
  // runs with a body whose reads fail with ErrBodyTooLarge, and the
  // connection closes after the reply. Zero: no limit.
  uint64_t body_limit = 0;
  // The body limit of the request's route, from its head (App::BodyLimit):
  // when lower than body_limit it holds instead, in the same way, so that a
  // route taking small bodies refuses a long one (chunked too) at its own
  // limit rather than after the whole body was read. Zero: none.
  std::function<uint64_t(const Context&)> route_body_limit;
  // Requests whose body reaches the handler as a stream instead (large
  // uploads); multipart bodies are always streamed. The handler's reads
  // then run under the same deadlines.
  std::function<bool(const Context&)> stream_body;
  // TLS handshakes in progress at once on one TCP listener, and from one
  // peer address (the client's address without its port); zero: no bound.
  // Connections beyond a bound wait, doing no work, for a place (at most
  // the read_header_timeout, 30 s when unset): oldest first while fewer
  // wait than max_handshakes, newest first beyond (a flood's backlog does
  // not hold back a newcomer), those waiting 10 s closed then, and beyond
  // max_handshakes_waiting in all the oldest closed. A connection whose
  // address is at its bound waits for one of that address's handshakes to
  // end, while the others go on; beyond max_peer_waiting waiting
  // connections of one address, a new one is closed at once.
  size_t max_handshakes = 0;
  size_t max_peer_handshakes = 0;
  size_t max_peer_waiting = 256;
  size_t max_handshakes_waiting = 1024;
  // A bounded handshake still in progress this long after it took its
  // place, its thread not behind (the check's timer late by less than
  // half of this), waits for its client: it gives its place on the
  // listener back and goes on, counted against its address's bound only,
  // up to max_slow_handshakes of them (beyond, it keeps its place). So slow
  // or stalled clients cannot hold every place while others wait. Zero:
  // a handshake keeps its place to its end.
  std::chrono::milliseconds handshake_slow_after{50};
  size_t max_slow_handshakes = 1024;
  // Where the TLS handshakes of TCP listeners run: a pool of their own, so
  // that a flood of new connections takes its threads and not those of the
  // established connections (the I/O pool's); a connection moves to its
  // I/O thread once its handshake is done. The pool must outlive the
  // server's connections. Null: on the connection's I/O thread.
  vxsync::IoPool* handshake_io = nullptr;
  // Requests (with their body read) whose whole handling never blocks:
  // they run on the connection's I/O strand, with no hand-over to the
  // handler pool and back; their reply is gathered in memory and written
  // when the handler returns. App::NeverBlocks is the usual predicate.
  std::function<bool(const Context&)> never_blocks;
};

class Listener {
 public:
  Listener() = default;
  // "127.0.0.1:8443", "[::1]:80" or the socket path.
  std::string Address() const;
  int Port() const;  // 0 for unix sockets
  // Stops accepting on this listener; connections already open go on.
  void Stop();

 private:
  friend class Server;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class Server {
 public:
  Server(vxsync::IoPool& io, webctx::Handler handler, ServerOptions opts = {});
  ~Server();  // Close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on "host:port" (":port" for every interface, port 0 for a free
  // one) with TLS when tls is given, and starts accepting.
  util::Result<Listener> ListenTCP(std::string_view address, std::shared_ptr<TLSContext> tls = nullptr);
  // Listens on a unix-domain socket path; a stale socket file at the path is
  // replaced (any other file is an error). mode: permission bits, 0 keeps
  // the umask's.
  util::Result<Listener> ListenUnix(std::string_view path, mode_t mode = 0, std::shared_ptr<TLSContext> tls = nullptr);
  // Serves a listening socket made elsewhere (TCP or unix); the server owns
  // it. remote_addr, when given, names the peer of every accepted unix
  // connection (from its descriptor) in place of its socket path.
  util::Result<Listener> ServeListener(int fd, std::shared_ptr<TLSContext> tls = nullptr,
                                       std::function<std::string(int fd)> remote_addr = nullptr);

  // Stops accepting everywhere, closes idle connections, lets requests in
  // flight finish until the deadline, then closes what is left (websockets
  // included). Always ends with every connection closed. True when every
  // connection ended by itself before the deadline; false when some were
  // cut off.
  bool Shutdown(std::chrono::milliseconds deadline);
  // Closes every listener and connection now.
  void Close();
  // Blocks until Shutdown or Close; answers ErrServerClosed.
  util::Error Wait();

  size_t ActiveConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<vxsync::BlockingPool> own_pool_;
};

}  // namespace tavrin::web
