/*
 * Checks the frame encoder, both decoders, the combined reader and the JSON helpers. Frames are
 * mostly written out or encoded as strings and passed through a helper that runs the in-memory and
 * the stream decoder on the same bytes, so a difference between the two fails a test. One test
 * changes the process-wide body limit and has to put it back for the others.
 */
#include "lib/messaging/message.h"

#include <gtest/gtest.h>

namespace tavrin::messaging {
namespace {

// Takes ints so that values such as 0xC1 need no cast at the call, and keeps zero bytes, which a
// plain C string would end at.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A stream over a text that records its closing.
class TextStream : public fileapi::ReadCloser {
 public:
  explicit TextStream(std::string s) : r_(std::move(s)) {}
  util::Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  util::Status Close() override {
    ++closed;
    return util::Ok();
  }
  // A count rather than a flag, so a test can tell one close from several.
  int closed = 0;

 private:
  fileapi::StringReader r_;
};

// The frame decoded from memory and from a stream; both decoders must agree.
std::vector<util::Result<Message>> DecodeBoth(const std::string& frame) {
  std::vector<util::Result<Message>> out;
  out.push_back(DecodeMessagePayload(frame));
  out.push_back(DecodeMessagePayload(std::make_shared<fileapi::StringReader>(frame)));
  return out;
}

// A failed read is recorded and yields an empty string, so the caller's comparison can still run.
std::string ReadStream(fileapi::Reader& r) {
  auto all = fileapi::ReadAll(r);
  EXPECT_TRUE(all);
  return all ? *all : "";
}

// The expected bytes are spelled out by hand, so a matching change to encoder and decoders would
// still be caught. The reply has no body: 1 + 8 + 1 + 8 = 18 bytes.
TEST(Frame, GoldenFramesBothWays) {
  struct Case {
    std::string name;
    Message msg;
    std::string stream;  // "" for none
    std::string frame;
  };
  Message reply;
  reply.MessageID = 7;
  reply.ReplyingTo = 5;
  Message topic;
  topic.MessageID = 1;
  topic.Topic = "abc";
  topic.Body = "x";
  Message streamed;
  streamed.MessageID = 9;
  streamed.ReplyingTo = 3;
  streamed.Body = "hi";
  std::vector<Case> cases = {
      {"reply", reply, "", Bytes({1, 0, 0, 0, 0, 0, 0, 0, 7, 0xC1, 0, 0, 0, 0, 0, 0, 0, 5})},
      {"topic", topic, "", Bytes({1, 0, 0, 0, 0, 0, 0, 0, 1, 0xB6, 'a', 'b', 'c', 0, 'x'})},
      {"stream", streamed, "xyz",
       Bytes({2, 0, 0, 0, 0, 0, 0, 0, 9, 0xC1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 2, 'h', 'i'})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Attaching the stream is what makes the encoder write version 2 and the length field.
    if (!c.stream.empty()) c.msg.Stream = std::make_shared<TextStream>(c.stream);
    EXPECT_EQ(EncodeMessagePayload(c.msg), c.frame);
    if (c.name == "reply") {
      EXPECT_EQ(c.frame.size(), 18u);
    }

    // The encoder leaves the stream's bytes out, so they are added here to form what a peer would
    // receive.
    for (auto& got : DecodeBoth(c.frame + c.stream)) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->MessageID, c.msg.MessageID);
      EXPECT_EQ(got->ReplyingTo, c.msg.ReplyingTo);
      EXPECT_EQ(got->Topic, c.msg.Topic);
      EXPECT_EQ(got->Body, c.msg.Body);
      ASSERT_EQ(got->Stream != nullptr, !c.stream.empty());
      if (got->Stream) {
        EXPECT_EQ(ReadStream(*got->Stream), c.stream);
      }
    }
  }
}

TEST(Frame, NewReaderYieldsFrameThenStreamAndClosesIt) {
  Message m;
  m.MessageID = 2;
  m.Topic = "t";
  m.Body = "body";
  auto stream = std::make_shared<TextStream>(std::string(10000, 's'));
  m.Stream = stream;
  auto r = m.NewReader();
  // Reading uses up the stream, but encoding looks only at whether one is set, so the order of the
  // two calls does not matter.
  EXPECT_EQ(ReadStream(*r), EncodeMessagePayload(m) + std::string(10000, 's'));
  ASSERT_TRUE(r->Close());
  r->Wait();  // released by the first close
  EXPECT_EQ(stream->closed, 1);

  Message plain;
  plain.Topic = "t";
  // With no stream there is nothing to close underneath, and closing must still succeed.
  auto pr = plain.NewReader();
  EXPECT_EQ(ReadStream(*pr), EncodeMessagePayload(plain));
  EXPECT_TRUE(pr->Close());
}

TEST(Frame, DecodeErrors) {
  struct Case {
    std::string name, frame, error;
  };
  std::string id = Bytes({0, 0, 0, 0, 0, 0, 0, 1});
  // Each frame breaks at one point. In the short declared body, the first zero ends the topic "a",
  // the next eight bytes declare 9, and a single byte follows.
  std::vector<Case> cases = {
      {"version 0", Bytes({0}) + id, "error decoding message. Invalid version: 0"},
      {"version 3", Bytes({3}) + id, "error decoding message. Invalid version: 3"},
      {"bad marker", Bytes({1}) + id + Bytes({0}), "bad isReply byte in payload"},
      {"short id", Bytes({1, 0, 0}), "unexpected EOF"},
      {"topic without end", Bytes({1}) + id + Bytes({0xB6, 'a', 'b'}), "unexpected EOF"},
      {"short declared body", Bytes({2}) + id + Bytes({0xB6, 'a', 0, 0, 0, 0, 0, 0, 0, 0, 9, 'x'}),
       "insufficient body bytes"},
      {"empty", "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& got : DecodeBoth(c.frame)) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(Frame, VersionOneBodyOverTheLimitIsRefusedNotCut) {
  // The limit is shared by the whole process; the old value is kept for the last line to restore.
  const int64_t saved = MaxHTTPBodySize();
  SetMaxHTTPBodySize(8);
  Message m;
  m.Topic = "t";
  // Exactly at the limit of 8, which is still accepted; the ninth byte added below is what gets
  // refused.
  m.Body = std::string(8, 'b');
  for (auto& at : DecodeBoth(EncodeMessagePayload(m))) {
    ASSERT_TRUE(at);
    EXPECT_EQ(at->Body, m.Body);
  }
  m.Body += "!";
  for (auto& over : DecodeBoth(EncodeMessagePayload(m))) {
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().Message(), "error decoding message. Body exceeds 8 bytes");
  }
  SetMaxHTTPBodySize(saved);
}

// The sizes force refills: the topic's closing zero lies at offset 10 + 5000 = 5010, beyond the
// first 4096 bytes, and body and stream span many buffers.
TEST(Frame, LargeBodiesAndStreamsCrossTheReadBuffer) {
  Message m;
  m.MessageID = 77;
  m.Topic = std::string(5000, 't');  // a topic longer than one buffer
  m.Body = std::string(100000, 'b');
  m.Stream = std::make_shared<TextStream>(std::string(70000, 's'));
  // The frame is captured as one string first, since the source stream can be read only once but
  // two decoders need it.
  for (auto& got : DecodeBoth(ReadStream(*m.NewReader()))) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Topic, m.Topic);
    EXPECT_EQ(got->Body, m.Body);
    EXPECT_EQ(ReadStream(*got->Stream), std::string(70000, 's'));
  }
}

