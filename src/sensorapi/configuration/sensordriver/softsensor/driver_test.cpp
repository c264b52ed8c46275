// The software-sensor driver over a real connection on a websocket pair
// held in memory, the simulated sensor answering from the fake API.
#include "sensorapi/configuration/sensordriver/softsensor/driver.h"

#include <gtest/gtest.h>

#include "domain/defaultmeta.h"
#include "lib/libc/crypt.h"
#include "lib/messaging/message.h"
#include "lib/messaging/testsupport/memsocket.h"
#include "lib/metadata/exporter.h"
#include "lib/util/base64.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "sensorapi/configuration/sensordriver/softsensor/connection/websocket/websocket.h"
#include "testing/sensorsim/softsensor.h"

namespace tavrin::sensorapi::configuration::sensordriver::softsensor {
namespace {

using testing::sensorsim::FakeSensorAPI;
using testing::sensorsim::HeaderValue;
using testing::sensorsim::Reply;
using Clock = std::chrono::system_clock;

// Each test runs the driver against a simulated sensor: conn_ holds one end of a socket pair in
// memory, peer_ serves api_ on the other, and both work on the pool io_. Tests script replies on
// api_, call driver_, then check both the result and the requests that api_ recorded. The driver's
// clock stands still unless a test calls Advance.
class SoftDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(domain::InitDefaultMeta()); }

  void SetUp() override {
    io_.Start();
    // The same text goes to the driver as its last constructor argument below, and the driver
    // sends it as the password of its login.
    api_->SetPassword("pw");
    auto [a, b] = messaging::testsupport::NewMemSocketPair(io_);
    conn_ = std::make_shared<connection::websocket::Conn>("inst-1", "uid-1", std::move(a));
    conn_->ReadLoop([] {});
    peer_ = testing::sensorsim::ServeSoftSensor(std::move(b), api_, io_);
    driver_ = std::make_shared<Driver>(conn_, "sensor one", std::chrono::seconds(20), "pw");
    // The driver reads now_ under mu_, the mutex Advance also takes, so a reading on another
    // thread can't race with a step of the clock.
    driver_->SetClock([this] {
      std::lock_guard g(mu_);
      return now_;
    });
  }
  void TearDown() override {
    // A test may have closed the driver already, as AClosedConnectionSendsNothing does, so Close
    // has to stand a second call.
    driver_->Close();
    peer_->Close();
  }
  // Moves only the driver's wall clock, so token expiry can be tested without waiting. Reply
  // timeouts are not driven by it.
  void Advance(std::chrono::seconds d) {
    std::lock_guard g(mu_);
    now_ += d;
  }
  // The requests of the call itself, without the logins.
  std::vector<httpforwarder::HTTPRequest> Calls() {
    std::vector<httpforwarder::HTTPRequest> out;
    // The whole recorded URL is compared, so just the exact login path is left out. The others
    // keep their order of arrival, which lets tests use indexes and back().
    for (auto& r : api_->Requests())
      if (r.URL != "/api/auth/token/login/") out.push_back(r);
    return out;
  }

