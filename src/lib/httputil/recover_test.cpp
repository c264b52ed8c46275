/*
 * Runs throwing handlers behind the recovery middleware against in-memory requests and checks the
 * status, the body and the log lines. The fixture redirects the process-wide logger into logged_,
 * so a test reads what the middleware logged during its own run, and puts sink, header and level
 * back afterwards. The tests sit in the namespace of the exception types and so name BadRequest,
 * NotFound and the others without a prefix.
 */
#include "lib/httputil/recover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/logctl/logger.h"
#include "lib/vxexception/vxexception.h"
#include "lib/webctx/testsupport/memorycontext.h"

namespace tavrin::vxexception {
using httputil::DefaultRecoverConfig;
using httputil::RecoverConfig;

namespace {

using ::testing::HasSubstr;
using webctx::testsupport::MemoryContext;

class RecoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    level_ = logctl::GetLevel();
    header_ = logctl::Header();
    logctl::SetHeader("${level}");
    // The sink keeps a bare pointer to logged_, so TearDown has to reset it before the fixture is
    // destroyed; a later log line would otherwise write into a dead string.
    logctl::SetSink([](std::string_view l, void* u) { *static_cast<std::string*>(u) += l; }, &logged_);
  }
  void TearDown() override {
    logctl::ResetSink();
    logctl::SetHeader(header_);
    logctl::SetLevel(level_);
  }
  // Runs the handler behind the default recovery middleware.
  util::Status Run(MemoryContext& c, webctx::Handler h) {
    webctx::Handler guarded = DefaultRecoverConfig.Middleware()(std::move(h));
    return guarded(c);
  }
  logctl::Level level_;
  std::string header_;
  std::string logged_;
};

TEST_F(RecoverTest, ThrownExceptionsAnswerWithTheirStatus) {
  ExceptionBase no_record = NewBase(NotFound, "No record was found");
  struct Case {
    const char* name;
    std::function<void()> thrower;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"bad request", [] { BadRequest.RaiseNew(util::Error("secret cause"), "Invalid %v", "name"); }, 400,
       "{\"message\":\"Invalid name\"}\n"},
      {"template", [&] { RaiseException(no_record, "", std::nullopt); }, 404,
       "{\"message\":\"No record was found [<nil>]\"}\n"},
      {"as util::Error", [] { throw Unauthorized.New(std::nullopt, "who?").ToError(); }, 401,
       "{\"message\":\"who?\"}\n"},
      {"http error", [] { throw webctx::HTTPError(413, std::string("too \"big\"")); }, 413,
       "{\"message\":\"too \\\"big\\\"\"}\n"},
      {"http error without message", [] { throw webctx::HTTPError(418, std::monostate{}); }, 418,
       "{\"message\":\"<nil>\"}\n"},
  };
  for (const auto& tc : cases) {
    MemoryContext c("POST", "/x");
    auto st = Run(c, [&](webctx::Context&) -> util::Status {
      tc.thrower();
      return util::Ok();
    });
    EXPECT_TRUE(st.has_value()) << tc.name;
    EXPECT_EQ(c.ResponseStatus(), tc.status) << tc.name;
    EXPECT_EQ(c.Body(), tc.body) << tc.name;
  }
  // The cause handed to BadRequest must not reach the log; the exact body comparison above already
  // rules it out of the reply.
  EXPECT_EQ(logged_.find("secret cause"), std::string::npos);
}

TEST_F(RecoverTest, DebugLineNamesStatusCallAndMessage) {
  // The line is written with Debugf, so without this level the log could stay empty.
  logctl::SetLevel(logctl::Level::DEBUG);
  MemoryContext c("GET", "/tavrin/v1/sensors?id=9");
  Run(c, [](webctx::Context&) -> util::Status { NotFound.RaiseNew(std::nullopt, "Sensor %v not found", 9); });
  EXPECT_EQ(logged_, "DEBUG Returning status code 404 for call /tavrin/v1/sensors?id=9: Sensor 9 not found\n");
}

