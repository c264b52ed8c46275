// The appliance driver over a link connection held in memory, answered by
// the fake sensor API: the request on the wire, the 202 polling, the reply
// decoding rule, uploads, the configuration reads and the start-up wait.
#include "sensorapi/configuration/sensordriver/classicsensor/classicsensor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "lib/globals/process.h"
#include "lib/metadata/exporter.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "testing/sensorsim/fakeapi.h"

namespace tavrin::sensorapi::configuration::sensordriver::classicsensor {
namespace {

using testing::sensorsim::FakeSensorAPI;
using testing::sensorsim::HeaderValue;
using testing::sensorsim::Reply;

// Fixture that ties one fake sensor API, one loop connection and one two-thread I/O pool together.
// Tests script replies on api_, call the blocking driver operations and then read back what the
// fake recorded. The pool has to be started in SetUp before a driver is built on it.
class ClassicSensorTest : public ::testing::Test {
 protected:
  void SetUp() override { io_.Start(); }

  // Builds a new connection on the current api_ and overwrites conn_, so a test that still needs
  // an earlier connection must keep its own copy. A pause set by the caller in `o` is replaced
  // here; the other options go through unchanged.
  std::shared_ptr<ClassicSensor> Driver(Options o = {}, std::string identity = "s1") {
    conn_ = testing::sensorsim::NewLoopConnection(api_, identity, io_);
    // Pauses are counted and end at once: the waits are about counts, not time.
    o.pause = [this](std::chrono::milliseconds d, std::move_only_function<void()> done) {
      {
        // The lock ends before done() runs. If done() carries on to the next pause on the same
        // thread, it locks mu_ again, which a std::mutex does not allow.
        std::lock_guard g(mu_);
        pauses_.push_back(d);
      }
      done();
    };
    return ClassicSensor::New(fwd_.get(), conn_, io_, std::move(o));
  }

  // Takes mu_ because pauses are recorded from the driver's coroutines, which run on pool threads.
  // Do not call it while holding mu_.
  size_t Pauses() {
    std::lock_guard g(mu_);
    return pauses_.size();
  }