  // Declared first and therefore destroyed last: the connection and the peer below were built on
  // this pool and must be gone before it is.
  vxsync::IoPool io_{2};
  std::shared_ptr<FakeSensorAPI> api_ = std::make_shared<FakeSensorAPI>();
  std::shared_ptr<connection::websocket::Conn> conn_;
  std::shared_ptr<testing::sensorsim::SoftSensorPeer> peer_;
  std::shared_ptr<Driver> driver_;
  std::mutex mu_;
  // A fixed start, in seconds since the epoch, makes each run see the same times.
  Clock::time_point now_ = Clock::time_point(std::chrono::seconds(1'700'000'000));
};

// One GetURL on a fresh driver makes two requests. The login runs as SYSTEM with an id of its own,
// while the call that follows carries the user and request id of the caller's context.
TEST_F(SoftDriverTest, FirstCallLogsInThenCarriesTheToken) {
  apidclient::SimpleRemoteUserContext ctx("1.2.3.4", "ldap", "", "req-9", "alice");
  auto r = driver_->GetURL(&ctx, URL{"/api/version", ""}, nullptr, Into());
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(r.response->StatusCode, 200);
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& login = reqs[0];
  EXPECT_EQ(login.Method, "POST");
  EXPECT_EQ(login.URL, "/api/auth/token/login/");
  // Compared as text, so the order of the keys counts as well: password comes before username.
  EXPECT_EQ(login.Body, "{\"password\":\"pw\",\"username\":\"admin\"}");
  EXPECT_FALSE(HeaderValue(login.Headers, "Authorization"));
  EXPECT_EQ(HeaderValue(login.Headers, "X-Api-User"), "SYSTEM");
  EXPECT_EQ(HeaderValue(login.Headers, "X-Api-Access"), "tavrin");
  // The id is generated for each run, so only its length can be checked. A missing header counts
  // as length 0 and fails the check.
  EXPECT_EQ(HeaderValue(login.Headers, "X-Request-Id").value_or("").size(), 32u);
  const auto& call = reqs[1];
  // The fake numbers its tokens by login: tok1 here, tok2 and tok3 in the tests that log in again.
  EXPECT_EQ(HeaderValue(call.Headers, "Authorization"), "Token tok1");
  EXPECT_EQ(HeaderValue(call.Headers, "X-Api-User"), "alice");
  EXPECT_EQ(HeaderValue(call.Headers, "X-Request-Id"), "req-9");
  EXPECT_FALSE(HeaderValue(call.Headers, "X-Forwarded-For")) << "only the request id and the user are carried";
  EXPECT_FALSE(HeaderValue(call.Headers, "X-Api-Authenticator"));
}

// Requests in flight together that a restarted sensor refuses: as asked
// one at a time, the first gets the refusal and logs in again, the next
// ones carry the new token (sent again with it once).
TEST_F(SoftDriverTest, RequestsRefusedTogetherAreAnsweredAsOneAtATime) {
  // Fetches tok1 beforehand, so that the three requests below start with a token the driver still
  // takes for valid.
  ASSERT_FALSE(driver_->GetURL(nullptr, URL{"/api/version", ""}, nullptr, Into()).error);
  api_->ForgetTokens();
  // A Start call writes its request before it returns, so all three leave with tok1 before any
  // refusal is handled in a Wait.
  auto first = driver_->StartGetURL(nullptr, URL{"/api/version", ""}, nullptr, Into());
  auto second = driver_->StartGetURL(nullptr, URL{"/api/configuration", ""}, nullptr, Into());
  auto third = driver_->StartGetURL(nullptr, URL{"/api/version", "x=1"}, nullptr, Into());
  // The order of the waits decides who gets the refusal: the first Wait meets a 401 while tok1 is
  // still the current token, and logs in. The later two find tok2 in place and repeat their
  // requests with it.
  auto a = first.Wait();
  auto b = second.Wait();
  auto c = third.Wait();
  ASSERT_FALSE(a.error) << a.error->Message();
  ASSERT_FALSE(b.error) << b.error->Message();
  ASSERT_FALSE(c.error) << c.error->Message();
  EXPECT_EQ(a.response->StatusCode, 401);
  EXPECT_EQ(b.response->StatusCode, 200);
  EXPECT_EQ(c.response->StatusCode, 200);
  EXPECT_EQ(api_->Count("POST", "/api/auth/token/login/"), 2u) << "one login again, not one per refusal";
  const auto calls = Calls();
  // Six calls without the logins: index 0 is the opening call, 1 to 3 are the refused ones with
  // tok1, and 4 and 5 are the second and third sent again with tok2.
  ASSERT_EQ(calls.size(), 6u);
  for (size_t i = 4; i < calls.size(); ++i) EXPECT_EQ(HeaderValue(calls[i].Headers, "Authorization"), "Token tok2");
}

TEST_F(SoftDriverTest, TokensExpireAfterNineHoursAndA401LogsInAgain) {
  ASSERT_FALSE(driver_->GetURL(nullptr, URL{"/api/version", ""}, nullptr, Into()).error);
  // Eight hours is within kTokenLifetime, so the next call reuses the token and the login count
  // stays at 1.
  Advance(std::chrono::hours(8));
  ASSERT_FALSE(driver_->GetURL(nullptr, URL{"/api/version", ""}, nullptr, Into()).error);
  EXPECT_EQ(api_->Count("POST", "/api/auth/token/login/"), 1u);
  // Together with the eight hours above this is 9 h 0 min 1 s after the login, one second past the
  // lifetime, so the next call has to log in first.
  Advance(std::chrono::hours(1) + std::chrono::seconds(1));
  ASSERT_FALSE(driver_->GetURL(nullptr, URL{"/api/version", ""}, nullptr, Into()).error);
  EXPECT_EQ(api_->Count("POST", "/api/auth/token/login/"), 2u);

  // One reply per request. If the driver repeated the refused call by itself, it would use up the
  // 200 and the caller would not see the 401 checked below.
  api_->Script("GET", "/api/x", {Reply::JSON(401, "{}"), Reply::JSON(200, "{}")});
  auto r = driver_->GetURL(nullptr, URL{"/api/x", ""}, nullptr, Into());
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.response->StatusCode, 401) << "the 401 itself reaches the caller";
  // The new login is made before GetURL returns, so the count is 3 before any further call.
  EXPECT_EQ(api_->Count("POST", "/api/auth/token/login/"), 3u);
  ASSERT_FALSE(driver_->GetURL(nullptr, URL{"/api/x", ""}, nullptr, Into()).error);
  EXPECT_EQ(HeaderValue(api_->Requests().back().Headers, "Authorization"), "Token tok3");
}

// A login answered with 200 but no auth_token is not an error for the call: the request still goes
// out, just without an Authorization header.
TEST_F(SoftDriverTest, ALoginWithoutTokenStillSendsTheCall) {
  api_->SetPassword("");
  api_->Script("POST", "/api/auth/token/login/", {Reply::JSON(200, "{}")});
  ASSERT_FALSE(driver_->GetURL(nullptr, URL{"/api/version", ""}, nullptr, Into()).error);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(HeaderValue(calls[0].Headers, "Authorization"));
}

// The sensor's delay of 2 s lies well under kLoginTimeout (30 s) but over this driver's reply
// timeout of 100 ms. The timeout error therefore shows that the shorter of the two limits the
// login.
TEST_F(SoftDriverTest, LoginWaitsAtMostTheReplyTimeOut) {
  auto d = std::make_shared<Driver>(conn_, "n", std::chrono::milliseconds(100), "pw");
  Reply slow = Reply::JSON(200, "{\"auth_token\":\"late\"}");
  slow.delay = std::chrono::seconds(2);
  api_->Script("POST", "/api/auth/token/login/", {slow});
  auto r = d->GetURL(nullptr, URL{"/api/version", ""}, nullptr, Into());
  ASSERT_TRUE(r.error);
  // Is still finds the cause under the texts added on the way up, so callers can test for a
  // timeout without parsing the message.
  EXPECT_TRUE(r.error->Is(messaging::ErrTimeoutExceeded));
  EXPECT_TRUE(r.error->Message().starts_with("refreshing auth token: sending request: ")) << r.error->Message();
}

TEST_F(SoftDriverTest, AClosedConnectionSendsNothing) {
  driver_->Close();
  auto r = driver_->GetURL(nullptr, URL{"/api/version", ""}, nullptr, Into());
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(messaging::ErrNotConnected));
  // The call fails before the login, so the sensor sees no request at all.
  EXPECT_TRUE(api_->Requests().empty());
}

