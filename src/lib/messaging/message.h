// One message of the appliance sensor link and its frame: every message
// travels as one binary websocket message whose bytes are the frame (all
// integers big-endian):
//
//   version (1: body only, 2: body and a trailing stream) | MessageID (8) |
//   0xC1 ReplyingTo (8)  or  0xB6 topic bytes 0x00 |
//   [version 2: body length (8)] | body | [version 2: the stream's bytes]
//
// A message is a reply exactly when ReplyingTo is not 0; replies carry no
// topic on the wire.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/fileapi/closemonitor.h"
#include "lib/fileapi/io.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::messaging {

// The error values every link user compares with.
inline const util::Error ErrTimeoutExceeded =
    util::Error::Sentinel("The timeout was exceeded when processing the request");
inline const util::Error ErrNotConnected = util::Error::Sentinel("Not connected to remote endpoint");
inline const util::Error ErrClosedSocket = util::Error::Sentinel("io: read/write on closed pipe");

inline constexpr uint8_t kReplyMarker = 0xC1;
inline constexpr uint8_t kTopicMarker = 0xB6;

// The largest body of a version-1 frame: 2,863,311,531 until the messaging
// block's Validate sets it from "maxmessagesize" (before any connection
// exists).
int64_t MaxHTTPBodySize();
void SetMaxHTTPBodySize(int64_t limit);

struct Message {
  std::string Topic;       // empty for a reply
  uint64_t MessageID = 0;  // set by the connection when the message is sent
  uint64_t ReplyingTo = 0;
  std::string Body;
  // Further payload after the body (version-2 frames only). Whoever takes an
  // inbound message with a stream must close it: the link reads nothing more
  // until then.
  std::shared_ptr<fileapi::ReadCloser> Stream;

  bool IsReply() const { return ReplyingTo != 0; }

  // "msg_id=%v; reply_to=%v; len=%v" for a reply, "msg_id=%v; topic=%v;
  // len=%v" otherwise (len: the body's length).
  std::string String() const;

  // The frame bytes and then the stream's; closing it closes the stream and,
  // the first time, releases those waiting in Wait.
  std::unique_ptr<fileapi::CloseMonitor> NewReader() const;

  // Decodes the JSON body into the target; "Failed to deserialize object
  // from JSON. %w" on failure.
  template <class T>
  util::Status UnmarshalMsgJSON(T& target) const {
    return vxjson::Decode(Body, target);
  }
};

// The frame without the stream.
std::string EncodeMessagePayload(const Message& m);

// Reads one frame from the source (through a buffer of 4096 bytes). For
// version 2 the message's Stream reads the rest of the same source; closing
// it leaves the source open. A version-1 body beyond MaxHTTPBodySize() is
// refused ("error decoding message. Body exceeds %d bytes"): cutting it would
// hand the sensor's reply over incomplete.
util::Result<Message> DecodeMessagePayload(std::shared_ptr<fileapi::Reader> in);
// The same over a frame held in memory.
util::Result<Message> DecodeMessagePayload(std::string frame);

// A topic message / a reply to `to` whose body is the JSON text of the value
// (compact, ending in a line feed). A value that cannot be encoded is a
// programming fault and throws.
template <class T>
Message NewJSONMessage(std::string topic, const T& value) {
  Message m;
  m.Topic = std::move(topic);
  m.Body = vxjson::MustEncode(value);
  return m;
}
template <class T>
Message NewJSONReplyMessage(const Message& to, const T& value) {
  Message m;
  m.ReplyingTo = to.MessageID;
  m.Body = vxjson::MustEncode(value);
  return m;
}

}  // namespace tavrin::messaging
