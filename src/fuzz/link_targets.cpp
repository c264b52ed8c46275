// The frames of the two sensor links: the software sensor's (requests and
// responses) and the appliance's, with the messages its server side decodes
// before the peer has authenticated.
#include <memory>
#include <string>

#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "lib/fileapi/io.h"
#include "lib/messaging/imp/auth.h"
#include "lib/messaging/message.h"
#include "sensorapi/configuration/sensordriver/softsensor/protocol/protocol.h"

namespace tavrin::fuzz {

namespace proto = sensorapi::configuration::sensordriver::softsensor::protocol;

namespace {

std::shared_ptr<fileapi::Reader> Mem(std::string_view bytes) {
  return std::make_shared<fileapi::StringReader>(std::string(bytes));
}

// The body a decoded frame carries, bounded: it is the rest of the input.
std::string Rest(const proto::Body& b) {
  auto all = proto::ReadBody(b);
  Check(all.has_value(), "a frame's body cannot be read back");
  return all ? *all : std::string();
}

}  // namespace

int FuzzSoftSensorFrame(const uint8_t* data, size_t size) {
  QuietLogs();
  const std::string_view in = AsText(data, size);
  proto::Request req;
  if (req.Decode(Mem(in))) {
    std::string body = Rest(req.body);
    req.body = proto::BodyOf(body);
    auto frame = req.Encode();
    Check(frame.has_value(), "a decoded request cannot be encoded");
    proto::Request again;
    Check(static_cast<bool>(again.Decode(Mem(*proto::ReadBody(*frame)))), "an encoded request does not decode");
    Check(again.MessageID == req.MessageID && again.URL == req.URL && again.Method == req.Method &&
              again.Headers == req.Headers,
          "a request's head does not survive encoding");
    Check(Rest(again.body) == body, "a request's body does not survive encoding");
  }
  proto::Response resp;
  if (resp.Decode(Mem(in))) {
    std::string body = Rest(resp.body);
    resp.body = proto::BodyOf(body);
    auto frame = resp.Encode();
    Check(frame.has_value(), "a decoded response cannot be encoded");
    proto::Response again;
    Check(static_cast<bool>(again.Decode(Mem(*proto::ReadBody(*frame)))), "an encoded response does not decode");
    Check(again.MessageID == resp.MessageID && again.Headers == resp.Headers,
          "a response's head does not survive encoding");
    Check(Rest(again.body) == body, "a response's body does not survive encoding");
  }
  return 0;
}

int FuzzApplianceFrame(const uint8_t* data, size_t size) {
  QuietLogs();
  const std::string in(AsText(data, size));
  auto streamed = messaging::DecodeMessagePayload(Mem(in));
  auto held = messaging::DecodeMessagePayload(in);
  Check(streamed.has_value() == held.has_value(), "the stream and memory decoders disagree on a frame");
  if (!held) {
    Check(streamed.error().Message() == held.error().Message(), "the two decoders refuse a frame differently");
    return 0;
  }
  Check(streamed->MessageID == held->MessageID && streamed->ReplyingTo == held->ReplyingTo &&
            streamed->Topic == held->Topic && streamed->Body == held->Body,
        "the two decoders read a frame differently");
  std::string trailing;
  if (held->Stream) {
    auto rest = fileapi::ReadAll(*held->Stream);
    Check(rest.has_value(), "a frame's trailing stream cannot be read");
    trailing = rest.value_or("");
    (void)held->Stream->Close();
  }
  if (streamed->Stream) {
    auto rest = fileapi::ReadAll(*streamed->Stream);
    Check(rest.has_value() && *rest == trailing, "the two decoders give different trailing streams");
    (void)streamed->Stream->Close();
  }
  {
    messaging::Message m = *held;
    m.Stream.reset();
    auto back = messaging::DecodeMessagePayload(messaging::EncodeMessagePayload(m));
    Check(back.has_value() && back->MessageID == m.MessageID && back->ReplyingTo == m.ReplyingTo &&
              back->Topic == m.Topic && back->Body == m.Body,
          "a decoded frame does not survive encoding");
  }
  // What the server reads of a peer before it has proved its identity.
  messaging::imp::clientResponseAndChallengeMessage challenge;
  (void)held->UnmarshalMsgJSON(challenge);
  messaging::imp::serverChallengeMessage server;
  (void)held->UnmarshalMsgJSON(server);
  messaging::imp::serverResponseMessage response;
  (void)held->UnmarshalMsgJSON(response);
  messaging::imp::authFlowAckMessage ack;
  (void)held->UnmarshalMsgJSON(ack);
  return 0;
}

}  // namespace tavrin::fuzz
