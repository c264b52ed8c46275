/*
 * Drives the streaming multipart reader over bodies held in memory and compares the parts, errors
 * and read positions it yields. Feed supplies the byte source with a chosen read size and an
 * optional failure, Form assembles a body from raw parts, and ReadAllParts runs the NextPart and
 * Body loop and gathers the result as Seen records. The feed's counters are shared with the source
 * it hands out, so a test can still check how far the body was read once the reader is gone. The
 * last test starts from a request in a MemoryContext instead of a Feed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/fileapi/io.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "web/multipart.h"

namespace tavrin::web {
namespace {

using webctx::testsupport::MemoryContext;

// A body handed out at most `step` bytes a call, failing with `fail` once
// `fail_at` bytes are out when that is set; `pos` tells how far it was read.
struct Feed {
  std::string data;
  size_t step = 4096;
  size_t fail_at = std::string::npos;
  std::shared_ptr<size_t> pos = std::make_shared<size_t>(0);
  // Counts calls made when the data is used up or the failure point is reached. The first failing
  // call counts too, so a source that fails and is then left alone ends at 1.
  std::shared_ptr<int> calls_after_end = std::make_shared<int>(0);

  // The bytes and limits are copied into the returned function, while both counters are shared
  // pointers. Copies of one source therefore advance the same position, and each run needs a fresh
  // Feed to start from zero.
  ByteSource Source() const {
    return [data = data, step = step, fail_at = fail_at, pos = pos,
            after = calls_after_end](std::span<char> buf) -> util::Result<size_t> {
      if (*pos >= fail_at) {
        ++*after;
        return util::Fail("connection reset by peer");
      }
      if (*pos == data.size()) ++*after;
      // The check above keeps `fail_at - *pos` from wrapping below zero. With a step of 4096,
      // `fail_at` 50000 and large enough buffers, twelve reads give 49152 bytes, the next gives
      // 848, and the one after fails.
      size_t n = std::min({buf.size(), step, data.size() - *pos, fail_at - *pos});
      std::copy_n(data.data() + *pos, n, buf.data());
      *pos += n;
      return n;
    };
  }
};

// Each part brings its own headers and blank line. The line break added behind it belongs to the
// next delimiter, not to the content: for boundary B, the part "H: x\r\n\r\nv" has the content
// "v".
std::string Form(std::string_view boundary, const std::vector<std::string>& parts, std::string_view tail = "--\r\n") {
  std::string out = "preamble text\r\n";
  for (const auto& p : parts) out += "--" + std::string(boundary) + "\r\n" + p + "\r\n";
  return out + "--" + std::string(boundary) + std::string(tail) + "epilogue";
}

struct Seen {
  std::string disposition, name, filename;
  bool has_filename = false;
  std::string content;
  bool operator==(const Seen&) const = default;
};

// Prints the content's size instead of its bytes, as a part here can hold hundreds of kilobytes of
// binary data. The "+" tells an empty file name that was given from one that was absent.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.disposition << " name=" << s.name << " filename=" << s.filename << (s.has_filename ? "+" : "")
            << " " << s.content.size() << " bytes}";
}

// Every part with its content read through Body in reads of `chunk` bytes.
util::Result<std::vector<Seen>> ReadAllParts(MultipartReader& r, size_t chunk) {
  std::vector<Seen> out;
  for (;;) {
    auto part = r.NextPart();
    if (!part) return std::unexpected(part.error());
    // An empty value without an error is the end of the form.
    if (!*part) return out;
    Seen s{(*part)->disposition, (*part)->name, (*part)->filename, (*part)->has_filename, ""};
    std::string buf(chunk, '\0');
    for (;;) {
      auto n = r.Body().Read(buf);
      if (!n) return std::unexpected(n.error());
      // Zero bytes end this part only; the outer loop then asks for the next one.
      if (*n == 0) break;
      s.content.append(buf.data(), *n);
    }
    out.push_back(std::move(s));
  }
}

TEST(MultipartReader, WellFormedBodiesAcrossReadEdges) {
  // Larger than the reader's window, so that parts span several fills.
  std::string file(600000, '\0');
  // 13 shares no factor with 256, so the pattern runs through all byte values, carriage return,
  // line feed and zero included, before it repeats.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 13);
  // Starts of the delimiter inside the content that are not the delimiter,
  // also all around where a 256 KiB window ends.
  file.replace(70000, 24, "\r\n--XyY-not-it\r\n--Xy\r\n-");
  // One of these starts at offset 262143 of the file, so offset 262144 (256 KiB) falls between its
  // carriage return and line feed. The range is wide because the headers ahead of the file shift
  // where a window ends in it.
  for (size_t at = 261900; at < 262400; at += 9) file.replace(at, 5, "\r\n--X");
  // The real delimiter follows directly, giving "\r\n--Xy\r\n--XyZ". The reader has to give up the
  // first match at the second carriage return and begin a new one there.
  file.replace(file.size() - 6, 6, "\r\n--Xy");
  struct Case {
    std::string name, boundary, body;
    std::vector<Seen> want;
  };
  // The expected values fix several rules: a file name loses its directories, the disposition is
  // lowercased, an unquoted name is accepted, and a part that opens with a blank line has no
  // headers.
  const std::vector<Case> cases = {
      {"a text field then a file",
       "XyZ",
       Form("XyZ", {"Content-Disposition: form-data; name=\"note\"\r\n\r\nhello",
                    "Content-Disposition: form-data; name=\"file\"; filename=\"../../etc/img.iso\"\r\n"
                    "Content-Type: application/octet-stream\r\n\r\n" +
                        file}),
       {{"form-data", "note", "", false, "hello"}, {"form-data", "file", "img.iso", true, file}}},
      {"empty parts and a part without disposition",
       "b",
       Form("b", {"Content-Disposition: form-data; name=\"empty\"\r\n\r\n", "\r\nno headers at all",
                  "Content-Disposition: attachment; filename=\"x\"\r\n\r\n"}),
       {{"form-data", "empty", "", false, ""}, {"", "", "", false, "no headers at all"}, {"attachment", "", "x", true, ""}}},
      {"blanks after a boundary and an empty file name",
       "B",
       "--B \t\r\nContent-Disposition: FORM-DATA; name=file; filename=\"\"\r\n\r\nabc\r\n--B--",
       {{"form-data", "file", "", true, "abc"}}},
      {"a form of no parts", "B", "--B--\r\n", {}},
  };
  // A step of 1 splits each delimiter and header line across source calls, and a chunk of 3 is
  // shorter than any delimiter, so content also leaves in pieces.
  for (const auto& tc : cases)
    for (size_t step : {1u, 7u, 4096u, 1u << 20})
      for (size_t chunk : {3u, 65536u, 1u << 20}) {
        Feed feed{.data = tc.body, .step = step};
        MultipartReader r(feed.Source(), tc.boundary);
        auto got = ReadAllParts(r, chunk);
        ASSERT_TRUE(got) << tc.name << " step " << step << ": " << got.error().Message();
        EXPECT_EQ(*got, tc.want) << tc.name << " step " << step << " chunk " << chunk;
        EXPECT_TRUE(r.Drain()) << tc.name;
        // The parts end at the closing boundary, so only the drain accounts for the bytes behind
        // it.
        EXPECT_EQ(*feed.pos, tc.body.size()) << tc.name << ": the epilogue is drained";
      }
}

// A part left unread, or read in part, is skipped by the next NextPart.
TEST(MultipartReader, SkipsWhatIsNotRead) {
  const std::string big(100000, 'z');
  const std::string body = Form("B", {"Content-Disposition: form-data; name=\"a\"\r\n\r\n" + big,
                                      "Content-Disposition: form-data; name=\"b\"\r\n\r\n" + big,
                                      "Content-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\nlast"});
  Feed feed{.data = body, .step = 1000};
  MultipartReader r(feed.Source(), "B");
  auto a = r.NextPart();
  ASSERT_TRUE(a && *a);
  auto b = r.NextPart();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->name, "b");
  char some[10];
  // Leaves 99990 bytes of this part for the next call to skip.
  ASSERT_EQ(r.Body().Read(some).value_or(0), 10u);
  auto f = r.NextPart();
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->name, "file");
  EXPECT_EQ(fileapi::ReadAll(r.Body()).value_or("?"), "last");
  auto end = r.NextPart();
  ASSERT_TRUE(end);
  // No error and no part: the skipping did not lose the closing boundary.
  EXPECT_FALSE(*end);
}

TEST(MultipartReader, MalformedBodiesFailAndAreDrained) {
  struct Case {
    std::string name, body;
    MultipartReader::Limits limits;
    int code;
    // Set where the body stops before its closing boundary; the error must then also match
    // ErrUnexpectedEOF, besides carrying code 400.
    bool truncated = false;
  };
  const std::string part = "Content-Disposition: form-data; name=\"a\"\r\n\r\n";
  // Broken syntax gives 400 and an exceeded limit 413. The long header line is 3008 bytes against
  // a limit of 1000. Plain text without a boundary is malformed but does not count as truncated.
  const std::vector<Case> cases = {
      {"no boundary at all", "just text, no form", {}, 400},
      {"cut in the middle of a part", "--B\r\n" + part + std::string(50000, 'x'), {}, 400, true},
      {"cut inside the headers", "--B\r\nContent-Disposition: form-da", {}, 400, true},
      {"cut right after a boundary", "--B", {}, 400, true},
      {"bad header line", Form("B", {"no colon here\r\n\r\nv"}), {}, 400},
      {"garbage after boundary", "--Bxx\r\n" + part + "v\r\n--B--", {}, 400},
      {"too many parts", Form("B", {part + "1", part + "2"}), {.max_parts = 1}, 413},
      {"headers too large", Form("B", {"X-Long: " + std::string(3000, 'h') + "\r\n" + part + "v"}),
       {.max_part_header_bytes = 1000}, 413},
  };
  for (const auto& tc : cases)
    for (size_t step : {1u, 4096u}) {
      Feed feed{.data = tc.body, .step = step};
      MultipartReader r(feed.Source(), "B", tc.limits);
      auto got = ReadAllParts(r, 4096);
      ASSERT_FALSE(got) << tc.name;
      auto* he = got.error().As<webctx::HTTPError>();
      ASSERT_NE(he, nullptr) << tc.name << ": " << got.error().Message();
      EXPECT_EQ(he->Code(), tc.code) << tc.name;
      EXPECT_EQ(got.error().Is(fileapi::ErrUnexpectedEOF), tc.truncated) << tc.name;
      // The same error again, and the whole body read on the way out.
      auto again = r.NextPart();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Message(), got.error().Message());
      // Draining still reports the failure, yet the feed must stand at its end afterwards, even
      // for "too many parts", where the refused part and the epilogue lie behind the point of
      // failure.
      EXPECT_FALSE(r.Drain());
      EXPECT_EQ(*feed.pos, tc.body.size()) << tc.name;
    }
}

// A source that fails (a connection cut) gives its own error, and is not
// read again by the drain.
TEST(MultipartReader, SourceFailurePassesThrough) {
  const std::string body = Form("B", {"Content-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n" +
                                      std::string(100000, 'q')});
  // Byte 50000 falls inside the file's content, so NextPart succeeds and the failure surfaces
  // while the body is read.
  Feed feed{.data = body, .step = 4096, .fail_at = 50000};
  {
    MultipartReader r(feed.Source(), "B");
    auto part = r.NextPart();
    ASSERT_TRUE(part && *part);
    auto content = fileapi::ReadAll(r.Body());
    ASSERT_FALSE(content);
    EXPECT_EQ(content.error().Message(), "connection reset by peer");
    // The error must not be turned into an HTTP one, which would blame a malformed form for a lost
    // connection.
    EXPECT_EQ(content.error().As<webctx::HTTPError>(), nullptr);
    EXPECT_FALSE(r.Drain());
  }
  // Checked after the block so that a read made by the reader's destructor would count as well.
  // The 1 is the failing read itself.
  EXPECT_EQ(*feed.calls_after_end, 1) << "the failed source was read again";
}

TEST(MultipartReader, DestructionDrainsTheBody) {
  const std::string body = Form("B", {"Content-Disposition: form-data; name=\"a\"\r\n\r\n" + std::string(300000, 'a'),
                                      "Content-Disposition: form-data; name=\"b\"\r\n\r\nb"});
  Feed feed{.data = body, .step = 8192};
  {
    MultipartReader r(feed.Source(), "B");
    // Only the first part is opened and none of its content is read; the rest is left to the
    // destructor.
    ASSERT_TRUE(r.NextPart());
  }
  EXPECT_EQ(*feed.pos, body.size());
}

TEST(MultipartReader, TakenBodyStopsWithItsPart) {
  const std::string body = Form("B", {"Content-Disposition: form-data; name=\"a\"\r\n\r\nfirst",
                                      "Content-Disposition: form-data; name=\"b\"\r\n\r\nsecond"});
  Feed feed{.data = body, .step = 3};
  MultipartReader r(feed.Source(), "B");
  ASSERT_TRUE(r.NextPart());
  // The handle outlives its part as an object, but it reads only while the form stands at that
  // part.
  auto first = r.TakeBody();
  char two[2];
  ASSERT_TRUE(fileapi::ReadFull(*first, two));
  EXPECT_EQ(std::string(two, 2), "fi");
  ASSERT_TRUE(r.NextPart());
  // It must be an error, not zero bytes: "rst" was never read, and a zero would pass for a
  // complete part.
  EXPECT_FALSE(first->Read(two)) << "a handle of a part the form has moved past still reads";
  auto second = r.TakeBody();
  EXPECT_EQ(fileapi::ReadAll(*second).value_or("?"), "second");
  EXPECT_TRUE(second->Close());
  // A closed handle fails too, where one merely read to its end would give zero bytes.
  EXPECT_FALSE(second->Read(two));
}

TEST(MultipartReader, ForRequestNeedsAMultipartForm) {
  struct Case {
    std::string content_type;
    bool ok;
  };
  for (const auto& tc : std::vector<Case>{{"multipart/form-data; boundary=b1", true},
                                          {"multipart/form-data", false},
                                          {"application/json", false},
                                          {"", false}}) {
    // The body is the same valid form in each case, so the content type alone decides the outcome.
    MemoryContext c({.method = "PUT",
                     .target = "/up",
                     .headers = {{"Content-Type", tc.content_type}},
                     .body = Form("b1", {"Content-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\nx"})});
    auto r = MultipartReader::ForRequest(c);
    ASSERT_EQ(bool(r), tc.ok) << tc.content_type;
    if (!r) {
      auto* he = r.error().As<webctx::HTTPError>();
      ASSERT_NE(he, nullptr);
      EXPECT_EQ(he->Code(), 400);
      continue;
    }
    auto part = (*r)->NextPart();
    ASSERT_TRUE(part && *part);
    // Finding the part shows that the boundary b1 was taken from the header.
    EXPECT_EQ((*part)->filename, "f");
    EXPECT_EQ(fileapi::ReadAll((*r)->Body()).value_or("?"), "x");
  }
}

}  // namespace
}  // namespace tavrin::web