TEST_F(RecoverTest, OtherValuesAnswer500AndLogTheStack) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    const char* text;
  };
  // One thrown value for each clause of ProcessRecovery that can end in AnswerOther, 42 standing
  // for a type that no clause names.
  const Case cases[] = {
      {"text", [] { throw std::string("boom"); }, "boom"},
      {"c string", [] { throw "kaboom"; }, "kaboom"},
      {"standard exception", [] { throw std::out_of_range("index 7"); }, "index 7"},
      {"plain error", [] { throw util::Error("db gone"); }, "db gone"},
      {"anything", [] { throw 42; }, "unknown exception"},
  };
  for (const auto& tc : cases) {
    // The fixture is shared by the cases of this loop, so each starts from an empty log; find
    // could otherwise hit earlier text.
    logged_.clear();
    logctl::SetLevel(logctl::Level::OFF);  // the plain level is printed anyway
    MemoryContext c("GET", "/x");
    auto st = Run(c, [&](webctx::Context&) -> util::Status {
      tc.thrower();
      return util::Ok();
    });
    EXPECT_TRUE(st.has_value()) << tc.name;
    EXPECT_EQ(c.ResponseStatus(), 500) << tc.name;
    EXPECT_EQ(c.Body(), "{\"message\":\"Internal Server Error\",\"title\":\"Internal Server Error\"}\n") << tc.name;
    // Plain prints carry "-" where a level name would stand, as the header is "${level}".
    EXPECT_THAT(logged_, HasSubstr(std::string("- [PANIC RECOVER] ") + tc.text + " ")) << tc.name;
    // The stack follows; the captured part is at most 4096 bytes.
    auto pos = logged_.find(tc.text) + std::string_view(tc.text).size() + 1;
    // pos is the first byte after the text and its space, where the stack begins.
    EXPECT_GT(logged_.size(), pos + 10) << tc.name;
    // The bound leaves 2 bytes beyond the 4096, which covers the newline that ends the line.
    EXPECT_LE(logged_.size() - pos, 4096u + 2) << tc.name;
  }
}

TEST_F(RecoverTest, HeadGetsStatusOnly) {
  MemoryContext exc("HEAD", "/x");
  Run(exc, [](webctx::Context&) -> util::Status { Conflict.RaiseNew(std::nullopt, "busy"); });
  EXPECT_EQ(exc.ResponseStatus(), 409);
  EXPECT_EQ(exc.Body(), "");
  // The length is the one GET is sent.
  MemoryContext get("GET", "/x");
  Run(get, [](webctx::Context&) -> util::Status { Conflict.RaiseNew(std::nullopt, "busy"); });
  EXPECT_EQ(exc.SentHeaders().Get("Content-Length").value_or(""), std::to_string(get.Body().size()));

  MemoryContext other("HEAD", "/x");
  Run(other, [](webctx::Context&) -> util::Status { throw std::string("boom"); });
  EXPECT_EQ(other.ResponseStatus(), 500);
  EXPECT_EQ(other.Body(), "");
}

TEST_F(RecoverTest, ReturnedErrorsAndSkipperPassThrough) {
  MemoryContext c("GET", "/x");
  auto st = Run(c, [](webctx::Context&) -> util::Status { return util::Fail("returned"); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "returned");
  // Nothing was written: a returned failure is left for the framework to answer, unlike a thrown
  // one.
  EXPECT_FALSE(c.Committed());

  MemoryContext ok("GET", "/x");
  EXPECT_TRUE(Run(ok, [](webctx::Context& cx) { return cx.String(200, "fine"); }).has_value());
  EXPECT_EQ(ok.Body(), "fine");

  RecoverConfig skip_all{.Skipper = [](webctx::Context&) { return true; }};
  MemoryContext skipped("GET", "/x");
  // Handler is called directly, since Run takes the default configuration; the exception of the
  // skipped request must come out to the caller.
  auto h = skip_all.Handler([](webctx::Context&) -> util::Status { BadRequest.RaiseNew(std::nullopt, "x"); });
  EXPECT_THROW(h(skipped), Exception);
}

TEST_F(RecoverTest, ReplyThatCannotBeSentIsLogged) {
  MemoryContext c("GET", "/x");
  auto st = Run(c, [](webctx::Context& cx) -> util::Status {
    (void)cx.String(200, "half");
    BadRequest.RaiseNew(std::nullopt, "late");
  });
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(c.ResponseStatus(), 200);
  EXPECT_EQ(c.Body(), "half");
  EXPECT_THAT(logged_, HasSubstr("ERROR Sending the reply for call /x failed: response already committed"));
}

}  // namespace
}  // namespace tavrin::vxexception
