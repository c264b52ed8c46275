#include "sensorgraph/endpoint.h"

#include <gtest/gtest.h>

#include "lib/vxsync/pool.h"
#include "web/client.h"
#include "web/router.h"
#include "web/server.h"

namespace tavrin::sensorgraph {
namespace {

// The endpoint on "/graph" of a loopback server, as the shell mounts it
// (here without the session chain: no session, no user name).
class Endpoint : public ::testing::Test {
 protected:
  void Start(bool development_mode) {
    auto h = NewEndpoint();
    ASSERT_TRUE(h) << h.error().Message();
    Handle(app_.NewGroup("/graph"), *h, development_mode);
    io_.Start();
    server_ = std::make_unique<web::Server>(io_, app_.AsHandler());
    auto l = server_->ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    origin_ = "http://127.0.0.1:" + std::to_string(l->Port());
  }
  void TearDown() override {
    server_.reset();
    io_.Stop();
    io_.Join();
  }
  web::ClientResponse Do(std::string method, std::string body = "") {
    auto conn = web::ClientConn::Dial(io_, origin_, {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(conn);
    if (!conn) return {};
    web::ClientRequest req{.method = std::move(method), .target = "/graph/query", .body = std::move(body)};
    if (!req.body.empty()) req.headers.Set("Content-Type", "application/json");
    auto r = (*conn)->Do(req);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : web::ClientResponse{};
  }

  web::App app_;
  vxsync::IoPool io_{2};
  std::unique_ptr<web::Server> server_;
  std::string origin_;
};

TEST_F(Endpoint, HelloEchoAndTheSchemaTexts) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  struct Case {
    std::string name, body, reply;
  };
  const std::vector<Case> cases = {
      {"hello without a user", R"({"query":"{ hello { message } }"})", R"({"data":{"hello":{"message":"hello"}}})"},
      {"echo", R"({"query":"mutation { echo(input: {name: \"x\"}) { message } }"})",
       R"({"data":{"echo":{"message":"you entered: x"}}})"},
      {"echo of an empty name", R"({"query":"mutation { echo(input: {name: \"\"}) { message } }"})",
       R"({"data":{"echo":{"message":"you entered: "}}})"},
      {"echo without input", R"({"query":"mutation { echo { message } }"})", R"("message":"echo needs its input")"},
      {"descriptions", R"({"query":"{ __type(name: \"Query\") { fields { description } } }"})",
       "Greets the caller by user name."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do("POST", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(c.reply), std::string::npos) << r.body;
  }
  EXPECT_NE(Do("OPTIONS").status, 204);
}

TEST_F(Endpoint, OptionsAnswersOnlyInDevelopmentMode) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  auto r = Do("OPTIONS");
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
}

}  // namespace
}  // namespace tavrin::sensorgraph