TEST_F(SoftDriverTest, SomePathsAreAnsweredLocally) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // These answers depend on both method and path, and the driver gives them without using the
  // connection.
  const std::vector<Case> local = {
      {"GET", "/api/updates", 200, "[]"},
      {"GET", "/api/system/status/display", 200, "[]"},
      {"GET", "/api/system/status/log", 200, "[]"},
      {"GET", "/api/updates/updating", 200, "{\"updating\":false}"},
      {"DELETE", "/api/authentication/banner/pre-login", 404, ""},
  };
  for (const auto& c : local) {
    auto r = driver_->DoURL(nullptr, URL{c.path, ""}, c.method, nullptr, nullptr, nullptr);
    ASSERT_FALSE(r.error) << c.path;
    EXPECT_EQ(r.response->StatusCode, c.status) << c.path;
    EXPECT_EQ(r.response->Body, c.body) << c.path;
  }
  EXPECT_TRUE(api_->Requests().empty()) << "not even a login";
  (void)driver_->DoURL(nullptr, URL{"/api/updates", ""}, "POST", nullptr, nullptr, nullptr);
  (void)driver_->DoURL(nullptr, URL{"/api/updates/", ""}, "GET", nullptr, nullptr, nullptr);
  // Both calls above went to the sensor: a POST to a path answered locally only for GET, and the
  // same path with a trailing slash. The match is on the exact method and path.
  EXPECT_EQ(Calls().size(), 2u);
}

