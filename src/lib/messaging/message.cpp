/*
 * Turns a message into its frame bytes and back. Encoding picks version 2 when a stream is
 * attached and version 1 otherwise; the reader form hands out those bytes and then the stream's.
 * There are two decoders, one pulling from a reader and one parsing a string in place, and they
 * must accept the same frames and report the same errors. Both apply the process-wide body limit
 * to version 1 only. In version 2 the bytes after the declared body stay unread and become the
 * message's stream.
 */
#include "lib/messaging/message.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "lib/fileapi/byteorder.h"
#include "lib/util/gofmt.h"

namespace tavrin::messaging {

namespace {

// The default does not fit a signed 32-bit integer, so the limit is 64 bits wide throughout.
std::atomic<int64_t> max_http_body_size{2863311531LL};

// Reads the source through a buffer; the decoder and the trailing stream
// share it, so the stream starts exactly after the body.
class BufferedSource final : public fileapi::Reader {
 public:
  explicit BufferedSource(std::shared_ptr<fileapi::Reader> in) : in_(std::move(in)) {}

  util::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    // Refills only once the buffered bytes are used up, so order is kept. A call may return less
    // than asked: with 10 bytes left, a request for 100 gets 10, and callers have to loop.
    if (pos_ == len_) {
      // Large reads bypass the buffer.
      if (buf.size() >= sizeof(buf_)) return in_->Read(buf);
      auto n = in_->Read(std::span(buf_, sizeof(buf_)));
      if (!n) return n;
      pos_ = 0;
      len_ = *n;
      if (len_ == 0) return 0;
    }
    size_t n = std::min(buf.size(), len_ - pos_);
    std::memcpy(buf.data(), buf_ + pos_, n);
    pos_ += n;
    return n;
  }

  // Bytes up to and including the next zero byte (the zero dropped).
  util::Result<std::string> ReadUntilZero() {
    std::string out;
    for (;;) {
      if (pos_ == len_) {
        auto n = in_->Read(std::span(buf_, sizeof(buf_)));
        if (!n) return std::unexpected(n.error());
        // A read of 0 means the source has ended. Ending before the zero byte means a cut-off
        // topic, hence the unexpected-EOF error.
        if (*n == 0) return util::Fail(fileapi::ErrUnexpectedEOF);
        pos_ = 0;
        len_ = *n;
      }
      const char* start = buf_ + pos_;
      const void* z = std::memchr(start, 0, len_ - pos_);
      if (z) {
        size_t k = static_cast<const char*>(z) - start;
        out.append(start, k);
        // The extra 1 skips the zero itself, so the next read starts at the field after the topic.
        pos_ += k + 1;
        return out;
      }
      // No zero in the buffered part: it is kept and the buffer refilled, which lets a topic be
      // longer than the buffer.
      out.append(start, len_ - pos_);
      pos_ = len_;
    }
  }

