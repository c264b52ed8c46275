// The appliance messenger: accepts sensors on the link's web server, runs
// the mutual challenge-response over each new connection, keeps the table
// of authenticated connections by identity and hands topic messages to
// their handlers. Also the sensor's role (ListenToServer), used by tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/messaging/messenger.h"
#include "lib/messaging/wshttp/websocket.h"

namespace tavrin::vxsync {
class IoPool;
class BlockingPool;
}  // namespace tavrin::vxsync

namespace tavrin::webctx {
class Context;
}

namespace tavrin::messaging::imp {

struct Dialled {
  std::unique_ptr<wshttp::WebSocket> ws;
  std::string local_identity;
};
// Dials the server of the transport settings.
using NewClientSocketFunc = std::function<util::Result<Dialled>(const wshttp::Config&)>;
// The sensor's identity for a websocket request ("Sensor Identity not
// contained in client certificates" when there is none).
using IdentityFunc = std::function<util::Result<std::string>(const wshttp::Config&, webctx::Context&)>;
// Upgrades the request, handing the socket over once the handshake is done
// (or the failure); the handler returns without waiting.
using UpgradeFunc = std::function<util::Status(
    webctx::Context&, std::move_only_function<void(util::Result<std::unique_ptr<wshttp::WebSocket>>)>)>;

class AppMessenger : public Messenger {
 public:
  // Test seams: the dialler, the pause between dial attempts, the identity
  // of a request and the upgrade.
  virtual void SetNewClientSocket(NewClientSocketFunc f) = 0;
  virtual void SetSleep(std::function<void(std::chrono::milliseconds)> f) = 0;
  virtual void SetIdentityFunc(IdentityFunc f) = 0;
  virtual void SetUpgradeFunc(UpgradeFunc f) = 0;
  // The sensor's role without a thread of its own: dials once (blocking the
  // calling thread for the dial only), lists the connection under the
  // server's identity and serves it on the I/O pool; `ended` runs once the
  // connection has ended, also when that is after the messenger is gone. No
  // redial.
  virtual util::Status ConnectOnce(std::string server_identity, std::move_only_function<void()> ended) = 0;
  // Runs the server side over a socket already upgraded for the identity.
  virtual void Accept(std::string identity, std::string challenge, std::unique_ptr<wshttp::WebSocket> ws) = 0;
  // The object's address in hexadecimal.
  virtual std::string String() const = 0;
};

// Copies the block and validates the copy (skip_key_mode_check as in
// Config::Validate). Connections run on `io`; handlers, callbacks and the
// waiting forms of sends run on `handlers`.
//
// Destroying the messenger stops it (every connection closed, those still
// authenticating too) and ends its life: the exchanges, posted calls and
// connections it started may outlive it but no longer reach it, and none of
// its handlers or callbacks runs once the destructor has returned. The
// destructor waits only for those running on other threads, never for
// pending work, so the pools may be running or stopped, and a callback of
// the messenger may destroy it. ListenToServer must have returned first.
util::Result<std::unique_ptr<AppMessenger>> NewMessenger(const Config& c, bool skip_key_mode_check, vxsync::IoPool& io,
                                                         vxsync::BlockingPool& handlers);

}  // namespace tavrin::messaging::imp