  vxsync::IoPool io_{2};
  std::shared_ptr<FakeSensorAPI> api_ = std::make_shared<FakeSensorAPI>();
  std::unique_ptr<httpforwarder::Server> fwd_ = httpforwarder::NewServer({});
  std::shared_ptr<testing::sensorsim::LoopConnection> conn_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

// Drives the 202 polling through its three endings: 503 replies that are tolerated for a while, a
// 503 that has lasted too long and becomes the reply, and a 410 that is handed to the caller as
// 200.
TEST_F(ClassicSensorTest, AcceptedCallsPollTheLocationUntilAFinalStatus) {
  struct Case {
    std::string name;
    std::vector<Reply> polls;
    int want_status;
    size_t want_polls;
  };
  // With the default options a pause is 4,500 ms and offline errors may last 15,000 ms. Three
  // intervals make 13,500 and still fit, a fourth makes 18,000, which agrees with the fourth 503
  // being final.
  const std::vector<Case> cases = {
      {"restart tolerated then done", {Reply{202}, Reply{503}, Reply{503}, Reply{200, {}, "{}"}}, 200, 4},
      {"fourth 503 is final", {Reply{503}, Reply{503}, Reply{503}, Reply{503}}, 503, 4},
      {"gone reads as done", {Reply{410}}, 200, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case starts the request counts at zero. It must be in place before
    // Driver(), which hands api_ to the new connection.
    api_ = std::make_shared<FakeSensorAPI>();
    pauses_.clear();
    // The location is absolute, with scheme, host and port. The polls must still go over the link
    // with path and query only, which the loop over the recorded requests checks.
    api_->Script("GET", "/api/job", {Reply::Accepted("https://sensor.example:8443/api/task/7?x=1&y=2")});
    api_->Script("GET", "/api/task/7", c.polls);
    auto d = Driver();
    auto r = d->GetURL(nullptr, URL{"/api/job", ""}, nullptr, Into());
    ASSERT_FALSE(r.error) << r.error->Message();
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->StatusCode, c.want_status);
    EXPECT_EQ(api_->Count("GET", "/api/task/7"), c.want_polls);
    // The first poll follows the 202 without a pause, so four polls have three pauses between them
    // and a single poll has none.
    EXPECT_EQ(Pauses(), c.want_polls - 1);
    for (const auto& req : api_->Requests()) {
      if (req.URL.starts_with("/api/task/7")) {
        EXPECT_EQ(req.URL, "/api/task/7?x=1&y=2");
      }
    }
  }
}

// Polling needs exactly one location. None or two of them end the call with an error and no
// response, unlike a decoding error, which keeps its response.
TEST_F(ClassicSensorTest, AcceptedWithoutOneLocationFails) {
  Reply two{202};
  two.headers["Location"] = {"/a", "/b"};
  const std::vector<std::pair<Reply, std::string>> cases = {
      {Reply{202}, "No location in headers on accepted response"},
      {two, "Too many locations in headers of accepted response"},
  };
  for (const auto& [reply, text] : cases) {
    api_->Script("GET", "/api/job", {reply});
    auto r = Driver()->GetURL(nullptr, URL{"/api/job", ""}, nullptr, Into());
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Message(), text);
    EXPECT_FALSE(r.response);
  }
}

// The limit is counted in pause lengths, not clock time, so it is reached here although the pauses
// end at once. 133 pauses of 4,500 ms make 598,500, still under 600,000; the 134th makes 603,000
// and ends the polling.
TEST_F(ClassicSensorTest, EndlessAcceptedRepliesTimeOutAfter134Polls) {
  api_->Script("GET", "/api/job", {Reply::Accepted("/api/task/1")});
  // One scripted reply is enough, because the fake keeps repeating the last one when the script
  // runs out.
  api_->Script("GET", "/api/task/1", {Reply{202}});
  auto r = Driver()->GetURL(nullptr, URL{"/api/job", ""}, nullptr, Into());
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Message().starts_with("Timeout exceeded waiting on s1. Total wait time ")) << r.error->Message();
  EXPECT_EQ(api_->Count("GET", "/api/task/1"), 134u);
  EXPECT_EQ(Pauses(), 134u);
  // Locked only after the Pauses() call above, which takes the same mutex and would otherwise
  // deadlock.
  std::lock_guard g(mu_);
  EXPECT_EQ(pauses_.front(), std::chrono::milliseconds(4500));
}

// Pins which target a reply body lands in, judged by status, content type and the number of
// targets given.
TEST_F(ClassicSensorTest, RepliesDecodeByStatusAndContentType) {
  api_->Script("GET", "/api/missing", {Reply::JSON(404, "{\"message\":\"nope\"}")});
  api_->Script("GET", "/api/text", {Reply{200, {{"Content-Type", {"text/plain"}}}, "{\"message\":\"x\"}"}});
  api_->Script("GET", "/api/fail", {Reply::JSON(500, "{\"message\":\"boom\"}")});
  api_->Script("GET", "/api/bad", {Reply::JSON(200, "{not json")});
  auto d = Driver();

  vxjson::JSONObject one;
  // With a single target, the body of an error status is decoded into it too, so callers must look
  // at StatusCode before they trust the object's meaning.
  auto r = d->GetURL(nullptr, URL{"/api/missing", ""}, nullptr, Into(one));
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.response->StatusCode, 404);
  EXPECT_EQ(one.AsString("message"), "nope");

  // The body is valid JSON but labelled text/plain, so it is not decoded. IsAbsent shows that the
  // object was never written, which an empty object would not.
  vxjson::JSONObject untouched;
  r = d->GetURL(nullptr, URL{"/api/text", ""}, nullptr, Into(untouched));
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(untouched.IsAbsent());

  // With two targets, the 500 body goes to the second and the first stays untouched.
  vxjson::JSONObject ok, err;
  r = d->GetURL(nullptr, URL{"/api/fail", ""}, nullptr, Into(ok, err));
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(ok.IsAbsent());
  EXPECT_EQ(err.AsString("message"), "boom");

  vxjson::JSONObject broken;
  r = d->GetURL(nullptr, URL{"/api/bad", ""}, nullptr, Into(broken));
  ASSERT_TRUE(r.error);
  ASSERT_TRUE(r.response) << "the reply comes back with a decoding error";
  EXPECT_EQ(r.response->StatusCode, 200);
}

