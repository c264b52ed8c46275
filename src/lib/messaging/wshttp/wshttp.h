// The appliance link's transport over src/web: the server's listener and TLS
// settings, the identity of a connecting sensor, the upgrade of its request,
// and the dialler of the sensor's side.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/messaging/wshttp/config.h"
#include "lib/messaging/wshttp/websocket.h"
#include "lib/util/error.h"
#include "lib/vxnet/vxnet.h"
#include "web/server.h"
#include "web/websocket.h"

namespace tavrin::web {
class WebSocket;
}

namespace tavrin::messaging::wshttp {

// The identity of the one sensor of single-sensor mode.
inline constexpr std::string_view kLocalIdentity = "local";

inline const util::Error ErrNoIdentity = util::Error::Sentinel("Sensor Identity not contained in client certificates");
// A dial refused because the server's certificate does not name the
// expected server.
inline const util::Error ErrServerNameMismatch =
    util::Error::Sentinel("x509: certificate is not valid for the expected server name");

// The identity in a certificate's subject common name: the run before the
// first dot of "<id>.<anything><appliance|id|device>.<device domain>".
std::optional<std::string> IdentityFromCommonName(const Config& c, std::string_view common_name);

// The standard name of a TLS 1.2 suite by its IANA number, or "" for one
// the link does not know.
std::string_view CipherSuiteName(uint16_t id);

// What start-up serves the link's web server on: a unix listener (unix bind
// address) or TLS settings (a TCP address). A TCP address always gets TLS:
// in single-sensor mode the client certificate is required and must chain
// to "ca-certificate-path" (ErrLinkNeedsClientCertificates without the
// three files), since the one sensor it admits is the local one.
struct ServerListener {
  std::optional<vxnet::UnixListener> unix_listener;
  std::shared_ptr<web::TLSContext> tls;
};
util::Result<ServerListener> BuildServerNetListener(const Config& c);
// The server's TLS options from the settings (certificate, key, client
// authorities; client certificates asked for and verified when given,
// required in single-sensor mode).
util::Result<web::TLSServerOptions> ServerTLSOptions(const Config& c);

// The sensor's identity for a request: "local" in single-sensor mode or on
// a unix socket, for a peer of the unix socket or one that showed a
// verified client certificate (any other: ErrNoIdentity); else the
// identity in the first matching common name of the verified client chain,
// leaf first. "X-Uid" names the sensor only when it equals that identity,
// unless "allow-uid-header" is on: then it wins, as the sensors of older
// set-ups expect.
util::Result<std::string> GetVerifiedDeviceIdentity(const Config& c, webctx::Context& ctx);
util::Result<std::string> VerifiedDeviceIdentity(const Config& c, const web::ConnInfo* conn,
                                                 std::optional<std::string_view> uid_header);

// The dialling side's TLS options (none on a unix socket) and its own
// identity ("local" in single-sensor mode and on a unix socket).
struct ClientTLS {
  std::optional<web::TLSClientOptions> options;
  std::string local_identity;
};
util::Result<ClientTLS> BuildClientTLSConfig(const Config& c);
// "Basic " and the Base64 of "user:password" (or of the one given); none
// without either.
std::optional<std::string> getProxyAuth(const Config& c);
// "wss://<bind-address><url-path>", or "ws://127.0.0.1:8080<url-path>" on
// a unix socket.
std::string buildClientDialAddress(const Config& c);

// The upgrader's origin rule: a request with an "Origin" header is
// accepted only when the origin's host (and port) equals the request's host,
// letters in any case ("websocket: request origin not allowed" otherwise).
util::Status CheckOrigin(std::optional<std::string_view> origin, std::string_view host);

// Upgrades a request served by web::Server and returns at once; `done` gets
// the socket (or the failure) once the handshake is over, on an I/O thread.
// The handshake's reply waits until `answer_not_before` (an admission's
// turn) on a timer, holding no thread.
util::Status UpgradeSocket(webctx::Context& ctx,
                           std::move_only_function<void(util::Result<std::unique_ptr<WebSocket>>)> done,
                           std::chrono::steady_clock::time_point answer_not_before = {});

// The websocket options of a sensor link's server (`server`) or dialling
// side: compression as given, with the link's windows; `level` is the
// compressor's level (below 0: the websocket's default).
web::WebSocketOptions LinkOptions(bool compression, bool server, int level);

// The threads the server gives both sensor links: `io` I/O threads run
// every connection's TLS, compression and framing and the manager's timers,
// `handlers` threads the messages' handlers (connects, disconnects, the
// appliances' topics) over a queue of `handler_queue`. Flat in the number
// of sensors; benchmarks of the links wire the same.
struct LinkThreads {
  size_t io = 0;
  size_t handlers = 0;
  size_t handler_queue = 0;
};
LinkThreads ServerLinkThreads();

// The link's socket over a websocket of src/web.
std::unique_ptr<WebSocket> WrapWebSocket(std::unique_ptr<web::WebSocket> ws);

struct ClientSocket {
  std::unique_ptr<WebSocket> ws;
  std::string local_identity;
};
// Dials the server of the settings (blocks the calling thread for the dial).
util::Result<ClientSocket> CreateWebSocketClientConnection(vxsync::IoPool& io, const Config& c);

}  // namespace tavrin::messaging::wshttp
