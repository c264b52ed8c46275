/*
 * Plays a software sensor on one websocket with callbacks alone. A read loop decodes each binary
 * frame, asks the FakeSensorAPI and queues the encoded response, at once or through Deliver when
 * the reply is delayed or held. Queue and WriteNext share a deque and a flag under one mutex, so a
 * single write is in flight and its completion starts the next. DialSoftSensor opens the client
 * connection and passes it to ServeSoftSensor, which starts the loop.
 */
#include "testing/sensorsim/softsensor.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "lib/messaging/wshttp/wshttp.h"
#include "lib/util/text.h"
#include "lib/vxsync/io.h"
#include "sensorapi/configuration/sensordriver/softsensor/protocol/protocol.h"
#include "testing/sensorsim/linkserver.h"
#include "testing/sensorsim/replytimes.h"
#include "web/websocket.h"

namespace tavrin::testing::sensorsim {

namespace protocol = sensorapi::configuration::sensordriver::softsensor::protocol;
using messaging::wshttp::Incoming;
using messaging::wshttp::MessageKind;

namespace {

// The pending read holds a shared_ptr to the peer, as does a write in flight, so dropping the
// caller's pointer does not destroy it. It lives on until the read fails and the last write has
// completed.
class softPeer final : public SoftSensorPeer, public std::enable_shared_from_this<softPeer> {
 public:
  softPeer(std::unique_ptr<messaging::wshttp::WebSocket> ws, std::shared_ptr<FakeSensorAPI> api, vxsync::IoPool& io)
      : ws_(std::move(ws)), api_(std::move(api)), io_(io) {
    ws_->SetReadLimit(256 << 20);
  }
  ~softPeer() override { (void)ws_->Close(); }

  // Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void Start() { ReadNext(); }
  void Close() override { (void)ws_->Close(); }
  bool Ended() const override { return ended_; }
  void SendText(std::string text) override { Queue(MessageKind::Text, std::move(text)); }

 private:
  void ReadNext() {
    // The next read is requested only after Answer returns, so frames are handled one after
    // another in the order they came. A failed read ends the loop for good.
    ws_->AsyncRead([self = shared_from_this()](util::Result<Incoming> in) {
      if (!in) {
        self->ended_ = true;
        return;
      }
      // The clock is read before decoding, so decoding counts as the sensor's own time. Other
      // kinds of message are skipped.
      if (in->kind == MessageKind::Binary) self->Answer(std::move(in->data), Clock::now());
      self->ReadNext();
    });
  }

  using Clock = std::chrono::steady_clock;

  void Answer(std::string frame, Clock::time_point arrived) {
    protocol::Request req;
    // A frame that does not decode gets no answer at all, and the loop goes on with the next one.
    if (!req.Decode(std::make_shared<fileapi::StringReader>(std::move(frame)))) return;
    HTTPRequest call;
    call.URL = req.URL;
    call.Method = req.Method;
    call.Headers = req.Headers.value_or(HeaderMap{});
    call.Body = protocol::ReadBody(req.body).value_or("");
    Reply r = api_->Handle(call);
    protocol::Response resp;
    // The id is what pairs the answer with its request: a delayed answer can be overtaken by
    // answers to later requests.
    resp.MessageID = req.MessageID;
    resp.StatusCode = r.status;
    resp.Headers = r.headers;
    resp.body = protocol::BodyOf(r.body);
    auto bytes = protocol::ReadBody(*resp.Encode()).value_or("");
    if (r.delay.count() == 0 && !r.hold) return Queue(MessageKind::Binary, std::move(bytes), arrived);
    // Weakly: an answer held back for a peer that has ended is dropped.
    FakeSensorAPI::Deliver(io_, r, [weak = weak_from_this(), bytes = std::move(bytes), arrived]() mutable {
      if (auto self = weak.lock()) self->Queue(MessageKind::Binary, std::move(bytes), arrived);
    });
  }

  // One write at a time on the socket. An answer (`arrived`: when its
  // request came) adds its times once written.
  void Queue(MessageKind kind, std::string data, std::optional<Clock::time_point> arrived = std::nullopt) {
    // The read callback, a delayed delivery and a caller of SendText may all get here from
    // different threads.
    std::lock_guard g(mu_);
    out_.push_back(Out{kind, std::move(data), arrived, Clock::now()});
    // If a write is in flight, its completion takes this entry from the queue.
    if (!writing_) WriteNext();
  }
  void WriteNext() {  // under mu_
    if (out_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Out next = std::move(out_.front());
    out_.pop_front();
    // The callback locks mu_, which is held here, so this relies on AsyncWrite not running it
    // before returning.
    ws_->AsyncWrite(next.kind, std::move(next.data), true,
                    [self = shared_from_this(), arrived = next.arrived, handed = next.handed](util::Status st) {
      // A failed write and a text message, which has no arrival time, add nothing. Arrived at 0
      // ms, queued at 80 and written at 83 gives 80 ms of service and 3 of write; waiting behind
      // other frames counts as write.
      if (st && arrived) AddReplyTime(handed - *arrived, Clock::now() - handed);
      std::lock_guard g(self->mu_);
      // After a failed write the queued frames are dropped rather than tried on the same socket.
      if (!st) {
        self->out_.clear();
        self->writing_ = false;
        return;
      }
      self->WriteNext();
    });
  }

  std::unique_ptr<messaging::wshttp::WebSocket> ws_;
  std::shared_ptr<FakeSensorAPI> api_;
  // Held by reference: the pool must outlive the peer.
  vxsync::IoPool& io_;
  std::atomic<bool> ended_{false};
  std::mutex mu_;
  struct Out {
    MessageKind kind;
    std::string data;
    std::optional<Clock::time_point> arrived;
    Clock::time_point handed;
  };
  std::deque<Out> out_;
  bool writing_ = false;
};

}  // namespace

std::shared_ptr<SoftSensorPeer> ServeSoftSensor(std::unique_ptr<messaging::wshttp::WebSocket> ws,
                                                std::shared_ptr<FakeSensorAPI> api, vxsync::IoPool& io) {
  auto p = std::make_shared<softPeer>(std::move(ws), std::move(api), io);
  p->Start();
  return p;
}

util::Result<std::shared_ptr<SoftSensorPeer>> DialSoftSensor(vxsync::IoPool& io, const SoftDial& d,
                                                             std::shared_ptr<FakeSensorAPI> api) {
  web::DialOptions o;
  // Assigns the whole base part of the options, read_limit included, so the default limit has to
  // be put back after this line, not before.
  static_cast<web::WebSocketOptions&>(o) = messaging::wshttp::LinkOptions(true, false, kSimulatorCompressionLevel);
  o.read_limit = web::WebSocketOptions{}.read_limit;
  o.tls = d.tls;
  o.timeout = std::chrono::seconds(60);
  // Escaped because a character such as & or + in a value would otherwise change how the query is
  // split or read.
  std::string url = d.url + "?token=" + util::QueryEscape(d.token) + "&id=" + util::QueryEscape(d.instance_id) +
                    "&apiVersion=" + util::QueryEscape(d.api_version);
  auto ws = web::DialWebSocket(io, url, o);
  if (!ws) return std::unexpected(ws.error());
  return ServeSoftSensor(messaging::wshttp::WrapWebSocket(std::move(*ws)), std::move(api), io);
}

}  // namespace tavrin::testing::sensorsim