// translateURL takes the time as an argument and needs no driver, so this is a plain test without
// the fixture.
TEST(SoftTranslateURLTest, Cases) {
  const auto now = Clock::time_point(std::chrono::seconds(1'000'000));
  struct Case {
    URL in;
    std::string want;
  };
  // The default window of the historic metrics is the last two hours: with now at 1000000, from is
  // 1000000 - 7200 = 992800. A bound the caller gave stays, as from=5 does, and only the missing
  // one is added. The rules upload loses contents and metadata but keeps name, and the input path
  // gets its slash only without a file name.
  const std::vector<Case> cases = {
      {{"/api/bro/input", ""}, "/api/bro/input/"},
      {{"/api/bro/input/a.dat", ""}, "/api/bro/input/a.dat"},
      {{"/api/system/status/services", "x=1"}, "/api/system/status/services/?x=1"},
      {{"/api/metrics/historic", "prefix=cpu"}, "/api/metrics/historic/?from=992800&prefix=cpu&to=1000000"},
      {{"/api/metrics/historic", "from=5&prefix=cpu"}, "/api/metrics/historic/?from=5&prefix=cpu&to=1000000"},
      {{"/api/upload/suricata/rules", "contents=1&metadata=2&name=x"}, "/api/suricata/config/rules?name=x"},
      {{"/api/upload/kafka/schema", ""}, "/api/kafka-fwd/avro-schema"},
      {{"/api/configuration", "all=1"}, "/api/configuration?all=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(translateURL(c.in, now).String(), c.want) << c.in.String();
}

TEST_F(SoftDriverTest, RepliesAreAdjustedByStatusAndPath) {
  struct Case {
    std::string method, path;
    Reply reply;
    int want_status;
    std::string want_body;
  };
  // The status or the body may change, or both. The rules go by the caller's path: a 204 for
  // /api/bro/intel becomes a 200 with a message, while the same path with a slash keeps its 204.
  // The schema upload turns a 400 into a 404 but passes the body on unchanged.
  const std::vector<Case> cases = {
      {"DELETE", "/api/bro/input/a.dat", Reply{204}, 200, "{}"},
      {"DELETE", "/api/bro/intel", Reply{204}, 200, "{\"message\":\"Intelligence data deleted\"}"},
      {"DELETE", "/api/bro/intel/", Reply{204}, 204, ""},
      {"GET", "/api/system/status/events", Reply::JSON(404, "{}"), 200, "[]"},
      {"PUT", "/api/bro/input/a.dat", Reply::JSON(200, "{\"saved\":1}"), 200, "{}"},
      {"POST", "/api/upload/kafka/schema", Reply::JSON(400, "{\"m\":1}"), 404, "{\"m\":1}"},
  };
  for (const auto& c : cases) {
    // The fake knows only the sensor's own paths, so the reply must be scripted under the
    // translated one: /api/upload/kafka/schema is asked for as /api/kafka-fwd/avro-schema. The
    // time has no effect here, as only the path is used.
    std::string sensor_path = translateURL(URL{c.path, ""}, Clock::now()).Path;
    api_->Script(c.method, sensor_path, {c.reply});
    auto r = driver_->DoURL(nullptr, URL{c.path, ""}, c.method, nullptr, nullptr, nullptr);
    ASSERT_FALSE(r.error) << c.path;
    EXPECT_EQ(r.response->StatusCode, c.want_status) << c.method << " " << c.path;
    EXPECT_EQ(r.response->Body, c.want_body) << c.method << " " << c.path;
  }
}

// A 401 or 403 from the sensor concerns the driver's own login there, not the caller's, so Forward
// reports it as a 502 and names the sensor's status in the body.
TEST_F(SoftDriverTest, ForwardTurnsAuthorisationFailuresInto502) {
  for (int status : {401, 403}) {
    api_->Script("GET", "/api/secret", {Reply::JSON(status, "{}")});
    httpforwarder::HTTPRequest req{"/api/secret", "GET", "", {{"X-Other", {"1"}}, {"Content-Type", {"a/b"}}}, ""};
    apidclient::SimpleRemoteUserContext ctx;
    auto r = driver_->Forward(ctx, req);
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->StatusCode, 502);
    EXPECT_EQ(r.response->Header("Content-Type"), std::string(kContentTypeObject));
    EXPECT_NE(r.response->Body.find(util::Sprintf("sensor response was %d %s.", status, util::StatusText(status))),
              std::string::npos)
        << r.response->Body;
    // Calls() is needed here rather than Requests(): after a 401 the driver logs in again, and
    // that login would be the last request recorded.
    auto sent = Calls().back();
    EXPECT_FALSE(HeaderValue(sent.Headers, "X-Other")) << "only the content headers are forwarded";
    EXPECT_EQ(HeaderValue(sent.Headers, "Content-Type"), "a/b");
  }
}

TEST_F(SoftDriverTest, BodiesAndUploads) {
  ASSERT_FALSE(driver_->PostURL(nullptr, URL{"/api/thing", ""}, nullptr, Into()).error);
  auto sent = Calls().back();
  // A null payload pointer is sent as the JSON value null with a newline, not as an empty body.
  EXPECT_EQ(sent.Body, "null\n");
  EXPECT_EQ(HeaderValue(sent.Headers, "Content-Type"), "application/json");

  fileapi::StringReader content("abc");
  // SendFile turns down PATCH with an error that quotes the method; the test uses POST for the
  // upload that succeeds.
  auto refused = driver_->SendFile(nullptr, URL{"/api/f", ""}, "PATCH", "file", "x", content, Into());
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->Message(), "unsupported http method for sending files \"PATCH\"");

  api_->Script("POST", "/api/f", {Reply{202}});
  fileapi::StringReader file("abc");
  auto up = driver_->PostFile(nullptr, URL{"/api/f", ""}, "file", "filename", "dir/a.txt", file, Into());
  ASSERT_FALSE(up.error);
  EXPECT_EQ(up.response->StatusCode, 200) << "a 202 without Location reads as done";
  sent = Calls().back();
  auto ct = HeaderValue(sent.Headers, "Content-Type").value_or("");
  // Only the start is compared, because the boundary that follows is not known to the test.
  ASSERT_TRUE(ct.starts_with("multipart/form-data; boundary="));
  // The file name given was "dir/a.txt"; only its last element is sent.
  EXPECT_NE(sent.Body.find("name=\"file\"; filename=\"a.txt\"\r\n"), std::string::npos);
}

