/*
 * Checks the logic that Context shares between its implementations by driving it through
 * MemoryContext, which keeps what was sent so that a test can read it back. The context tests
 * build a request, call the methods a handler or middleware would, and compare the recorded
 * status, headers and body. The tables repeat the same checks over several calls that commit a
 * reply, since hooks and filters have to act alike whichever call writes the status line. The last
 * test covers HTTPError alone: its text and its way through util::Error.
 */
#include "lib/webctx/webctx.h"
#include "lib/webctx/testsupport/memorycontext.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace tavrin::webctx {
namespace {

// Leaves the other fields at their defaults; a test fills in those it needs before moving the
// request into its context.
testsupport::MemoryContext::Request Req(std::string method, std::string target) {
  testsupport::MemoryContext::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  return r;
}

TEST(MemoryContext, RequestParts) {
  // One target holds the odd cases together: a repeated key, a '+' that stands for a space, a
  // broken escape ("%zz" is not hexadecimal) and a key without '='.
  auto r = Req("POST", "/tavrin/v1/sensors/7?dry-run=1&tag=a&tag=b+c&bad=%zz&x");
  r.host = "tavrin.example:8443";
  r.tls = true;
  // The names differ in case on purpose: "X-Multi" and "x-multi" have to count as one field with
  // two values.
  r.headers = {
      {"content-type", "application/json"}, {"Cookie", "sid=abc; theme=\"dark\""}, {"X-Multi", "1"}, {"x-multi", "2"}};
  testsupport::MemoryContext c(std::move(r));
  c.SetParam("id", "7");

  EXPECT_EQ(c.Method(), "POST");
  EXPECT_EQ(c.Path(), "/tavrin/v1/sensors/7");
  EXPECT_EQ(c.Host(), "tavrin.example:8443");
  EXPECT_TRUE(c.IsTLS());
  EXPECT_EQ(c.Param("id"), "7");
  EXPECT_EQ(c.Param("missing"), "");

  EXPECT_EQ(c.QueryParam("dry-run"), "1");
  EXPECT_EQ(c.QueryParams().at("tag"), (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(c.QueryParams().count("bad"), 0u);  // a malformed pair loses only itself
  // QueryParam gives "" both for an absent key and for an empty value, so the count on the next
  // line is what shows that "x" was kept.
  EXPECT_EQ(c.QueryParam("x"), "");
  EXPECT_EQ(c.QueryParams().count("x"), 1u);

  EXPECT_EQ(c.RequestHeader("Content-Type"), "application/json");
  EXPECT_EQ(c.RequestHeaders().Values("X-MULTI").size(), 2u);
  EXPECT_EQ(c.Cookie("sid"), "abc");
  // The quotes belong to the cookie's syntax, not to its value.
  EXPECT_EQ(c.Cookie("theme"), "dark");
  EXPECT_EQ(c.Cookie("none"), std::nullopt);
}

TEST(MemoryContext, BodyLimit) {
  struct Case {
    std::string body;
    uint64_t limit;
    bool ok;
  };
  // The limit itself is still allowed: 5 bytes pass a limit of 5 and 6 do not. A limit of 0 lets
  // only the empty body through.
  for (const auto& tc : {Case{"12345", UINT64_MAX, true}, Case{"12345", 5, true}, Case{"123456", 5, false},
                         Case{"", 0, true}, Case{"1", 0, false}}) {
    auto r = Req("PUT", "/");
    r.body = tc.body;
    testsupport::MemoryContext c(std::move(r));
    c.SetBodyLimit(tc.limit);
    auto got = c.ReadAllBody();
    EXPECT_EQ(got.has_value(), tc.ok) << tc.body << " limit " << tc.limit;
    if (got)
      EXPECT_EQ(*got, tc.body);
    else
      EXPECT_TRUE(got.error().Is(ErrBodyTooLarge));
  }
}

TEST(MemoryContext, ReplacedBodyIsReadInPlaceOfTheRest) {
  auto r = Req("POST", "/");
  r.body = "original body";
  testsupport::MemoryContext c(std::move(r));
  // Takes 8 of the 13 bytes, so that " body" is still unread when the replacement comes; none of
  // it may appear after the copy.
  char head[8];
  ASSERT_EQ(c.ReadBody(head).value(), 8u);
  c.ReplaceBody("copy");
  EXPECT_EQ(c.ReadAllBody().value(), "copy");
  EXPECT_EQ(c.ReadAllBody().value(), "") << "the copy is read once, like a body";
}

TEST(MemoryContext, PerRequestValues) {
  testsupport::MemoryContext c("GET", "/");
  c.Set("user", std::string("admin"));
  c.Set("id", 42);
  ASSERT_NE(c.Get<std::string>("user"), nullptr);
  EXPECT_EQ(*c.Get<std::string>("user"), "admin");
  EXPECT_EQ(c.Get<int>("user"), nullptr);  // wrong type
  EXPECT_EQ(c.Get<int>("absent"), nullptr);
  *c.Get<int>("id") += 1;
  // The increment went through the pointer into the stored value, not to a copy, so a new lookup
  // sees 43.
  EXPECT_EQ(*c.Get<int>("id"), 43);
}

// Values are kept in the context up to a count and in a store beside it
// past that; a pointer Get gave must stay valid and keep seeing its own
// value whichever side the values set after it land on, and a value set
// again must be replaced where it is.
TEST(MemoryContext, PerRequestValuesStayWhereTheyAreAsMoreArrive) {
  // The counts lie on both sides of kInlineValues (8): up to 8 everything stays in the context's
  // array, with 9 the last value goes to the deque, and 16 and 40 make the deque grow.
  for (int count : {1, 7, 8, 9, 16, 40}) {
    SCOPED_TRACE(count);
    testsupport::MemoryContext c("GET", "/");
    std::vector<const std::string*> seen;
    for (int i = 0; i < count; ++i) {
      // Keys and values too long to sit inside a string's own bytes.
      c.Set("a-key-long-enough-to-be-allocated-" + std::to_string(i), "value " + std::string(40, 'x') + std::to_string(i));
      // Taken right after its own Set, so an entry moved by a later one would show up below as a
      // different pointer.
      seen.push_back(c.Get<std::string>("a-key-long-enough-to-be-allocated-" + std::to_string(i)));
      ASSERT_NE(seen.back(), nullptr);
    }
    // Runs only after all values are in; the pointer is compared before it is read through.
    for (int i = 0; i < count; ++i) {
      const auto key = "a-key-long-enough-to-be-allocated-" + std::to_string(i);
      EXPECT_EQ(c.Get<std::string>(key), seen[i]);
      EXPECT_EQ(*seen[i], "value " + std::string(40, 'x') + std::to_string(i));
    }
    // Replaced in place, on either side, under the same pointer.
    for (int i : {0, count / 2, count - 1}) {
      // With 9 values the indexes are 0, 4 and 8, the last of them in the deque; with 1 all three
      // are 0 and the same value is set again three times.
      const auto key = "a-key-long-enough-to-be-allocated-" + std::to_string(i);
      // Has to be a std::string like the value held. A bare literal would be stored as a const
      // char*, which replaces the held object and leaves seen[i] dangling.
      c.Set(key, std::string("again"));
      EXPECT_EQ(c.Get<std::string>(key), seen[i]);
      EXPECT_EQ(*seen[i], "again");
    }
    EXPECT_EQ(c.Get<std::string>("a-key-long-enough-to-be-allocated-" + std::to_string(count)), nullptr);
  }
}

TEST(MemoryContext, ReplyCommitsOnce) {
  testsupport::MemoryContext c("GET", "/");
  c.ResponseHeaders().Set("X-Request-Id", "r1");
  ASSERT_TRUE(c.JSON(201, "{\"id\":1}"));
  EXPECT_TRUE(c.Committed());
  EXPECT_EQ(c.ResponseStatus(), 201);
  EXPECT_EQ(c.Body(), "{\"id\":1}");
  EXPECT_EQ(c.SentHeaders().Get("content-type"), "application/json");
  EXPECT_EQ(c.SentHeaders().Get("x-request-id"), "r1");
  // Counts body bytes only: {"id":1} is 8 characters long.
  EXPECT_EQ(c.ResponseSize(), 8u);

  // NoContent has to write a status line of its own, which a committed reply refuses; the first
  // status stays.
  auto again = c.NoContent(204);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrCommitted));
  EXPECT_EQ(c.ResponseStatus(), 201);
  ASSERT_TRUE(c.Write("\n"));  // more body is fine
  EXPECT_EQ(c.Body(), "{\"id\":1}\n");
}

// The hooks run once, in order, before the status line, whichever call
// writes it, and may still set headers; a hook added after the commit
// never runs.
TEST(MemoryContext, HooksRunOnceJustBeforeTheStatusLine) {
  struct Case {
    std::string name;
    std::function<util::Status(Context&)> reply;
  };
  const std::vector<Case> cases = {
      {"WriteHeader", [](Context& c) { return c.WriteHeader(202); }},
      {"Write", [](Context& c) { return c.Write("x"); }},
      {"JSON", [](Context& c) { return c.JSON(200, "{}"); }},
      {"NoContent", [](Context& c) { return c.NoContent(204); }},
  };
  for (const auto& k : cases) {
    testsupport::MemoryContext c("PUT", "/");
    std::vector<std::string> ran;
    c.BeforeWriteHeader([&] {
      // Records Committed() as a digit, so "first:0" shows that the hook ran while the headers
      // could still change.
      ran.push_back("first:" + std::to_string(c.Committed()));
      c.ResponseHeaders().Set("X-Hook", "set");
    });
    c.BeforeWriteHeader([&] { ran.push_back("second"); });
    ASSERT_TRUE(k.reply(c)) << k.name;
    EXPECT_EQ(ran, (std::vector<std::string>{"first:0", "second"})) << k.name;
    EXPECT_EQ(c.SentHeaders().Get("X-Hook"), "set") << k.name;
    // The two calls after this may succeed or fail; what counts is that neither runs a hook again,
    // so `ran` keeps its two entries.
    c.BeforeWriteHeader([&] { ran.push_back("late"); });
    (void)c.Write("more");
    (void)c.WriteHeader(500);
    EXPECT_EQ(ran.size(), 2u) << k.name;
  }
}

// A reply filter sees the status about to be written, whichever call
// writes it; the reply it answers goes out whole in place of the handler's
// (whose framing headers are dropped and whose later writes succeed unsent);
// when it answers none the handler's reply goes out as it was.
TEST(MemoryContext, AFilterReplacesTheReplyAboutToBeWritten) {
  struct Case {
    std::string name;
    std::function<util::Status(Context&)> reply;
    // The status the filter should be shown, which is the handler's and not the one sent in the
    // end.
    int status;
  };
  const std::vector<Case> cases = {
      {"JSON", [](Context& c) { return c.JSON(500, R"({"message":"An error occurred"})"); }, 500},
      {"WriteHeader then Write",
       [](Context& c) {
         // These two describe the handler's own body ("stuck" is 5 bytes long) and would be wrong
         // on the replacement.
         c.ResponseHeaders().Set("Content-Length", "5");
         c.ResponseHeaders().Set("Content-Disposition", "attachment");
         // Has to report success even when the filter's reply went out instead, or the handler
         // would give up here with an error.
         if (auto st = c.WriteHeader(503); !st) return st;
         return c.Write("stuck");
       },
       503},
      {"Write alone", [](Context& c) { return c.Write("partial"); }, 200},
  };
  for (const auto& k : cases) {
    for (bool replace : {true, false}) {
      testsupport::MemoryContext c("POST", "/");
      std::vector<int> seen;
      // Set by a hook rather than by the handler's reply, this header has to survive in both runs,
      // replaced or not.
      c.BeforeWriteHeader([&] { c.ResponseHeaders().Set("X-Hook", "kept"); });
      c.FilterReply([&](Context& at, int status) -> std::optional<ReplacementReply> {
        EXPECT_EQ(&at, &c);
        seen.push_back(status);
        if (!replace) return std::nullopt;
        return ReplacementReply{507, "application/json", R"({"message":"insufficient storage"})"};
      });
      ASSERT_TRUE(k.reply(c)) << k.name;
      // Comparing with a list of one entry also proves that the filter ran once only, although one
      // case makes two calls.
      EXPECT_EQ(seen, std::vector<int>{k.status}) << k.name;
      EXPECT_EQ(c.ReplyReplaced(), replace) << k.name;
      EXPECT_EQ(c.SentHeaders().Get("X-Hook"), "kept") << k.name;
      if (!replace) {
        EXPECT_EQ(c.ResponseStatus(), k.status) << k.name;
        continue;
      }
      EXPECT_EQ(c.ResponseStatus(), 507) << k.name;
      EXPECT_EQ(c.Body(), R"({"message":"insufficient storage"})") << k.name;
      EXPECT_EQ(c.SentHeaders().Get("Content-Type"), "application/json") << k.name;
      EXPECT_FALSE(c.SentHeaders().Has("Content-Length")) << k.name;
      EXPECT_FALSE(c.SentHeaders().Has("Content-Disposition")) << k.name;
      // After a replacement the handler's writes are accepted and dropped, so the body below is
      // unchanged.
      EXPECT_TRUE(c.Write("more")) << k.name;
      EXPECT_EQ(c.Body(), R"({"message":"insufficient storage"})") << k.name;
    }
  }
  // A filter set after the commit never runs.
  testsupport::MemoryContext late("GET", "/");
  ASSERT_TRUE(late.String(200, "ok"));
  bool ran = false;
  late.FilterReply([&](Context&, int) -> std::optional<ReplacementReply> {
    ran = true;
    return std::nullopt;
  });
  (void)late.Write("more");
  EXPECT_FALSE(ran);
}

TEST(MemoryContext, WriteWithoutHeaderSends200AndFailuresSurface) {
  testsupport::MemoryContext c("GET", "/");
  ASSERT_TRUE(c.Write("hi"));
  EXPECT_EQ(c.ResponseStatus(), 200);
  EXPECT_TRUE(c.Committed());

  testsupport::MemoryContext broken("GET", "/");
  // The error given here has to come back unchanged from the call that replies.
  broken.FailWrites(util::Error("connection reset"));
  auto st = broken.String(200, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "connection reset");
}

TEST(HTTPError, TextAndPayload) {
  HTTPError plain(404);
  EXPECT_EQ(plain.Error(), "code=404, message=Not Found");
  EXPECT_STREQ(plain.what(), "code=404, message=Not Found");
  HTTPError inner(400, std::string("bad"), util::Error("parse failed"));
  EXPECT_EQ(inner.Error(), "code=400, message=bad, internal=parse failed");
  EXPECT_EQ(HTTPError(500, std::monostate{}).MessageText(), "<nil>");

  // Wrapping adds text around the error but keeps the payload reachable, so code that adds context
  // does not lose the status.
  util::Error e = util::Error::Wrap(inner.ToError(), "binding");
  const HTTPError* back = e.As<HTTPError>();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Code(), 400);
}

}  // namespace
}  // namespace tavrin::webctx