// The JSON names are lower case and follow the order given here, which the exact text compared
// below relies on.
struct Sample {
  std::string Name;
  int64_t Count = 0;
  template <class R = Sample>
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("name", &R::Name), vxjson::Field("count", &R::Count));
  }
};

TEST(Message, JSONHelpersAndText) {
  auto m = NewJSONMessage("/v1/x", Sample{"a<b", 3});
  EXPECT_EQ(m.Body, "{\"name\":\"a<b\",\"count\":3}\n");
  EXPECT_EQ(m.MessageID, 0u);
  m.MessageID = 4;
  // The length of 25 counts the line feed that ends the encoded body.
  EXPECT_EQ(m.String(), "msg_id=4; topic=/v1/x; len=25");

  // The reply takes its target from m's id, so that had to be set before; an id of 0 would leave a
  // message that does not count as a reply.
  auto r = NewJSONReplyMessage(m, Sample{"b", 1});
  EXPECT_EQ(r.ReplyingTo, 4u);
  EXPECT_TRUE(r.Topic.empty());
  r.MessageID = 5;
  EXPECT_EQ(r.String(), "msg_id=5; reply_to=4; len=23");

  Sample back;
  ASSERT_TRUE(r.UnmarshalMsgJSON(back));
  EXPECT_EQ(back.Name, "b");
  Message bad;
  bad.Body = "{";
  auto st = bad.UnmarshalMsgJSON(back);
  ASSERT_FALSE(st);
  // Only the prefix is compared, because the rest is the JSON decoder's own wording.
  EXPECT_TRUE(st.error().Message().starts_with("Failed to deserialize object from JSON. "));
}

}  // namespace
}  // namespace tavrin::messaging