TEST_F(SoftDriverTest, ConfigurationValuesAreTypedAndWrittenBackAsTexts) {
  // The metadata decides how each text is converted. The key "unknown" is left out on purpose, to
  // show that a value without metadata passes through as it came.
  auto meta = metadata::ConfigMetadata::Decode(R"({"properties":{
      "b.on":{"type":"boolean"},"b.off":{"type":"boolean"},"i.n":{"type":"integer"},
      "p.pw":{"type":"string","vx:type":"Password"},"p.kept":{"type":"string","vx:type":"Password"},
      "e.mode":{"type":"string","enum":["a","b"]},"s.plain":{"type":"string"}}})");
  ASSERT_TRUE(meta) << meta.error().Message();
  api_->SetConfiguration(vxjson::JSONObject{{"b.on", "true"},
                                            {"b.off", ""},
                                            {"i.n", "42"},
                                            {"p.pw", util::Base64Encode("secret")},
                                            {"p.kept", "$6$salt$hash"},
                                            {"e.mode", ""},
                                            {"s.plain", ""},
                                            {"unknown", "x"}});
  auto cfg = driver_->GetConfiguration(nullptr, meta->get(), nullptr);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Get("b.on"), vxjson::JSONValue(true));
  EXPECT_EQ(cfg->Get("b.off"), vxjson::JSONValue(false));
  EXPECT_EQ(cfg->Get("i.n"), vxjson::JSONValue::Number("42"));
  const std::string hash = cfg->AsString("p.pw");
  ASSERT_TRUE(hash.starts_with("$6$"));
  // Crypt takes the salt from the hash it is given, so hashing "secret" with it must yield the
  // same hash. This also shows that the decoded text was hashed and not its base64 form.
  EXPECT_EQ(libc::Crypt("secret", hash).value_or(""), hash);
  // A value that is already a "$6$" hash is kept as it is; hashing it again would make it useless
  // for checking the password.
  EXPECT_EQ(cfg->AsString("p.kept"), "$6$salt$hash");
  EXPECT_EQ(cfg->AsString("s.plain"), "");
  // The same clear text is reported with the same hash at the next poll
  // (no new salt, no new hash run); a changed one gets a new hash.
  auto again = driver_->GetConfiguration(nullptr, meta->get(), nullptr);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->AsString("p.pw"), hash);
  // Starts from a copy of the fake's current configuration, so that the password is the only value
  // that differs at the next poll.
  vxjson::JSONObject changed_pw = api_->Configuration();
  changed_pw.Set("p.pw", util::Base64Encode("other"));
  api_->SetConfiguration(changed_pw);
  auto changed = driver_->GetConfiguration(nullptr, meta->get(), nullptr);
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_NE(changed->AsString("p.pw"), hash);
  EXPECT_EQ(libc::Crypt("other", changed->AsString("p.pw")).value_or(""), changed->AsString("p.pw"));
  EXPECT_EQ(cfg->AsString("unknown"), "x");
  EXPECT_TRUE(cfg->Contains("e.mode"));

  // The first value goes to b.on and the second to i.n. One bad value fails the whole
  // configuration, and the error starts with the key at fault.
  for (auto [value, why] : {std::pair{"yes", "not a boolean"}, std::pair{"", "empty integer"}}) {
    api_->SetConfiguration(vxjson::JSONObject{{why == std::string("not a boolean") ? "b.on" : "i.n", value}});
    auto bad = driver_->GetConfiguration(nullptr, meta->get(), nullptr);
    ASSERT_FALSE(bad) << why;
    EXPECT_TRUE(bad.error().Message().starts_with(why == std::string("not a boolean") ? "b.on: " : "i.n: ")) << why;
  }
  // The sensor's values must be texts, so even a proper JSON number is refused for an integer key.
  api_->SetConfiguration(vxjson::JSONObject{{"i.n", vxjson::JSONValue::Number("1")}});
  EXPECT_EQ(driver_->GetConfiguration(nullptr, meta->get(), nullptr).error().Message(),
            "value of key i.n is not a string");
  EXPECT_EQ(driver_->GetConfiguration(nullptr, nullptr, nullptr).error().Message(), "null metadata");

  api_->ClearRequests();
  // Going out, values become texts again, and the key matters: false under bro.pkgs. is written as
  // "0", while x.on becomes "true".
  vxjson::JSONObject changes{{"bro.pkgs.p", false}, {"x.on", true}};
  ASSERT_FALSE(driver_->PutConfiguration(nullptr, changes, true, Into()).error);
  auto put = Calls().back();
  // PutConfiguration is sent as a POST, to the path with the slash appended.
  EXPECT_EQ(put.Method, "POST");
  EXPECT_EQ(put.URL, "/api/configuration/");
  EXPECT_EQ(put.Body, "{\"bro.pkgs.p\":\"0\",\"x.on\":\"true\"}\n");
}

