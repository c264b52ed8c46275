/*
 * Checks the replies byte for byte by running the handler and the helpers against an in-memory
 * context and reading back its status, headers and body. A context records one reply and stays
 * committed afterwards, so a fresh one is made for each call. The expected bodies fix the field
 * order, the omission of empty fields and the closing newline.
 */
#include "lib/httputil/httputil.h"

#include <gtest/gtest.h>

#include "lib/logctl/logger.h"
#include "lib/webctx/testsupport/memorycontext.h"

namespace tavrin::httputil {
namespace {

using webctx::HTTPError;
using webctx::testsupport::MemoryContext;

// The cases cover the kinds of message an HTTPError can hold and the choice between outer and
// inner error. An inner HTTPError replaces the outer status as well as the text, so 500 around 413
// answers 413; an inner plain error changes nothing, so the 403 stands.
TEST(HTTPErrorHandler, Replies) {
  struct Case {
    const char* name;
    util::Error err;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"plain error hides its text", util::Error("db password wrong"), 500,
       "{\"message\":\"Internal Server Error\",\"title\":\"Internal Server Error\"}\n"},
      {"http error with text", HTTPError(404, std::string("no such sensor")).ToError(), 404,
       "{\"message\":\"no such sensor\",\"title\":\"no such sensor\"}\n"},
      {"http error with an error message", HTTPError(400, util::Error("bad field")).ToError(), 400,
       "{\"message\":\"bad field\",\"title\":\"bad field\"}\n"},
      {"absent message", HTTPError(401, std::monostate{}).ToError(), 401, "null\n"},
      {"json value sent as it is", HTTPError(422, webctx::RawJSON{"{\"field\":\"name\"}"}).ToError(), 422,
       "{\"field\":\"name\"}\n"},
      {"inner http error wins",
       HTTPError(500, std::string("outer"), HTTPError(413, std::string("too big")).ToError()).ToError(), 413,
       "{\"message\":\"too big\",\"title\":\"too big\"}\n"},
      {"inner plain error ignored", HTTPError(403, std::string("denied"), util::Error("x")).ToError(), 403,
       "{\"message\":\"denied\",\"title\":\"denied\"}\n"},
  };
  for (const auto& tc : cases) {
    MemoryContext c("GET", "/x");
    HTTPErrorHandler(tc.err, c);
    EXPECT_EQ(c.ResponseStatus(), tc.status) << tc.name;
    EXPECT_EQ(c.Body(), tc.body) << tc.name;
  }
}

TEST(HTTPErrorHandler, HeadCommittedAndSendFailure) {
  // HEAD: no body, and the headers GET would get, its length among them.
  MemoryContext head("HEAD", "/x");
  // An HTTPError built from a code alone still has a message, which is why the GET twin below has
  // a body to measure.
  HTTPErrorHandler(HTTPError(404).ToError(), head);
  EXPECT_EQ(head.ResponseStatus(), 404);
  EXPECT_EQ(head.Body(), "");
  MemoryContext get("GET", "/x");
  HTTPErrorHandler(HTTPError(404).ToError(), get);
  // Guards the length comparison: it should be made against a real body, not against zero.
  ASSERT_FALSE(get.Body().empty());
  EXPECT_EQ(head.SentHeaders().Get("Content-Length").value_or(""), std::to_string(get.Body().size()));
  EXPECT_EQ(head.SentHeaders().Get("Content-Type").value_or(""), "application/json");

  MemoryContext done("GET", "/x");
  // Sending a reply commits the context, so the handler must leave both the 200 and the text
  // untouched.
  ASSERT_TRUE(done.String(200, "partial"));
  HTTPErrorHandler(util::Error("late"), done);
  EXPECT_EQ(done.ResponseStatus(), 200);
  EXPECT_EQ(done.Body(), "partial");

  std::string logged;
  // The sink appends to logged through a raw pointer, so it has to be reset before that string
  // goes out of scope. Resetting right after the call also keeps later log lines out of it.
  logctl::SetSink([](std::string_view l, void* u) { *static_cast<std::string*>(u) += l; }, &logged);
  MemoryContext broken("GET", "/x");
  // The write error, not the error being handled, is what the log must show.
  broken.FailWrites(util::Error("broken pipe"));
  HTTPErrorHandler(util::Error("x"), broken);
  logctl::ResetSink();
  EXPECT_NE(logged.find("\"level\":\"ERROR\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("broken pipe"), std::string::npos) << logged;
}

TEST(Messages, Shorthands) {
  using Fn = util::Status (*)(webctx::Context&, std::string_view);
  struct Case {
    Fn fn;
    int status;
  };
  // The helpers share one signature, so a table of function pointers can pair each with its
  // status.
  for (const auto& tc : {Case{BadRequest, 400}, Case{Unauthorized, 401}, Case{Forbidden, 403}, Case{NotFound, 404},
                         Case{Conflict, 409}, Case{InternalServerError, 500}, Case{InsufficientStorage, 507}}) {
    MemoryContext c("GET", "/");
    // The quotes in the message show that it is escaped as JSON and not pasted into the body.
    ASSERT_TRUE(tc.fn(c, "say \"hi\""));
    EXPECT_EQ(c.ResponseStatus(), tc.status);
    EXPECT_EQ(c.Body(), "{\"message\":\"say \\\"hi\\\"\",\"title\":\"say \\\"hi\\\"\"}\n");
    EXPECT_EQ(c.SentHeaders().Get("Content-Type"), "application/json");
  }

  MemoryContext ok("GET", "/");
  ASSERT_TRUE(OK(ok, "done"));
  EXPECT_EQ(ok.ResponseStatus(), 200);
  EXPECT_EQ(ok.Body(), "{\"message\":\"done\"}\n");

  MemoryContext created("POST", "/");
  // The id does not fit in 32 bits, so a narrowing on the way to the reply would change it.
  ASSERT_TRUE(CreatedOK(created, -9000000000));
  EXPECT_EQ(created.ResponseStatus(), 200);
  EXPECT_EQ(created.Body(), "{\"id\":-9000000000}\n");
}

TEST(Messages, DetailedHTTPMessage) {
  MemoryContext c("PUT", "/");
  // The entries are given as b, a and must come out as a, b: std::map sorts them, and
  // "diagnostics" follows the same order.
  ASSERT_TRUE(DetailedHTTPMessage(c, 400, "Invalid configuration - x", {{"b", "2"}, {"a", "1"}}));
  EXPECT_EQ(c.ResponseStatus(), 400);
  EXPECT_EQ(c.Body(),
            "{\"message\":\"Invalid configuration - x\",\"errors\":{\"a\":\"1\",\"b\":\"2\"},"
            "\"title\":\"Invalid configuration - x\",\"diagnostics\":\"a: 1\\nb: 2\\n\"}\n");

  MemoryContext empty("PUT", "/");
  // No entries means neither "errors" nor "diagnostics" appears, not even as an empty value.
  ASSERT_TRUE(DetailedHTTPMessage(empty, 400, "m", {}));
  EXPECT_EQ(empty.Body(), "{\"message\":\"m\",\"title\":\"m\"}\n");
}

TEST(Messages, AcceptedLocation) {
  // Only the tls flag differs between the two rounds, so the scheme can come from nothing else.
  // The host is expected back with its port.
  for (bool tls : {true, false}) {
    MemoryContext::Request r;
    r.method = "POST";
    r.target = "/tavrin/v1/server/backup";
    r.host = "mgr.local:8443";
    r.tls = tls;
    MemoryContext c(std::move(r));
    ASSERT_TRUE(Accepted(c, "/tavrin/v1/server/backup/status"));
    EXPECT_EQ(c.ResponseStatus(), 202);
    EXPECT_EQ(c.Body(), "");
    EXPECT_EQ(c.SentHeaders().Get("Location"),
              std::string(tls ? "https" : "http") + "://mgr.local:8443/tavrin/v1/server/backup/status");
  }
}

}  // namespace
}  // namespace tavrin::httputil