 private:
  std::shared_ptr<fileapi::Reader> in_;
  char buf_[4096];
  // Bytes from pos_ up to len_ have been taken from the source but not handed out yet; equal
  // values mean the buffer is empty.
  size_t pos_ = 0, len_ = 0;
};

// The rest of a version-2 frame; closing it leaves the source open.
class TrailingStream final : public fileapi::ReadCloser {
 public:
  explicit TrailingStream(std::shared_ptr<fileapi::Reader> src) : src_(std::move(src)) {}
  util::Result<size_t> Read(std::span<char> buf) override {
    std::lock_guard g(mu_);
    // A read after closing fails rather than returning 0, which the reader would take for a normal
    // end of the stream.
    if (closed_) return util::Fail(ErrClosedSocket);
    return src_->Read(buf);
  }
  util::Status Close() override {
    std::lock_guard g(mu_);
    closed_ = true;
    return util::Ok();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<fileapi::Reader> src_;
  bool closed_ = false;
};

// The frame, then the stream.
class FrameThenStream final : public fileapi::Reader {
 public:
  FrameThenStream(std::string frame, std::shared_ptr<fileapi::ReadCloser> stream)
      : frame_(std::move(frame)), stream_(std::move(stream)) {}
  util::Result<size_t> Read(std::span<char> buf) override {
    // One call never mixes frame and stream bytes; the stream is first touched by the call after
    // the frame has run out.
    if (pos_ < frame_.size()) {
      size_t n = std::min(buf.size(), frame_.size() - pos_);
      std::memcpy(buf.data(), frame_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    if (!stream_) return 0;
    return stream_->Read(buf);
  }

 private:
  std::string frame_;
  size_t pos_ = 0;
  std::shared_ptr<fileapi::ReadCloser> stream_;
};

// Appends the highest byte first: 7 becomes seven zero bytes and then 7.
void PutUint64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

int64_t MaxHTTPBodySize() { return max_http_body_size.load(); }
void SetMaxHTTPBodySize(int64_t limit) { max_http_body_size.store(limit); }

std::string Message::String() const {
  if (IsReply()) return util::Sprintf("msg_id=%v; reply_to=%v; len=%v", MessageID, ReplyingTo, Body.size());
  return util::Sprintf("msg_id=%v; topic=%v; len=%v", MessageID, Topic, Body.size());
}

std::string EncodeMessagePayload(const Message& m) {
  std::string out;
  // Adds up version, id and marker, then the reply id or the topic with its zero, then the length
  // field if there is a stream. Topic "abc" with body "x" gives 10 + 4 + 1 = 15.
  out.reserve(1 + 8 + 1 + (m.IsReply() ? 8 : m.Topic.size() + 1) + (m.Stream ? 8 : 0) + m.Body.size());
  out.push_back(static_cast<char>(m.Stream ? 2 : 1));
  PutUint64(out, m.MessageID);
  if (m.IsReply()) {
    out.push_back(static_cast<char>(kReplyMarker));
    PutUint64(out, m.ReplyingTo);
  } else {
    out.push_back(static_cast<char>(kTopicMarker));
    out.append(m.Topic);
    out.push_back('\0');
  }
  // Only version 2 needs the length, because stream bytes follow the body; a version-1 body runs
  // to the end of the frame.
  if (m.Stream) PutUint64(out, m.Body.size());
  out.append(m.Body);
  return out;
}

std::unique_ptr<fileapi::CloseMonitor> Message::NewReader() const {
  auto src = std::make_shared<FrameThenStream>(EncodeMessagePayload(*this), Stream);
  std::function<util::Status()> closer;
  // The closer holds its own reference to the stream. Without a stream it stays an empty function.
  if (Stream) closer = [s = Stream] { return s->Close(); };
  return fileapi::NewCloseMonitor(std::move(src), std::move(closer));
}

util::Result<Message> DecodeMessagePayload(std::shared_ptr<fileapi::Reader> in) {
  // Shared because the buffer may already hold bytes beyond the body; the trailing stream has to
  // continue from this object, not from the raw source.
  auto src = std::make_shared<BufferedSource>(std::move(in));
  auto version = fileapi::ReadByte(*src);
  if (!version) return std::unexpected(version.error());
  if (*version == 0 || *version > 2)
    return util::Fail(util::Sprintf("error decoding message. Invalid version: %d", *version));
  Message m;
  auto id = fileapi::ReadUint64(*src);
  if (!id) return std::unexpected(id.error());
  m.MessageID = *id;
  auto marker = fileapi::ReadByte(*src);
  if (!marker) return std::unexpected(marker.error());
  if (*marker == kReplyMarker) {
    auto to = fileapi::ReadUint64(*src);
    if (!to) return std::unexpected(to.error());
    m.ReplyingTo = *to;
  } else if (*marker == kTopicMarker) {
    auto topic = src->ReadUntilZero();
    if (!topic) return std::unexpected(topic.error());
    m.Topic = std::move(*topic);
  } else {
    return util::Fail("bad isReply byte in payload");
  }

  if (*version == 1) {
    // Read once, so a limit changed meanwhile does not affect a decode in progress.
    const int64_t limit = MaxHTTPBodySize();
    // Larger than the source's buffer, so once that is drained the body is read straight into this
    // array.
    char chunk[16384];
    for (;;) {
      auto n = src->Read(chunk);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      // Checked before appending, so the body never grows past the limit. With a limit of 8 and 8
      // bytes held, one more makes 9 and is refused.
      if (static_cast<int64_t>(m.Body.size() + *n) > limit)
        return util::Fail(util::Sprintf("error decoding message. Body exceeds %d bytes", limit));
      m.Body.append(chunk, *n);
    }
    return m;
  }

  auto len = fileapi::ReadUint64(*src);
  if (!len) return std::unexpected(len.error());
  // The declared length is the peer's claim: the body grows as bytes arrive.
  auto got = fileapi::ReadAnnounced(*src, *len, m.Body);
  if (!got) return std::unexpected(got.error());
  if (*got < *len) return util::Fail("insufficient body bytes");
  m.Stream = std::make_shared<TrailingStream>(std::move(src));
  return m;
}

namespace {

// Nothing left at a field's start is a plain EOF, a partly present field an unexpected one: the
// frame 1, 0, 0 has 2 of 8 id bytes and gives the latter.
util::Error ShortInput(size_t remaining) { return remaining == 0 ? fileapi::ErrEOF : fileapi::ErrUnexpectedEOF; }

// Needs at least 8 bytes in the view; callers check first. The cast to unsigned keeps bytes of
// 0x80 and above from being sign-extended into the higher bits.
uint64_t GetUint64(std::string_view s) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(s[i]);
  return v;
}

}  // namespace

// A frame in memory is parsed in place; the errors are those of the stream
// decoder.
util::Result<Message> DecodeMessagePayload(std::string frame) {
  // A view into frame, valid only until frame is erased or moved below. Everything needed from it
  // must be copied out before that.
  std::string_view in(frame);
  if (in.empty()) return util::Fail(fileapi::ErrEOF);
  const auto version = static_cast<uint8_t>(in[0]);
  if (version == 0 || version > 2)
    return util::Fail(util::Sprintf("error decoding message. Invalid version: %d", version));
  size_t pos = 1;
  Message m;
  if (in.size() - pos < 8) return util::Fail(ShortInput(in.size() - pos));
  m.MessageID = GetUint64(in.substr(pos));
  pos += 8;
  if (pos == in.size()) return util::Fail(fileapi::ErrEOF);
  const auto marker = static_cast<uint8_t>(in[pos++]);
  if (marker == kReplyMarker) {
    if (in.size() - pos < 8) return util::Fail(ShortInput(in.size() - pos));
    m.ReplyingTo = GetUint64(in.substr(pos));
    pos += 8;
  } else if (marker == kTopicMarker) {
    size_t z = in.find('\0', pos);
    if (z == std::string_view::npos) return util::Fail(fileapi::ErrUnexpectedEOF);
    m.Topic.assign(in.substr(pos, z - pos));
    pos = z + 1;
  } else {
    return util::Fail("bad isReply byte in payload");
  }
  if (version == 1) {
    const int64_t limit = MaxHTTPBodySize();
    if (static_cast<int64_t>(in.size() - pos) > limit)
      return util::Fail(util::Sprintf("error decoding message. Body exceeds %d bytes", limit));
    // Cuts the header off and moves the same string into the body, which avoids a second copy of a
    // large payload.
    frame.erase(0, pos);
    m.Body = std::move(frame);
    return m;
  }
  if (in.size() - pos < 8) return util::Fail(ShortInput(in.size() - pos));
  const uint64_t len = GetUint64(in.substr(pos));
  pos += 8;
  // Compares with what remains instead of adding len to pos, as a huge declared length could wrap
  // that sum around.
  if (len > in.size() - pos) return util::Fail("insufficient body bytes");
  m.Body.assign(in.substr(pos, len));
  frame.erase(0, pos + len);
  // Set even when no bytes follow the body, so a decoded version-2 message has a non-null stream
  // here as in the other decoder.
  m.Stream = std::make_shared<TrailingStream>(std::make_shared<fileapi::StringReader>(std::move(frame)));
  return m;
}

}  // namespace tavrin::messaging