TEST_F(SoftDriverTest, ServicesPathIsLearntOnce) {
  // Two replies for the newer path, one per status call: the 500 leaves open whether the sensor
  // has this path, and the 404 settles that it doesn't.
  api_->Script("GET", "/api/v2/system/status/services/", {Reply::JSON(500, "{}"), Reply::JSON(404, "{}")});
  api_->Script("GET", "/api/system/status/services/",
               {Reply::JSON(200, R"([{"app":"zeek","status":"Running","namespace":"ns"}])")});
  auto first = driver_->GetServicesStatus(nullptr);
  EXPECT_TRUE(first.value.empty()) << "a 500 teaches nothing";
  api_->ClearRequests();
  auto second = driver_->GetServicesStatus(nullptr);
  ASSERT_EQ(second.value.size(), 1u);
  // The sensor's "app" becomes the ID of the service.
  EXPECT_EQ(second.value[0].ID, "zeek");
  EXPECT_EQ(second.value[0].NameSpace, "ns");
  EXPECT_EQ(Calls().size(), 2u) << "404 on the new path, then the old one";
  api_->ClearRequests();
  (void)driver_->GetServicesStatus(nullptr);
  // The 404 is remembered, so the third status call goes straight to the old path and makes one
  // request instead of two.
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0].URL, "/api/system/status/services/");
}

