// Frame vectors of the software-sensor link and the texts of its decoding
// failures.
#include "sensorapi/configuration/sensordriver/softsensor/protocol/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavrin::sensorapi::configuration::sensordriver::softsensor::protocol {
namespace {

std::shared_ptr<fileapi::Reader> Mem(std::string bytes) {
  return std::make_shared<fileapi::StringReader>(std::move(bytes));
}

// A frame in memory that notes the largest buffer a reader asked it to fill.
class AskLog final : public fileapi::Reader {
 public:
  explicit AskLog(std::string bytes) : in_(std::move(bytes)) {}
  util::Result<size_t> Read(std::span<char> buf) override {
    // Noted before the read is passed on, so an oversized request shows even when the source holds
    // only a few bytes.
    largest_ask = std::max(largest_ask, buf.size());
    return in_.Read(buf);
  }
  size_t largest_ask = 0;

 private:
  fileapi::StringReader in_;
};

// Drains the request's body along with the frame, so a test that encodes the same request again
// has to give it a new body first.
std::string Frame(const Request& r) {
  auto s = r.Encode();
  EXPECT_TRUE(s);
  return *ReadBody(*s);
}

TEST(ProtocolTest, RequestFrameVectors) {
  Request r;
  r.MessageID = 1;
  r.URL = "/api/version";
  r.Method = "GET";
  const std::string head = R"({"MessageId":1,"URL":"/api/version","Method":"GET","Headers":null})";
  // The explicit count of 4 is needed because the literal holds NUL bytes. The head is 66 bytes
  // long, so its length fits in the last length byte and the other three are zero.
  EXPECT_EQ(Frame(r), std::string("\x03\x00\x00\x00", 4) + static_cast<char>(head.size()) + head);

  r.URL = "/api/x?a=<b>&c";
  // X-B is given first but expected second below, which checks the order of the names as well as
  // the escaping of the URL.
  r.Headers = httpforwarder::HeaderMap{{"X-B", {"2"}}, {"Authorization", {"Token t"}}};
  r.body = BodyOf("payload bytes");
  const std::string head2 = R"({"MessageId":1,"URL":"/api/x?a=\u003cb\u003e\u0026c","Method":"GET",)"
                            R"("Headers":{"Authorization":["Token t"],"X-B":["2"]}})";
  EXPECT_EQ(Frame(r), FrameStart(head2) + "payload bytes");
}

TEST(ProtocolTest, ResponsesRoundTripWithTheirBody) {
  Response out;
  out.MessageID = 77;
  out.StatusCode = 404;
  out.Headers = {{"Content-Type", {"application/json"}}};
  // The 15 bytes of JSON are followed by a NUL and 0xFF, so the comparison fails if the body is
  // handled as text anywhere or cut at the NUL. The count of 17 keeps both in the string.
  out.body = BodyOf(std::string("{\"message\":\"x\"}\0\xff", 17));
  auto frame = ReadBody(*out.Encode());
  ASSERT_TRUE(frame);
  Response in;
  ASSERT_TRUE(in.Decode(Mem(*frame)));
  EXPECT_EQ(in.MessageID, 77u);
  EXPECT_EQ(in.StatusCode, 404);
  EXPECT_EQ(in.Headers, out.Headers);
  EXPECT_EQ(*ReadBody(in.body), std::string("{\"message\":\"x\"}\0\xff", 17));

  // This frame has neither a Headers member nor a body, and both are accepted: the body reads as
  // an empty string.
  Response lower;
  ASSERT_TRUE(lower.Decode(Mem(FrameStart(R"({"messageid":5,"statuscode":200})"))));
  EXPECT_EQ(lower.MessageID, 5u) << "keys match without regard to case";
  EXPECT_EQ(lower.StatusCode, 200);
  EXPECT_EQ(*ReadBody(lower.body), "");
}

TEST(ProtocolTest, DecodingFailuresNameWhatWasShort) {
  // Each entry stops the decoder at a different point. In the third, two of the four length bytes
  // arrive; in the fourth, 0x0a announces 10 bytes and three come. Explicit sizes keep the NUL
  // bytes in the literals.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "decode version: EOF"},
      {std::string("\x02\x00\x00\x00\x02{}", 7), "decode version: incompatible version (2)"},
      {std::string("\x03\x00\x00", 3), "decode length: read 2 bytes of the 4 expected"},
      {std::string("\x03\x00\x00\x00\x0a{\"a", 8), "reading payload: read 3 bytes of the 10 expected"},
      {std::string("\x03\x00\x00\x00\x04", 5), "reading payload: EOF"},
  };
  for (const auto& [bytes, text] : cases) {
    Response r;
    auto st = r.Decode(Mem(bytes));
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().Message(), text);
  }
  // A head length far beyond the message is refused from what arrived.
  const std::vector<std::pair<std::string, std::string>> long_heads = {
      {std::string("\x03\xff\xff\xff\xff", 5), "reading payload: EOF"},
      {std::string("\x03\xff\xff\xff\xff{}", 7), "reading payload: read 2 bytes of the 4294967295 expected"},
  };
  // Both record types are run over the same bytes, each with a fresh source, since a decode
  // consumes what it reads and largest_ask must start from zero.
  for (const auto& [bytes, text] : long_heads) {
    Request req;
    auto in = std::make_shared<AskLog>(bytes);
    auto st = req.Decode(in);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().Message(), text);
    // No single read may ask for more than 65536 bytes, although the frame announces 4294967295.
    EXPECT_LE(in->largest_ask, size_t{1} << 16) << "the announced length became a buffer";
    Response resp;
    in = std::make_shared<AskLog>(bytes);
    st = resp.Decode(in);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().Message(), text);
    EXPECT_LE(in->largest_ask, size_t{1} << 16) << "the announced length became a buffer";
  }
  // An announced length of zero is a complete frame start, so the complaint comes from the JSON
  // parse and not from a short read.
  Response empty_head;
  auto st = empty_head.Decode(Mem(std::string("\x03\x00\x00\x00\x00", 5)));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("json unmarshal: ")) << st.error().Message();
  // A null source is refused before anything is read.
  EXPECT_FALSE(empty_head.Decode(nullptr));
}