// Covers three request shapes: user context with payload, user context with extra headers, and
// neither context nor payload.
TEST_F(ClassicSensorTest, RequestsCarryUserHeadersAndJSONBodies) {
  apidclient::SimpleRemoteUserContext ctx("", "local", "10.0.0.1:5", "req-1", "alice");
  HeaderMap given{{"X-Extra", {"1"}}};
  auto d = Driver();
  vxjson::JSONValue payload(vxjson::JSONObject{{"a", "<b>"}});
  auto r = d->PostURL(&ctx, URL{"/api/thing", "q=1"}, &payload, Into());
  ASSERT_FALSE(r.error);
  (void)d->GetURL(&ctx, URL{"/api/other", ""}, &given, Into());
  (void)d->PostURL(nullptr, URL{"/api/empty", ""}, nullptr, Into());
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].URL, "/api/thing?q=1");
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Body, "{\"a\":\"<b>\"}\n");
  EXPECT_EQ(HeaderValue(reqs[0].Headers, "Content-Type"), "application/json");
  EXPECT_EQ(HeaderValue(reqs[0].Headers, "X-Api-User"), "alice");
  EXPECT_EQ(HeaderValue(reqs[0].Headers, "X-Request-Id"), "req-1");
  EXPECT_EQ(HeaderValue(reqs[0].Headers, "X-Api-Authenticator"), "local");
  EXPECT_EQ(HeaderValue(reqs[1].Headers, "X-Extra"), "1");
  EXPECT_EQ(given.size(), 1u) << "the caller's headers are never changed";
  EXPECT_TRUE(reqs[2].Body.empty()) << "no payload, no body";
  EXPECT_FALSE(HeaderValue(reqs[2].Headers, "X-Api-User"));
}

// Both body paths check the limit before anything reaches the link. The payload encodes to 21
// characters and a newline, the reader yields 10 bytes, and the limit is 8.
TEST_F(ClassicSensorTest, OversizedBodiesAreRefusedBeforeSending) {
  Options o;
  o.maxBodySize = 8;
  auto d = Driver(o);
  vxjson::JSONValue payload(vxjson::JSONObject{{"long", "0123456789"}});
  auto r = d->PutURL(nullptr, URL{"/api/x", ""}, &payload, Into());
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(httpforwarder::ErrRequestTooLarge));
  fileapi::StringReader body("0123456789");
  r = d->DoURL(nullptr, URL{"/api/x", ""}, "POST", nullptr, &body, nullptr);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "Encountered a post body that was too large to '/api/x': (>8)");
  EXPECT_TRUE(api_->Requests().empty());
}

// DoURL writes the reply body to `out` as raw bytes, without JSON decoding, so a body that is not
// JSON is no error.
TEST_F(ClassicSensorTest, DoURLCopiesTheReplyBody) {
  api_->Script("GET", "/api/blob", {Reply{200, {}, "raw bytes"}});
  fileapi::StringWriter out;
  auto r = Driver()->DoURL(nullptr, URL{"/api/blob", ""}, "GET", nullptr, nullptr, &out);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(out.str(), "raw bytes");
}

// Values travel as texts: a bool under "bro.pkgs." becomes "1", another bool "true", and the
// number 42 the text "42". A reboot adds the query that skips the confirmation.
TEST_F(ClassicSensorTest, PutConfigurationSendsTextsAndSkipsConfirmationOnReboot) {
  auto d = Driver();
  vxjson::JSONObject changes{
      {"bro.pkgs.zeek-x", true}, {"bro.enable", true}, {"n", vxjson::JSONValue::Number("42")}, {"s", "text"}};
  ASSERT_FALSE(d->PutConfiguration(nullptr, changes, true, Into()).error);
  ASSERT_FALSE(d->PutConfiguration(nullptr, changes, false, Into()).error);
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].URL, "/api/configuration?__skip_confirm=1");
  EXPECT_EQ(reqs[0].Method, "PUT");
  EXPECT_EQ(reqs[1].URL, "/api/configuration");
  // The keys come out sorted, "bro.enable" before "bro.pkgs.zeek-x", although the object above
  // lists them the other way round.
  EXPECT_EQ(reqs[0].Body, "{\"bro.enable\":\"true\",\"bro.pkgs.zeek-x\":\"1\",\"n\":\"42\",\"s\":\"text\"}\n");
}

// Compares the whole body, since a multipart parser depends on the exact CRLFs, the empty line
// before the content and the closing delimiter.
TEST_F(ClassicSensorTest, MultipartBodyIsByteExact) {
  auto body = MultipartBody("BOUND", "bundle", "filename", "a.bundle", "DATA");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            "--BOUND\r\nContent-Disposition: form-data; name=\"bundle\"; filename=\"a.bundle\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\nDATA\r\n--BOUND--\r\n");
  // The name we"ird\name has its quote and its backslash escaped, giving we\"ird\\name on the
  // wire.
  auto quoted = MultipartBody("B", "file", "filename", "we\"ird\\name", "");
  ASSERT_TRUE(quoted);
  EXPECT_NE(quoted->find("filename=\"we\\\"ird\\\\name\""), std::string::npos);
  // A name with a line break could start a header line of its own, so it is refused instead of
  // escaped. A lone LF counts as well.
  for (std::string bad : {"a\r\nContent-Type: x", "a\nb"})
    EXPECT_FALSE(MultipartBody("B", "file", "filename", bad, ""));
}

