#include "sensorapi/configuration/sensordriver/softsensor/connection/websocket/websocket.h"

#include <array>

#include "lib/logctl/logger.h"
#include "lib/messaging/message.h"

namespace tavrin::sensorapi::configuration::sensordriver::softsensor::connection::websocket {

namespace {

constexpr size_t kPiece = 64 * 1024;

// What a wait cut by the close answers.
util::Status Cut() {
  return util::Fail(util::Error::WithCauses("websocket: connection closed", {messaging::wshttp::ErrSocketClosed}));
}

}  // namespace

util::Result<protocol::Response> DecodeMessage(const messaging::wshttp::Incoming& in) {
  if (in.kind != messaging::wshttp::MessageKind::Binary) return util::Fail(ErrUnexpectedMessageType);
  protocol::Response r;
  auto st = r.Decode(std::make_shared<fileapi::StringReader>(in.data));
  if (!st) return std::unexpected(st.error());
  return r;
}

Conn::Conn(std::string instance_id, std::string uid, std::unique_ptr<WebsocketConn> ws)
    : instance_id_(std::move(instance_id)), uid_(std::move(uid)), conn_(std::move(ws)) {
  // Replies carry whole configurations and bundles.
  conn_->SetReadLimit(static_cast<size_t>(messaging::MaxHTTPBodySize()) + kPiece);
}

Conn::~Conn() { (void)conn_->Close(); }

void Conn::ClearReplyChannel(uint64_t id) {
  std::lock_guard g(pending_replies_mu_);
  pending_replies_.erase(id);
}

ReplyChannelPtr Conn::SetReplyChannel(uint64_t id) {
  auto ch = std::make_shared<ReplyChannel>();
  std::lock_guard g(pending_replies_mu_);
  pending_replies_[id] = ch;
  return ch;
}

util::Status Conn::Close() {
  auto st = conn_->Close();
  cuts_.Cut();
  {
    std::unique_lock g(closed_mu_);
    closed_ = std::chrono::system_clock::now();
  }
  std::lock_guard g(pending_replies_mu_);
  for (auto& [id, ch] : pending_replies_) ch->Close();
  pending_replies_.clear();
  return st;
}

bool Conn::Closed() const {
  std::shared_lock g(closed_mu_);
  return closed_ != std::chrono::system_clock::time_point{};
}

util::Status Conn::Write(const protocol::Request& r) {
  auto frame = r.Encode();
  if (!frame) return std::unexpected(frame.error());
  fileapi::ReadCloser& in = **frame;
  // Fills one piece; whether it came out full (more may follow).
  auto fill = [&in](std::string& out) -> util::Result<bool> {
    out.resize(kPiece);
    size_t got = 0;
    while (got < kPiece) {
      auto n = in.Read(std::span<char>(out.data() + got, kPiece - got));
      if (!n && !n.error().Is(fileapi::ErrEOF)) return std::unexpected(n.error());
      if (!n || *n == 0) break;
      got += *n;
    }
    out.resize(got);
    return got == kPiece;
  };
  auto fail = [&in](const util::Error& e) {
    (void)in.Close();
    return util::Status(std::unexpected(e));
  };
  std::lock_guard g(write_mu_);
  // Pieces of one message go out back to back; each is read only when the
  // one before it has been written, so a large body is never held whole.
  std::string cur;
  auto full = fill(cur);
  if (!full) return fail(full.error());
  for (;;) {
    std::string next;
    bool last = true;
    util::Result<bool> next_full = false;
    if (*full) {
      next_full = fill(next);
      if (!next_full) return fail(next_full.error());
      last = next.empty();
    }
    // The close answers this wait itself: the write's completion needs an
    // I/O thread, and a peer that stopped reading holds it back for good.
    // The completion keeps the connection, whose socket it runs in, alive.
    auto st = vxsync::WaitOrCut<util::Status>(
        cuts_,
        [&](auto done) {
          conn_->AsyncWrite(messaging::wshttp::MessageKind::Binary, std::move(cur), last,
                            [self = shared_from_this(), done = std::move(done)](util::Status st) mutable {
                              done(std::move(st));
                            });
        },
        Cut);
    if (!st) return fail(st.error());
    if (last) break;
    cur = std::move(next);
    full = next_full;
  }
  return in.Close();
}

util::Result<protocol::Response> Conn::Read() {
  std::lock_guard g(read_mu_);
  using In = util::Result<messaging::wshttp::Incoming>;
  auto in = vxsync::WaitOrCut<In>(
      cuts_,
      [&](auto done) {
        conn_->AsyncRead([self = shared_from_this(), done = std::move(done)](In in) mutable { done(std::move(in)); });
      },
      [] { return In(std::unexpected(Cut().error())); });
  if (!in) return std::unexpected(in.error());
  return DecodeMessage(*in);
}

void Conn::ReadLoop(std::move_only_function<void()> done) {
  ReadNext(std::make_shared<std::move_only_function<void()>>(std::move(done)));
}

void Conn::ReadNext(std::shared_ptr<std::move_only_function<void()>> done) {
  // The loop keeps the connection alive until it ends.
  conn_->AsyncRead([self = shared_from_this(), done](util::Result<messaging::wshttp::Incoming> in) mutable {
    util::Result<protocol::Response> r =
        in ? DecodeMessage(*in) : util::Result<protocol::Response>(std::unexpected(in.error()));
    if (!r && r.error().Is(ErrUnexpectedMessageType)) return self->ReadNext(std::move(done));
    if (!r) {
      logctl::Debugf("sensor %s instance %s: read loop ended: %v", self->uid_, self->instance_id_, r.error());
      (void)self->Close();
      (*done)();
      return;
    }
    self->Deliver(std::move(*r));
    self->ReadNext(std::move(done));
  });
}

void Conn::Deliver(protocol::Response r) {
  std::lock_guard g(pending_replies_mu_);
  auto it = pending_replies_.find(r.MessageID);
  if (it == pending_replies_.end()) return;  // its waiter has given up
  const uint64_t id = r.MessageID;
  if (!it->second->Offer(std::move(r)))
    logctl::Warnf("sensor %s instance %s: dropped a second response for message %d", uid_, instance_id_, id);
}

}  // namespace tavrin::sensorapi::configuration::sensordriver::softsensor::connection::websocket