TEST_F(SoftDriverTest, ReplyRewrites) {
  struct Case {
    std::string path, query, body, want;
  };
  // Used as both the reply and the expected body, since this metadata must come back unchanged.
  const std::string listed = R"({"properties":{"a":{"vx:choices":"x"},"b":{"vx:choices":["1"]}}})";
  // A rewritten body ends in a newline and an untouched one keeps its exact bytes, as the two
  // spaces after "own" show. In the second metadata body, a has a text for its choices and c is no
  // object, so only d remains. Numbers keep their spelling (1.50), the historic metrics lose the
  // field "extra", and an empty name is filled with the driver's own, "sensor one".
  const std::vector<Case> cases = {
      {"/api/configuration/metadata", "", listed, listed},
      {"/api/configuration/metadata", "", R"({"properties":{"a":{"vx:choices":"x"},"c":5,"d":{}}})",
       "{\"properties\":{\"d\":{}}}\n"},
      {"/api/metrics/current", "prefix=cpu", R"({"cpu.a":1.50,"mem":2,"cpu.b":3})", "{\"cpu.a\":1.50,\"cpu.b\":3}\n"},
      {"/api/metrics/current", "", R"({"cpu.a":1,"mem":2})", R"({"cpu.a":1,"mem":2})"},
      {"/api/metrics/historic", "prefix=zz", R"([{"name":"cpu","values":[[1,2]]}])", "[]\n"},
      {"/api/metrics/historic", "prefix=c", R"([{"name":"cpu","values":[[1,2]],"extra":1},{"name":"m"}])",
       "[{\"name\":\"cpu\",\"values\":[[1,2]]}]\n"},
      {"/api/system/status/information", "", R"({"name":"","v":1})", "{\"name\":\"sensor one\",\"v\":1}\n"},
      {"/api/system/status/information", "", R"({"name":"own",  "v":1})", R"({"name":"own",  "v":1})"},
  };
  for (const auto& c : cases) {
    // Scripted by path alone: the query, including the window added for historic metrics, plays no
    // part in finding the reply.
    api_->Script("GET", translateURL(URL{c.path, ""}, Clock::now()).Path, {Reply::JSON(200, c.body)});
    auto r = driver_->DoURL(nullptr, URL{c.path, c.query}, "GET", nullptr, nullptr, nullptr);
    ASSERT_FALSE(r.error) << c.path << ": " << r.error->Message();
    EXPECT_EQ(r.response->Body, c.want) << c.path << "?" << c.query;
  }
}

TEST_F(SoftDriverTest, EquivalenceNeedsTheSameInstance) {
  auto [a, b] = messaging::testsupport::NewMemSocketPair(io_);
  // Same uid as conn_ but another instance id, so the uid alone must not make two drivers
  // equivalent.
  auto other = std::make_shared<connection::websocket::Conn>("inst-2", "uid-1", std::move(a));
  Driver second(other, "n", std::chrono::seconds(1), "pw");
  Driver same(conn_, "n", std::chrono::seconds(1), "pw");
  EXPECT_FALSE(driver_->Equivalent(&second));
  // A separate driver object on the same connection does count as equivalent.
  EXPECT_TRUE(driver_->Equivalent(&same));
  EXPECT_TRUE(driver_->SupportsAutoScaling());
  EXPECT_FALSE(driver_->SupportsBanner());
  EXPECT_EQ(driver_->RemoteIdentity(), "uid-1");
  // Empty because nothing has called SetConnProps on this driver.
  EXPECT_FALSE(driver_->GetConnProps());
  (void)b->Close();
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration::sensordriver::softsensor