TEST_F(ClassicSensorTest, UploadsUseAnEightyNineCharacterBoundary) {
  auto d = Driver();
  fileapi::StringReader content("bytes");
  auto r = d->PutFile(nullptr, URL{"/api/bro/packages/bundle", ""}, "bundle", "filename", "a.bundle", content, Into());
  ASSERT_FALSE(r.error);
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "PUT");
  // The boundary is random per upload, so the test reads it from the header and rebuilds the
  // expected body with it.
  auto ct = HeaderValue(reqs[0].Headers, "Content-Type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(ct.starts_with(prefix)) << ct;
  const std::string boundary = ct.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 89u);
  EXPECT_TRUE(boundary.starts_with(kBoundaryPrefix));
  EXPECT_TRUE(boundary.ends_with("A"));
  EXPECT_EQ(reqs[0].Body, *MultipartBody(boundary, "bundle", "filename", "a.bundle", "bytes"));

  // The method is compared with its case, so "post" is refused just like "PATCH". The request
  // count below stays at 1, showing that nothing was sent.
  for (std::string method : {"PATCH", "post"}) {
    fileapi::StringReader c("x");
    auto refused = d->SendFile(nullptr, URL{"/api/x", ""}, method, "file", "filename", "f", c, Into());
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->Message(), "unsupported http method for sending files \"" + method + "\"");
  }
  EXPECT_EQ(api_->Requests().size(), 1u);
}

// A configuration with "tavrin.enable" false makes the read fail and closes the connection. One
// without that key reads normally and leaves the link open.
TEST_F(ClassicSensorTest, ConfigurationEnableSwitchClosesTheLink) {
  api_->SetConfiguration(vxjson::JSONObject{{"bro.enable", true}});
  auto d = Driver();
  auto ok = d->GetConfiguration(nullptr, nullptr, nullptr);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(api_->Requests().back().URL, "/api/configuration?all=1");
  EXPECT_FALSE(conn_->IsClosed());

  api_->SetConfiguration(vxjson::JSONObject{{"tavrin.enable", false}});
  auto off = d->GetConfiguration(nullptr, nullptr, nullptr);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(),
            "tavrin.enable is false, sensor s1 should no longer be talking to this Tavrin server");
  EXPECT_TRUE(conn_->IsClosed());
}

// Three ways a read fails after a reply arrived: an empty object, a status other than success, and
// an exporter instance that the metadata cannot describe.
TEST_F(ClassicSensorTest, ConfigurationFailures) {
  api_->Script("GET", "/api/configuration", {Reply::JSON(200, "{}")});
  auto d = Driver();
  auto empty = d->GetConfiguration(nullptr, nullptr, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "Empty JSON object");

  api_->Script("GET", "/api/configuration", {Reply::JSON(503, "{\"message\":\"down\"}")});
  auto bad = d->GetConfiguration(nullptr, nullptr, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("status=503")) << bad.error().Message();

  api_->Script("GET", "/api/configuration", {Reply::JSON(200, "{\"bro.exporters.instances\":\"kafka1\"}")});
  // An empty metadata object, not a null pointer as in the reads above; the configured "kafka1"
  // instance is what makes it matter.
  metadata::ExporterMetadata none;
  auto exp = d->GetConfiguration(nullptr, nullptr, &none);
  ASSERT_FALSE(exp);
  EXPECT_EQ(exp.error().Message(), "empty exporter metadata");
}

// The listing names "b" first, yet the requests must go out from "a" to "d". The scripted replies
// are handed out in that order, so a changed order would pair services with the wrong files.
TEST_F(ClassicSensorTest, ResourceFilesAreWalkedInNameOrder) {
  api_->Script("GET", "/api/resource_services",
               {Reply::JSON(200, "{\"b\":{\"capability\":\"x\"},\"a\":{},\"c\":{},\"d\":{}}")});
  api_->Script("GET", "/api/resource", {Reply::JSON(404, "{}")});
  auto d = Driver();
  // One scripted reply per call in order: a 404, b 200 with checksum, c
  // 200 without, d 503.
  api_->Script("GET", "/api/resource",
               {Reply::JSON(404, "{}"), Reply::JSON(200, "{\"checksum\":\"abc\",\"size\":3}"),
                Reply::JSON(200, "{\"checksum\":\"\"}"), Reply::JSON(503, "{}")});
  auto r = d->GetResourceFilesStatus(nullptr);
  ASSERT_FALSE(r.error) << r.error->Message();
  std::vector<std::string> asked;
  for (const auto& req : api_->Requests())
    if (req.URL.starts_with("/api/resource?")) asked.push_back(req.URL);
  EXPECT_EQ(asked, (std::vector<std::string>{"/api/resource?service=a", "/api/resource?service=b",
                                             "/api/resource?service=c", "/api/resource?service=d"}));
  // Only two entries remain: "a" is kept without a file because of its 404, "b" has its file, "c"
  // is dropped for its empty checksum and "d" for its 503.
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_FALSE(r.value.at("a").has_value());
  EXPECT_EQ(r.value.at("b")->Checksum, "abc");
}

