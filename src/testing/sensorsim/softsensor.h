// The software sensor's side of its websocket: reads request frames,
// answers each from a FakeSensorAPI with the response frame of the same
// message id (scripted delays as timers), writes one frame at a time; and
// the client that dials the server's route with a pairing token. Thousands
// run in one process: no thread per sensor.
#pragma once

#include <memory>
#include <string>

#include "lib/messaging/wshttp/websocket.h"
#include "lib/util/error.h"
#include "testing/sensorsim/fakeapi.h"

namespace tavrin::web {
class TLSContext;
}

namespace tavrin::testing::sensorsim {

class SoftSensorPeer {
 public:
  virtual ~SoftSensorPeer() = default;
  virtual void Close() = 0;
  virtual bool Ended() const = 0;
  // Sends a text message (which the server skips).
  virtual void SendText(std::string text) = 0;
};

// Starts answering on the socket at once.
std::shared_ptr<SoftSensorPeer> ServeSoftSensor(std::unique_ptr<messaging::wshttp::WebSocket> ws,
                                                std::shared_ptr<FakeSensorAPI> api, vxsync::IoPool& io);

struct SoftDial {
  std::string url;  // "wss://127.0.0.1:port/tavrin/v1/internal/softsensor/websocket"
  std::string token, instance_id, api_version = "2";
  std::shared_ptr<web::TLSContext> tls;
};

// Dials (blocking the calling thread for the handshake) and serves.
util::Result<std::shared_ptr<SoftSensorPeer>> DialSoftSensor(vxsync::IoPool& io, const SoftDial& d,
                                                             std::shared_ptr<FakeSensorAPI> api);

}  // namespace tavrin::testing::sensorsim