// A head is JSON text, so UTF-8: a peer's bytes that are not would come out
// of the next encoding as U+FFFD, a header name or URL other than the one
// sent. Both directions refuse them at decoding.
TEST(ProtocolTest, HeadsThatAreNotUTF8AreRefused) {
  struct Case {
    std::string head;
    bool ok;
  };
  const Case cases[] = {
      {R"({"MessageId":7,"StatusCode":404,"Headers":{"Content-Type":["text/plain; charset=utf-8"]}})", true},
      {"{\"MessageId\":7,\"URL\":\"/caf\xc3\xa9\",\"Headers\":{\"X-\xe2\x82\xac\":[\"\\u00e9\"]}}", true},
      // What a fuzzer sent: a header name starting with a continuation byte.
      {"{\"MIssageId\":7,\"StaLusCode\":404,\"Headers\":{\"\x80ontentlType\":[\"application/json\"]}}", false},
      {"{\"MessageId\":7,\"URL\":\"/a\xff\"}", false},
      {"{\"MessageId\":7,\"Headers\":{\"X-A\":[\"\\udc00\"]}}", false},
      {"{\"MessageId\":7,\"Method\":\"G\xc0\xa5T\"}", false},
  };
  for (const auto& c : cases) {
    const std::string frame = FrameStart(c.head) + "body";
    Request req;
    Response resp;
    // One frame can serve both types because a decoder looks up only the members it knows: a
    // request passes over StatusCode, a response over URL and Method.
    for (auto st : {req.Decode(Mem(frame)), resp.Decode(Mem(frame))}) {
      ASSERT_EQ(st.has_value(), c.ok) << c.head;
      if (c.ok) continue;
      EXPECT_TRUE(st.error().Message().starts_with("json unmarshal: invalid JSON at offset ")) << st.error().Message();
      EXPECT_TRUE(st.error().Message().ends_with(": invalid UTF-8 in string")) << st.error().Message();
    }
    if (!c.ok) continue;
    // What was taken is sent on as it came.
    req.body = BodyOf("body");
    // A second trip through encoding and decoding has to give the same values, which would not
    // hold if the writer had replaced any bytes.
    Request again;
    ASSERT_TRUE(again.Decode(Mem(Frame(req)))) << c.head;
    EXPECT_EQ(again.URL, req.URL);
    EXPECT_EQ(again.Headers, req.Headers);
  }
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration::sensordriver::softsensor::protocol
