// WebSockets (RFC 6455) with per-message compression (RFC 7692): the server
// side through an upgrade of a request on a route, the client side through
// DialWebSocket. The calls block the calling thread (a handler thread or any
// thread of the program, never an I/O thread); the I/O runs on the socket's
// strand. One reader and one writer may work at the same time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/util/error.h"
#include "lib/webctx/webctx.h"
#include "web/server.h"

namespace tavrin::web {

enum class MessageType { Text = 1, Binary = 2 };

// How permessage-deflate compresses on one connection. Each side keeps,
// for as long as the connection lives, a compressor of about 4 x 2^bits
// bytes (plus 2^(mem_level+9)) for the window it writes within, and a
// decompressor of 2^bits for the window its peer writes within; 15 bits
// (the extension's default) costs about 170 KiB a connection.
struct DeflateSettings {
  // The window this side compresses within (9-15): a server answers the
  // smaller of this and the client's offer; a client offers it.
  int own_window_bits = 15;
  // The window asked of the peer (9-15). A client offers it as the server's
  // limit. A server answers it only to a client that offered to take a
  // limit; to one that did not, the extension leaves the window at 15.
  int peer_window_bits = 15;
  int mem_level = 4;  // the compressor's memory level (1-9)
  int level = 8;      // the compressor's level (0 stores, 9 compresses most)
};

struct WebSocketOptions {
  bool compression = true;       // offer / accept permessage-deflate
  DeflateSettings deflate;       // how, when negotiated
  size_t read_limit = 64 << 20;  // largest message read; beyond it the socket is closed (1009)
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
  webctx::Headers headers;  // extra handshake headers (request for clients, reply for servers)
  // Servers: the handshake's reply waits until then, on a timer of the
  // socket's strand (no thread held), so that an admission that comes later
  // costs its connection and nothing else. The epoch: at once.
  std::chrono::steady_clock::time_point answer_not_before{};
};

// Whether the request asks for a websocket upgrade.
bool IsWebSocketUpgrade(const webctx::Context& c);
// A client's handshake must carry one "Sec-WebSocket-Key", the base64 of
// 16 bytes (RFC 6455 §4.1, §4.2.1); the upgrades refuse a key sent twice,
// or any other value, with 400 before the connection is taken over.
util::Status CheckWebSocketKey(const webctx::Headers& h);

// Accepts the upgrade of a request served by Server; the handler then owns
// the socket and may keep it past its return. A request that is no upgrade
// gets 400 and an error; in-memory contexts get an error.
util::Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(webctx::Context& c, const WebSocketOptions& o = {});

// The same without holding the handler: the handshake runs on the
// connection's strand once this has returned, and `done` then gets the socket
// or the failure there (it must not block). A request that is no upgrade
// gets 400 and the error here; `done` is then never called.
using UpgradeDone = std::move_only_function<void(util::Result<std::unique_ptr<WebSocket>>)>;
util::Status UpgradeWebSocketAsync(webctx::Context& c, const WebSocketOptions& o, UpgradeDone done);

// A socket's closing or failure while reading: "websocket: close 1000 (normal)"
// and the like carry the peer's code.
inline const util::Error ErrWebSocketClosed = util::Error::Sentinel("websocket: closed");
// A read or write passed its deadline; the socket is closed.
inline const util::Error ErrDeadlineExceeded = util::Error::Sentinel("i/o timeout");
// A dial refused because the server's certificate does not name the server
// expected.
inline const util::Error ErrTLSNameMismatch =
    util::Error::Sentinel("x509: certificate is not valid for the expected server name");

struct WebSocketMessage {
  MessageType type = MessageType::Binary;
  std::string data;
};

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  ~WebSocket();  // closes the connection when still open
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next whole message. Control frames are answered on the way (pings
  // get their pong) and shown to the ping and pong handlers.
  util::Result<WebSocketMessage> Read();
  util::Status Write(MessageType type, std::string_view data);

  // One message written in pieces (frames of one message); Close sends its
  // end. Only one message writer at a time, and no Write meanwhile.
  class MessageWriter {
   public:
    util::Status Write(std::string_view data);
    util::Status Close();
    ~MessageWriter();  // closes an unfinished message

   private:
    friend class WebSocket;
    explicit MessageWriter(std::shared_ptr<Impl> impl, MessageType t) : impl_(std::move(impl)), type_(t) {}
    std::shared_ptr<Impl> impl_;
    MessageType type_;
    bool started_ = false;
    bool closed_ = false;
    bool has_pending_ = false;
    std::string pending_;
  };
  std::unique_ptr<MessageWriter> NextWriter(MessageType type);

  util::Status Ping(std::string_view payload = {});

  // Asynchronous forms, for coroutines and callback code: each starts at
  // once and runs `done` on the socket's strand, where it must not block.
  // One read and one write (a frame or a ping) at a time, not mixed with the
  // blocking forms of the same direction.
  using Done = std::move_only_function<void(util::Status)>;
  void AsyncRead(std::move_only_function<void(util::Result<WebSocketMessage>)> done);
  // One frame of a message: the first frame gives the message's type, `fin`
  // ends it.
  void AsyncWrite(MessageType type, std::string data, bool fin, Done done);
  void AsyncPing(std::string payload, Done done);
  // The largest message read from now on.
  void SetReadLimit(size_t bytes);
  // Called on the reading thread when a ping / pong arrives (the pong to a
  // ping is sent whatever the handler does).
  void SetPingHandler(std::function<void(std::string_view)> h);
  void SetPongHandler(std::function<void(std::string_view)> h);

  // A deadline for every later Read / Write (and NextWriter piece); passing
  // it closes the socket and fails the call with ErrDeadlineExceeded. A
  // later read deadline set while a read waits moves that read's deadline
  // too (a pong extends the wait of a reader that keeps one read open).
  // time_point::max() clears it.
  void SetReadDeadline(std::chrono::steady_clock::time_point t);
  void SetWriteDeadline(std::chrono::steady_clock::time_point t);

  // Compression of the messages written from now on (when negotiated).
  void EnableWriteCompression(bool on);
  // Whether permessage-deflate was negotiated.
  bool CompressionNegotiated() const;

  // Sends a close frame with the code and waits (shortly) for the peer's;
  // then the connection is closed. Idempotent.
  util::Status Close(uint16_t code = 1000, std::string_view reason = {});
  // Closes the connection without a closing handshake.
  void Abort();

  const ConnInfo& Connection() const;
  // The handshake reply's headers (client side) or request headers (server side).
  const webctx::Headers& HandshakeHeaders() const;

 private:
  friend std::function<void()> WebSocketAborter(WebSocket& ws);
  std::shared_ptr<Impl> impl_;
};

// Closes the socket later from any thread (the server's shutdown).
std::function<void()> WebSocketAborter(WebSocket& ws);

struct DialOptions : WebSocketOptions {
  std::shared_ptr<TLSContext> tls;                              // for wss:// (a default client context when empty)
  std::string unix_socket;                                      // reach this socket path instead of the URL's host
  std::function<util::Status(int fd)> socket_control;           // run on the unix socket before it connects
  std::string proxy;                                            // "http://user:pass@host:port": HTTP CONNECT through it
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // connect and handshake
};

// Dials ws:// or wss:// URLs.
util::Result<std::unique_ptr<WebSocket>> DialWebSocket(vxsync::IoPool& io, std::string_view url,
                                                       const DialOptions& o = {});

}  // namespace tavrin::web
