// The software-sensor link's frame: one binary websocket message of a
// version byte (3), the head's length as an unsigned 32-bit big-endian
// integer, a JSON head, and the body's raw bytes to the end of the message.
// Requests go from the server to the sensor, responses back, matched by
// their message id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/fileapi/io.h"
#include "lib/httpforwarder/records.h"
#include "lib/util/error.h"

namespace tavrin::sensorapi::configuration::sensordriver::softsensor::protocol {

inline constexpr uint8_t kVersion = 3;

inline const util::Error ErrNilReader = util::Error::Sentinel("nil io.Reader");

using Body = std::shared_ptr<fileapi::ReadCloser>;

struct Request {
  uint64_t MessageID = 0;
  std::string URL;  // path and query
  std::string Method;
  std::optional<httpforwarder::HeaderMap> Headers;  // null when absent
  Body body;                                        // the frame's body; may be empty

  // The whole frame as a stream: the frame start, then the body stream;
  // closing it closes the body.
  util::Result<Body> Encode() const;
  // Reads the frame start; the rest of the stream becomes the body.
  util::Status Decode(std::shared_ptr<fileapi::Reader> in);
};

struct Response {
  uint64_t MessageID = 0;
  int StatusCode = 0;
  httpforwarder::HeaderMap Headers;
  Body body;

  util::Result<Body> Encode() const;
  util::Status Decode(std::shared_ptr<fileapi::Reader> in);
};

// The frame start of a head: version, length, head.
std::string FrameStart(std::string_view head);
// The heads' JSON (HTML-escaped, header names sorted, no trailing newline).
std::string EncodeHead(const Request& r);
std::string EncodeHead(const Response& r);

// A body held in memory.
Body BodyOf(std::string bytes);
// Everything left of a body (empty for none), closing it.
util::Result<std::string> ReadBody(const Body& b);

}  // namespace tavrin::sensorapi::configuration::sensordriver::softsensor::protocol
