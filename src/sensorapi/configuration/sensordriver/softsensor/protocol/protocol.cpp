/*
 * Converts request and response records to framed byte streams and back. Encoding builds the JSON
 * head in memory, puts the version and length before it, and chains that text with the record's
 * body stream, so the body is read only as the frame is read. Decoding takes the version, the
 * length and the head from the source in that order, fills the record from the JSON object and
 * keeps the source itself as the record's body. The source must therefore stand at the first byte
 * of a frame when decoding begins, and reading it elsewhere afterwards would take bytes from the
 * body.
 */
#include "sensorapi/configuration/sensordriver/softsensor/protocol/protocol.h"

#include <array>

#include "lib/fileapi/byteorder.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/value.h"

namespace tavrin::sensorapi::configuration::sensordriver::softsensor::protocol {

namespace {

class memBody final : public fileapi::ReadCloser {
 public:
  explicit memBody(std::string data) : data_(std::move(data)) {}
  util::Result<size_t> Read(std::span<char> buf) override {
    // pos_ never passes data_.size(), so the subtraction cannot wrap; once they are equal n is 0,
    // which reports the end.
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  util::Status Close() override { return util::Ok(); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// The frame start followed by the body; closing closes the body.
class frameStream final : public fileapi::ReadCloser {
 public:
  frameStream(std::string start, Body body) : start_(std::move(start)), body_(std::move(body)) {}
  util::Result<size_t> Read(std::span<char> buf) override {
    // One read does not cross from the start into the body: with a 71-byte start and a 100-byte
    // buffer the first call gives 71 bytes and the next one asks the body. Callers have to read
    // until they get 0.
    if (pos_ < start_.size()) {
      size_t n = std::min(buf.size(), start_.size() - pos_);
      std::copy_n(start_.data() + pos_, n, buf.data());
      pos_ += n;
      return n;
    }
    if (!body_) return size_t{0};
    return body_->Read(buf);
  }
  util::Status Close() override { return body_ ? body_->Close() : util::Ok(); }

 private:
  std::string start_;
  size_t pos_ = 0;
  Body body_;
};

// The rest of a source as a body.
class restBody final : public fileapi::ReadCloser {
 public:
  explicit restBody(std::shared_ptr<fileapi::Reader> in) : in_(std::move(in)) {}
  util::Result<size_t> Read(std::span<char> buf) override { return in_->Read(buf); }
  // Closing does not touch the source, which is released when the last shared pointer to it goes.
  util::Status Close() override { return util::Ok(); }

 private:
  std::shared_ptr<fileapi::Reader> in_;
};

vxjson::EncodeOptions HeadOptions() {
  vxjson::EncodeOptions o;
  o.escape_html = true;
  o.trailing_newline = false;
  return o;
}

// One read, as the frame's parts are read from a message held whole.
util::Result<size_t> ReadOnce(fileapi::Reader& in, std::span<char> buf) {
  auto n = in.Read(buf);
  if (!n) return n;
  // Zero bytes for a non-empty buffer means the source has ended, which is turned into an error so
  // that an empty message fails as "decode version: EOF".
  if (*n == 0 && !buf.empty()) return util::Fail(fileapi::ErrEOF);
  return n;
}

// On success exactly the version, the four length bytes and the head have been consumed, which
// leaves the source at the first body byte.
util::Result<vxjson::JSONObject> ReadHead(fileapi::Reader& in) {
  std::array<char, 1> v{};
  auto n = ReadOnce(in, v);
  if (!n) return util::Fail(util::Errorf("decode version: %w", n.error()));
  if (*n != 1) return util::Fail(util::Sprintf("decode version: misread bytes (%d)", *n));
  if (static_cast<uint8_t>(v[0]) != kVersion)
    return util::Fail(util::Sprintf("decode version: incompatible version (%d)", static_cast<uint8_t>(v[0])));
  std::array<char, 4> len{};
  n = ReadOnce(in, len);
  if (!n) return util::Fail(util::Errorf("decode length: %w", n.error()));
  if (*n < 4) return util::Fail(util::Sprintf("decode length: read %d bytes of the %d expected", *n, 4));
  uint32_t l = 0;
  // Builds the number from the highest byte down: 00 00 01 02 gives 1 and then (1 << 8) | 2 = 258.
  // The cast keeps a byte of 0x80 or more from being sign-extended over the upper bits.
  for (char c : len) l = (l << 8) | static_cast<uint8_t>(c);
  // The length is the peer's claim: the head grows with the bytes that come.
  std::string head;
  // A length of zero skips the read, so the empty head fails in the JSON parse below and not as a
  // short payload.
  if (l > 0) {
    n = fileapi::ReadAnnounced(in, l, head);
    if (!n) return util::Fail(util::Errorf("reading payload: %w", n.error()));
    if (*n == 0) return util::Fail(util::Errorf("reading payload: %w", fileapi::ErrEOF));
    if (*n < l) return util::Fail(util::Sprintf("reading payload: read %d bytes of the %d expected", *n, l));
  }
  // A head is JSON text: bytes that are not UTF-8 are refused here, since
  // the writer would pass them on as U+FFFD, another header than was sent.
  auto parsed = vxjson::ParseUTF8(head);
  if (!parsed) return util::Fail(util::Errorf("json unmarshal: %w", parsed.error()));
  // Valid JSON of another kind, such as a list or null, is refused here because the fields are
  // looked up by key.
  const auto* o = parsed->object_if();
  if (!o) return util::Fail(util::Sprintf("json unmarshal: head is %s, not an object", vxjson::JSONKindName(*parsed)));
  return *o;
}

// The exact spelling wins over one that differs in case: with both "url" and "URL" present, a
// lookup of "URL" gives the latter. The result points into the object, which has to outlive it.
const vxjson::JSONValue* Member(const vxjson::JSONObject& o, std::string_view key) {
  if (const auto* v = o.Find(key)) return v;
  for (const auto& [k, v] : o)
    if (util::EqualFold(k, key)) return &v;
  return nullptr;
}

// A missing or null member is no error and leaves out as it was, so a fresh record keeps its
// default. ReadText and ReadHeaders follow the same rule.
util::Status ReadUint(const vxjson::JSONObject& o, std::string_view key, uint64_t& out) {
  const auto* v = Member(o, key);
  if (!v || v->IsNull()) return util::Ok();
  auto i = vxjson::NumberAsInt64(*v);
  if (!i || *i < 0) return util::Fail(util::Sprintf("json unmarshal: %s is not an unsigned integer", key));
  out = static_cast<uint64_t>(*i);
  return util::Ok();
}

util::Status ReadText(const vxjson::JSONObject& o, std::string_view key, std::string& out) {
  const auto* v = Member(o, key);
  if (!v || v->IsNull()) return util::Ok();
  const auto* s = v->string_if();
  if (!s) return util::Fail(util::Sprintf("json unmarshal: %s is not a string", key));
  out = *s;
  return util::Ok();
}

util::Status ReadHeaders(const vxjson::JSONObject& o, std::optional<httpforwarder::HeaderMap>& out) {
  const auto* v = Member(o, "Headers");
  if (!v || v->IsNull()) return util::Ok();
  const auto* h = v->object_if();
  if (!h) return util::Fail("json unmarshal: Headers is not an object");
  httpforwarder::HeaderMap m;
  for (const auto& [k, vals] : *h) {
    // The name is entered before its values are looked at, so a header with null for its values is
    // kept with an empty list.
    auto& list = m[k];
    if (vals.IsNull()) continue;
    const auto* a = vals.array_if();
    if (!a) return util::Fail("json unmarshal: a header's values are not a list");
    for (const auto& x : *a) {
      const auto* s = x.string_if();
      if (!s) return util::Fail("json unmarshal: a header value is not a string");
      list.push_back(*s);
    }
  }
  // Assigned only after every entry has passed, so a failure leaves out untouched.
  out = std::move(m);
  return util::Ok();
}

}  // namespace

std::string FrameStart(std::string_view head) {
  std::string out;
  // Five bytes precede the head: one for the version and four for the length.
  out.reserve(head.size() + 5);
  out += static_cast<char>(kVersion);
  const auto l = static_cast<uint32_t>(head.size());
  out += static_cast<char>((l >> 24) & 0xFF);
  out += static_cast<char>((l >> 16) & 0xFF);
  out += static_cast<char>((l >> 8) & 0xFF);
  out += static_cast<char>(l & 0xFF);
  out += head;
  return out;
}

std::string EncodeHead(const Request& r) {
  std::string out;
  vxjson::Writer w(out, HeadOptions());
  w.BeginObject();
  w.Key("MessageId");
  w.Uint(r.MessageID);
  w.Key("URL");
  w.String(r.URL);
  w.Key("Method");
  w.String(r.Method);
  w.Key("Headers");
  // Absent headers are written as null, which ReadHeaders takes as absent again, so the difference
  // from an empty map survives the trip.
  if (r.Headers)
    httpforwarder::WriteHeaders(w, *r.Headers);
  else
    w.Null();
  w.EndObject();
  w.Finish();
  return out;
}

std::string EncodeHead(const Response& r) {
  std::string out;
  vxjson::Writer w(out, HeadOptions());
  w.BeginObject();
  w.Key("MessageId");
  w.Uint(r.MessageID);
  w.Key("StatusCode");
  w.Int(r.StatusCode);
  w.Key("Headers");
  httpforwarder::WriteHeaders(w, r.Headers);
  w.EndObject();
  w.Finish();
  return out;
}

// The frame shares the record's body and does not copy it, so reading the frame to its end uses up
// that body too.
util::Result<Body> Request::Encode() const {
  return Body(std::make_shared<frameStream>(FrameStart(EncodeHead(*this)), body));
}

util::Result<Body> Response::Encode() const {
  return Body(std::make_shared<frameStream>(FrameStart(EncodeHead(*this)), body));
}

util::Status Request::Decode(std::shared_ptr<fileapi::Reader> in) {
  if (!in) return util::Fail(ErrNilReader);
  auto head = ReadHead(*in);
  if (!head) return std::unexpected(head.error());
  if (auto st = ReadUint(*head, "MessageId", MessageID); !st) return st;
  if (auto st = ReadText(*head, "URL", URL); !st) return st;
  if (auto st = ReadText(*head, "Method", Method); !st) return st;
  if (auto st = ReadHeaders(*head, Headers); !st) return st;
  // Set last: the head has to be off the source first, and a failed decode leaves the body as it
  // was.
  body = std::make_shared<restBody>(std::move(in));
  return util::Ok();
}

util::Status Response::Decode(std::shared_ptr<fileapi::Reader> in) {
  if (!in) return util::Fail(ErrNilReader);
  auto head = ReadHead(*in);
  if (!head) return std::unexpected(head.error());
  if (auto st = ReadUint(*head, "MessageId", MessageID); !st) return st;
  // Read without ReadUint because the field is signed, so a negative number is not refused here.
  if (const auto* v = Member(*head, "StatusCode"); v && !v->IsNull()) {
    auto i = vxjson::NumberAsInt64(*v);
    if (!i) return util::Fail("json unmarshal: StatusCode is not an integer");
    StatusCode = static_cast<int>(*i);
  }
  std::optional<httpforwarder::HeaderMap> h;
  if (auto st = ReadHeaders(*head, h); !st) return st;
  // This field is not optional, so missing or null headers become an empty map.
  Headers = h.value_or(httpforwarder::HeaderMap{});
  body = std::make_shared<restBody>(std::move(in));
  return util::Ok();
}

Body BodyOf(std::string bytes) { return std::make_shared<memBody>(std::move(bytes)); }

util::Result<std::string> ReadBody(const Body& b) {
  if (!b) return std::string();
  auto all = fileapi::ReadAll(*b);
  (void)b->Close();
  return all;
}

}  // namespace tavrin::sensorapi::configuration::sensordriver::softsensor::protocol
