// What a client that breaks or probes HTTP meets on the running program:
// header lines past what one field holds, two Host headers, uploads that
// stall or carry too many parts, and the standard answers to a method its
// path does not take, to HEAD of an unknown path and to a GraphQL request
// without a query.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ranges>
#include <thread>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "testing/rawclient.h"
#include "testing/testing.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RawClient;

// The program with its administrator signed in, on its HTTPS port and on a
// plain one for raw requests.
class Protocol : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.extra = vxjson::JSONObject{
        {"allow-insecure-web", vxjson::JSONValue(true)},
        {"insecure-web-bind-address", vxjson::JSONValue(util::Sprintf("127.0.0.1:%d", s_.insecure_port))},
        {"saml-config", vxjson::JSONValue((s_.dir / "no-saml.ini").string())}};
    s_.Write();
    ASSERT_NO_FATAL_FAILURE(MakeRoot(s_, "Root-pass-1"));
    srv_ = std::make_unique<Server>(s_);
    ASSERT_TRUE(srv_->p.WaitForPort(s_.port, 90s)) << srv_->p.Describe();
    ASSERT_TRUE(srv_->p.WaitForPort(s_.insecure_port, 30s)) << srv_->p.Describe();
    c_ = std::make_unique<APIClient>(s_);
    token_ = Login(s_, "root", "Root-pass-1");
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    if (srv_) {
      EXPECT_EQ(srv_->Stop(), 0) << srv_->p.Describe();
    }
  }
  // What the server sent on the raw connection until it closed it (within
  // 10 s); false when it kept it open.
  static bool Closes(RawClient& c, std::string& got) {
    for (int i = 0; i < 200; ++i) {
      if (c.ClosedByServer(got)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  Site s_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<APIClient> c_;
  std::string token_;
};

// A request over the header limits, however its lines are cut, is answered
// 431 and the connection closed; two Host headers are 400.
TEST_F(Protocol, HeadsOverTheLimitsAre431AndTwoHostsAre400) {
  const std::string get = "GET /ping HTTP/1.1\r\nHost: x\r\n";
  const struct {
    std::string what, head, status;
  } cases[] = {
      {"a value of 65,535 bytes", get + "X-Big: " + std::string(65535, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"a value of 1,000,000 bytes", get + "X-Big: " + std::string(1000000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"a value of 2 MiB", get + "X-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"two Host headers", get + "Host: y\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    RawClient c(s_.insecure_port);
    ASSERT_TRUE(c.ok());
    c.Send(k.head);
    std::string got = c.ReadHead();
    EXPECT_TRUE(got.starts_with(k.status)) << got.substr(0, 200);
    EXPECT_TRUE(Closes(c, got)) << "the connection stayed open";
  }
  auto ping = web::Fetch(c_->io, "GET", util::Sprintf("http://127.0.0.1:%d/ping", s_.insecure_port));
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
}

// A multipart upload that stalls is answered 408 as a JSON body that
// stalls is, and audited with the 408 sent, whatever its handler made of
// the failed read; one of 100,000 parts is refused 413 with the limit it
// passed, on the routes that say "file content error" for a form without
// the file.
TEST_F(Protocol, UploadsThatStallOrCarryTooManyPartsAreAnsweredSo) {
  const std::string boundary = "fxb0undary";
  auto part_head = [&](const char* name, const char* filename) {
    return util::Sprintf("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n\r\n", boundary,
                         name, filename);
  };
  // A file store upload (to a store of its own, so that its audit record is
  // told from the refusals below), and an offline image, whose handler
  // streams the file to its store.
  const struct {
    std::string method, path, part;
  } stalled[] = {
      {"POST", "/tavrin/v1/filemgr/stores/ca-bundles", part_head("content", "a.pem")},
      {"PUT", "/tavrin/v1/sensor-update/images", part_head("file", "stalled.iso")},
  };
  std::vector<std::unique_ptr<RawClient>> slow;
  for (const auto& k : stalled) {
    slow.push_back(std::make_unique<RawClient>(s_.insecure_port));
    ASSERT_TRUE(slow.back()->ok());
    slow.back()->Send(
        util::Sprintf("%s %s HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
                      "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: 100000\r\n\r\n%sabc",
                      k.method, k.path, token_, boundary, k.part));
  }
  const auto sent = std::chrono::steady_clock::now();

  std::string many;
  for (int i = 0; i < 100000; ++i)
    many += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"p" + std::to_string(i) + "\"\r\n\r\nx\r\n";
  many += "--" + boundary + "--\r\n";
  for (const char* path : {"/filemgr/stores/input", "/suricata/validate/rules"}) {
    auto r = c_->Send("POST", path, token_, "multipart/form-data; boundary=" + boundary, many);
    EXPECT_EQ(r.status, 413) << path << ": " << r.body;
    EXPECT_EQ(r.body, Error("multipart: more than 1000 parts")) << path;
  }

  // The stalled uploads are cut once their grace is used up, with an
  // answer, and their audit records tell the status sent.
  for (size_t i = 0; i < slow.size(); ++i) {
    SCOPED_TRACE(stalled[i].path);
    std::string got = slow[i]->ReadHead();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408")) << got;
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 25s) << "cut before its grace";
    EXPECT_TRUE(Closes(*slow[i], got));
  }
  const fs::path audit = fs::path(s_.data) / "audit" / "audit_log.json";
  for (const auto& k : stalled) {
    SCOPED_TRACE(k.path);
    std::vector<int64_t> statuses;
    EXPECT_TRUE(testing::Eventually([&] {
      statuses.clear();
      const std::string log = fs::exists(audit) ? testing::ReadFile(audit) : "";
      for (const auto line : std::views::split(log, '\n')) {
        vxjson::JSONObject rec;
        if (!vxjson::Decode(std::string_view(line.begin(), line.end()), rec)) continue;
        const vxjson::JSONObject event = rec.AsObject("audit_event");
        if (event.AsString("path") == k.path && event.AsString("method") == k.method)
          statuses.push_back(event.AsInt64("status"));
      }
      return !statuses.empty();
    })) << "no audit record";
    EXPECT_THAT(statuses, ::testing::ElementsAre(408));
  }
}

// The answers a client gets for what the server does not serve.
TEST_F(Protocol, StandardAnswersToWhatIsNotServed) {
  // A path that exists under other methods: 405 naming them.
  const struct {
    const char* method;
    std::string path;
    int status;
    std::string allow;
  } routes[] = {
      {"GET", "/sensor/tag", 405, "POST"},
      {"DELETE", "/info", 405, "GET"},
      {"POST", "/sensor/tag/list", 405, "DELETE, GET, PUT"},
      {"GET", "/info", 200, ""},
      {"GET", "/no/such/route", 404, ""},
  };
  for (const auto& k : routes) {
    auto r = c_->Send(k.method, k.path, token_, "", "");
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path << ": " << r.body;
    EXPECT_EQ(r.headers.Get("Allow").value_or(""), k.allow) << k.method << " " << k.path;
  }

  // HEAD of a path that answers 404 announces the length GET is sent.
  auto get = c_->Send("GET", "/no/such/route", token_, "", "");
  auto head = c_->Send("HEAD", "/no/such/route", token_, "", "");
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(head.status, 404);
  ASSERT_FALSE(get.body.empty());
  EXPECT_EQ(head.headers.Get("Content-Length").value_or(""), std::to_string(get.body.size()));
  EXPECT_EQ(head.body, "");

  // GraphQL: a JSON request without a query is refused as one whose query
  // is not a text is.
  for (const char* body : {R"({})", R"({"variables":{}})", R"({"query":5})"}) {
    auto r = Graph(c_->io, s_, token_, body);
    EXPECT_EQ(r.status, 400) << body << ": " << r.body;
    EXPECT_THAT(r.body, HasSubstr(R"("errors":[{"message":)")) << body;
  }
  EXPECT_EQ(Graph(c_->io, s_, token_, R"({"query":"{ __typename }"})").status, 200);
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