// True reads as Running, false as Failed and a text is kept as it is. A number or a missing status
// becomes "unknown" without failing the call.
TEST_F(ClassicSensorTest, ServiceStatusesBecomeTexts) {
  api_->Script("GET", "/api/system/status/services",
               {Reply::JSON(200,
                            "[{\"id\":\"a\",\"status\":true},{\"id\":\"b\",\"status\":false},"
                            "{\"id\":\"c\",\"status\":\"Starting\"},{\"id\":\"d\",\"status\":1},{\"id\":\"e\"}]")});
  auto r = Driver()->GetServicesStatus(nullptr);
  ASSERT_FALSE(r.error);
  std::vector<std::string> got;
  for (const auto& s : r.value) got.push_back(s.ID + "=" + s.Status);
  EXPECT_EQ(got, (std::vector<std::string>{"a=Running", "b=Failed", "c=Starting", "d=unknown", "e=unknown"}));
}

// Running out of attempts is not an error: after 24 refusals the wait still returns Ok. Only the
// closed link gives a failure.
TEST_F(ClassicSensorTest, WaitForServicesGivesUpQuietlyButNotOnAClosedLink) {
  api_->Script("GET", "/api/version", {Reply::JSON(503, "{}")});
  auto d = Driver();
  EXPECT_TRUE(d->WaitForServices());
  EXPECT_EQ(api_->Count("GET", "/api/version"), 24u);

  // Replaces the script above, so the wait ends at the second attempt. The requests are cleared to
  // count from zero again.
  api_->Script("GET", "/api/version", {Reply::JSON(503, "{}"), Reply::JSON(200, "{}")});
  api_->ClearRequests();
  EXPECT_TRUE(d->WaitForServices());
  EXPECT_EQ(api_->Count("GET", "/api/version"), 2u);

  d->Close();
  auto st = d->WaitForServices();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(messaging::ErrClosedSocket));
}

TEST_F(ClassicSensorTest, IdentityPropertiesAndEquivalence) {
  auto a = Driver({}, "s1");
  // Kept because the next Driver() call replaces conn_. The connection holds its driver weakly, so
  // GetDriver finds it here only while `a` is alive.
  auto a_conn = conn_;
  EXPECT_FALSE(a->GetConnProps());
  a->SetConnProps(std::string("props"));
  EXPECT_EQ(std::any_cast<std::string>(*a->GetConnProps()), "props");
  EXPECT_EQ(ClassicSensor::GetDriver(a_conn), a);
  // Same identity on a different connection: equivalence goes by the identity, not by the driver
  // object or its link.
  auto b = Driver({}, "s1");
  auto c = Driver({}, "s2");
  EXPECT_TRUE(a->Equivalent(b.get()));
  EXPECT_FALSE(a->Equivalent(c.get()));
  EXPECT_FALSE(a->Equivalent(nullptr));
  EXPECT_EQ(a->RemoteIdentity(), "s1");
  EXPECT_FALSE(a->SupportsAutoScaling());
  EXPECT_TRUE(a->SupportsBanner());
  SensorDriverPtr none;
  EXPECT_TRUE(IsNil(none));
  EXPECT_FALSE(IsNil(SensorDriverPtr(a)));
}

TEST_F(ClassicSensorTest, ConfigurationInProgressIsAPlainLinkMessage) {
  auto d = Driver();
  d->SendConfigurationInProgressMessage(true);
  d->SendConfigurationInProgressMessage(false);
  // The send does not wait for the message to show up on the connection, so the test looks for it
  // for up to 200 times 5 ms, one second. The assertion below then fails instead of hanging.
  for (int i = 0; i < 200 && conn_->Sent().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto sent = conn_->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Topic, "/v1/configuration-in-progress-start");
  EXPECT_EQ(sent[1].Topic, "/v1/configuration-in-progress-end");
  EXPECT_TRUE(sent[0].Body.empty());
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration::sensordriver::classicsensor
