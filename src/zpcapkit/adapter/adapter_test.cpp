/*
 * Runs Retrieve and the connectivity checks against the capture fixture's store services and
 * compares status, headers, body and the returned result. The Retrieval tests run once for each
 * cloud kind: SetUp starts a service, points the package's seams at it, writes one day of pieces
 * and prepares a request, to which a test adds a uid or a range. The RetrieveChecks tests need no
 * such day; they cover the order of the checks, the text helpers and cases tied to one provider.
 * The seams belong to the whole process, so they are put back before the service they point to
 * goes away.
 */
#include "zpcapkit/adapter/adapter.h"

#include <cstdlib>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/util/gofmt.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "testing/capturefixture/capturefixture.h"
#include "testing/testing.h"

namespace tavrin::zpcapkit::adapter {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace os = objectstore;
namespace cf = testing::capturefixture;
using webctx::testsupport::MemoryContext;

// AllowLoopback and CAFile keep their defaults, so a test reaches the service through the seams
// unless it sets these two itself.
Storage StorageOf(const cf::StoreService& service, const std::string& bucket, const std::string& path) {
  auto s = service.ClientSettings();
  Storage out;
  out.Provider = s.provider;
  out.Path = path;
  out.Endpoint = s.endpoint;
  out.Region = s.region;
  out.Key = s.key;
  out.Secret = s.secret;
  out.Bucket = bucket;
  out.CredentialsJson = s.credentials_json;
  out.AccountName = s.account_name;
  return out;
}

// Drops the file header, so that the records of several pieces can be joined behind a single
// header as Retrieve does.
std::string Records(const std::string& pcap) { return pcap.substr(cf::kPcapHeaderSize); }

// The test parameter is the provider name, used both to start the service and to choose the
// matching connectivity check.
class Retrieval : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    service = std::make_unique<cf::StoreService>(GetParam(), tmp.path());
    // Needs the running service, and has to be in place before a test calls Retrieve, which builds
    // its stores through the seams.
    seams_ = std::make_unique<cf::RetrievalSeams>(*service);
    auto store = service->Store("b");
    ASSERT_TRUE(store);
    // The tests refer to these pieces by position: 0 and 2 belong to the uid "C1", 1 and 3 are
    // stored under time keys. The pieces of "C1" lie in different segments and use different
    // codecs, so a uid lookup has to join both.
    auto w = cf::WriteDay(*store, tmp / "w", "caps/2024-05-01",
                          {{"C1", "seg1", cf::Packets(30, 1), cf::Codec::kZstd},
                           {"20240501100000", "seg1", cf::Packets(3, 2), cf::Codec::kDeflate},
                           {"C1", "seg2", cf::Packets(20, 3), cf::Codec::kDeflate},
                           {"20240501113000", "seg2", cf::Packets(2, 4), cf::Codec::kZstd}});
    ASSERT_TRUE(w) << w.error().Message();
    written = *w;
    // Assigns the storage part only; uid, bounds and limit stay empty for the test to fill in.
    req.Storage::operator=(StorageOf(*service, "b", "caps"));
  }
  // Put back while the service still exists. A test may have reset them already, in which case
  // this does nothing.
  void TearDown() override { seams_.reset(); }
  // The expected body: one file header, then the records of the given pieces in the given order.
  std::string Capture(std::initializer_list<size_t> pieces) {
    std::string out = pcap::CaptureHeader();
    for (size_t i : pieces) out += Records(written[i].pcap);
    return out;
  }

  // Members are destroyed from the last to the first, so the directory outlives the service that
  // was started on it.
  testing::TempDir tmp;
  std::unique_ptr<cf::StoreService> service;
  std::unique_ptr<cf::RetrievalSeams> seams_;
  std::vector<cf::WrittenPiece> written;
  Request req;
};

TEST_P(Retrieval, AUidStreamsAsAnAttachment) {
  req.Uid = "C1";
  MemoryContext c("GET", "/zpcap");
  auto r = Retrieve(c, req);
  ASSERT_FALSE(r.error) << r.error->Message();
  const std::string want = Capture({0, 2});
  EXPECT_EQ(c.ResponseStatus(), 200);
  EXPECT_EQ(c.Body(), want);
  // The count covers the whole body, the file header included.
  EXPECT_EQ(r.bytes, static_cast<int64_t>(want.size()));
  EXPECT_EQ(c.SentHeaders().Get("Content-Length").value_or(""), std::to_string(want.size()));
  EXPECT_EQ(c.SentHeaders().Get("Content-Type").value_or(""), "application/vnd.tcpdump.pcap");
  // Only the beginning is compared, because the name goes on with the time of the request.
  EXPECT_THAT(c.SentHeaders().Get("Content-Disposition").value_or(""), StartsWith("attachment; filename=uid_C1-"));
}

// The limit counts bytes of the finished file, header included, and may cut through a packet. A
// limit of ten more than the size must neither pad the body nor raise the announced length.
TEST_P(Retrieval, ALimitCutsTheCapture) {
  req.Uid = "C1";
  const std::string whole = Capture({0, 2});
  struct Case {
    std::optional<int64_t> limit;
    size_t bytes;
  } cases[] = {{100, 100}, {static_cast<int64_t>(whole.size()) + 10, whole.size()}, {std::nullopt, whole.size()}};
  for (const auto& k : cases) {
    req.Limit = k.limit;
    MemoryContext c("GET", "/zpcap");
    auto r = Retrieve(c, req);
    ASSERT_FALSE(r.error) << r.error->Message();
    EXPECT_EQ(c.SentHeaders().Get("Content-Length").value_or(""), std::to_string(k.bytes));
    EXPECT_EQ(c.Body(), whole.substr(0, k.bytes));
  }
}

// The first case shows that a start equal to a key includes that key, while "20240501113000" lies
// beyond the end at 11:00. The last range is well formed but holds no piece, so it gives 404 and
// not an error.
TEST_P(Retrieval, RangesAndTheirOpenBounds) {
  struct Case {
    std::string start, end;
    int status;
    std::string body;  // for 200
  } cases[] = {
      {"20240501100000", "20240501110000", 200, Capture({1})},
      {"20240501100000", "", 200, Capture({1, 3})},  // an empty end is open, yet sweeps in no uid
      {"", "20240501110000", 200, Capture({1})},
      {"20240601000000", "20240601235959", 404, "file not found\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.start + "-" + k.end);
    req.Start = k.start;
    req.End = k.end;
    MemoryContext c("GET", "/zpcap");
    auto r = Retrieve(c, req);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(c.ResponseStatus(), k.status);
    EXPECT_EQ(c.Body(), k.body);
    if (k.status == 200) {
      // An open bound leaves its place in the name empty: the second case begins with
      // "range_20240501100000_-".
      EXPECT_THAT(std::string(c.SentHeaders().Get("Content-Disposition").value_or("")),
                  StartsWith(util::Sprintf("attachment; filename=range_%s_%s-", k.start, k.end)));
    }
  }
}

TEST_P(Retrieval, NothingFoundAndFailuresArePlainText) {
  req.Uid = "Cnone";
  MemoryContext none("GET", "/zpcap");
  auto r = Retrieve(none, req);
  // Finding nothing is an answer and not a failure, so the result carries no error although the
  // status is 404.
  EXPECT_FALSE(r.error);
  EXPECT_EQ(none.ResponseStatus(), 404);
  EXPECT_EQ(none.Body(), "file not found\n");
  EXPECT_EQ(none.SentHeaders().Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(none.SentHeaders().Get("X-Content-Type-Options").value_or(""), "nosniff");

  // A store that fails its listing is an error, never "file not found".
  service->peer().Fail([this](const testing::HttpRequest& q) { return service->IsListing(q); }, 500);
  // This uid does exist, so a 404 here could only come from a failed listing being taken for an
  // empty one.
  req.Uid = "C1";
  MemoryContext failed("GET", "/zpcap");
  r = Retrieve(failed, req);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(failed.ResponseStatus(), 500);
  EXPECT_THAT(failed.Body(), HasSubstr("500"));
  // The error text names a request to the store, whose URL may carry a signature in its query; no
  // part of a query may reach the body.
  EXPECT_EQ(failed.Body().find('?'), std::string::npos) << failed.Body();
  // The four extra bytes are the three dots of a shortened text and the line break that PlainError
  // adds.
  EXPECT_LE(failed.Body().size(), 1024u + 4);
}

// The stream failing after the first bytes (more than the 1 MiB output
// buffer) leaves the reply short of its announced length: the server then
// closes the connection.
TEST_P(Retrieval, APieceFailingMidStreamShortensTheReply) {
  auto store = service->Store("b");
  ASSERT_TRUE(store);
  auto big = cf::WriteDay(*store, tmp / "w2", "caps/2024-05-02",
                          {{"CBig", "segbig1", cf::Packets(20000, 7), cf::Codec::kZstd},
                           {"CBig", "segbig2", cf::Packets(10, 8), cf::Codec::kZstd}});
  ASSERT_TRUE(big) << big.error().Message();
  const size_t whole = cf::kPcapHeaderSize + Records((*big)[0].pcap).size() + Records((*big)[1].pcap).size();
  // The copy sends whole buffers only. With a smaller capture the failure would come before the
  // first write, and the reply would be a 500 instead of a short 200.
  ASSERT_GT(whole, kCopyBuffer);
  // The second piece's object is damaged: it downloads, but does not decode.
  const auto damaged = tmp.Write("damaged", std::string((*big)[1].location.CompressedLength, 'z'));
  // Overwrites the segment after its index was written, with data of the same compressed length.
  // The lookup and the announced size therefore still hold, and the damage shows only once the
  // second piece is decoded.
  ASSERT_TRUE(store->UploadFile({}, damaged.string(), "caps/2024-05-02/segbig2"));
  req.Uid = "CBig";
  MemoryContext c("GET", "/zpcap");
  auto r = Retrieve(c, req);
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->Message(), HasSubstr("segbig2"));
  // Whole output buffers of the first piece went out before the failure.
  const size_t first = cf::kPcapHeaderSize + Records((*big)[0].pcap).size();
  // Integer division rounds down to full buffers: a first piece of 2.5 MiB would give 2 MiB. Its
  // remainder was already in the buffer when the second piece failed, and is not sent.
  const size_t sent = first / kCopyBuffer * kCopyBuffer;
  EXPECT_EQ(c.ResponseStatus(), 200);
  // The headers went out with the first buffer, so they still announce the full size; the gap
  // between it and the body is what tells the client.
  EXPECT_EQ(c.SentHeaders().Get("Content-Length").value_or(""), std::to_string(whole));
  EXPECT_EQ(r.bytes, static_cast<int64_t>(sent));
  EXPECT_EQ(c.Body(), (pcap::CaptureHeader() + Records((*big)[0].pcap)).substr(0, sent));
}

TEST_P(Retrieval, ConnectivityOfGoodAndBadSettings) {
  const Storage good = StorageOf(*service, "b", "caps");
  auto check = GetParam() == "s3" ? ValidateS3Connectivity
               : GetParam() == "gcs" ? ValidateGCSConnectivity
                                     : ValidateAzureConnectivity;
  // An empty stop token can never request a stop, so these calls end by their result or by the
  // time limit.
  EXPECT_TRUE(check({}, good));
  Storage closed = good;  // nothing listens there
  closed.Endpoint = util::Sprintf("https://127.0.0.1:%d", testing::FreePort());
  EXPECT_FALSE(check({}, closed));
  // GCS takes its credentials from the JSON document and its check does not copy Key, so a wrong
  // key would change nothing there.
  if (GetParam() != "gcs") {
    Storage wrong = good;
    wrong.Key = GetParam() == "azure" ? "d3Jvbmcga2V5" : "AKIDWRONG";
    EXPECT_FALSE(check({}, wrong));
  }
}

// Without the test seams the stores and indexes take only the reach a
// request's Storage carries: a loopback store is refused by default, and
// allowed loopback still needs the store's CA; with both the capture comes
// back, and the storage check passes.
TEST_P(Retrieval, TheOperatorsReachAloneOpensALoopbackStore) {
  // Back to the package's own defaults, so that only AllowLoopback and CAFile of the request can
  // open the way to the service.
  seams_.reset();
  req.Uid = "C1";
  // An empty expected text matches any body. It is used where the connection itself fails for want
  // of the CA, since the wording then is not the package's own.
  struct Case {
    std::string name;
    bool loopback;
    bool ca;
    int status;
    std::string body_has;  // for 500
  } cases[] = {
      {"default", false, false, 500, "is not allowed"},
      {"loopback without the CA", true, false, 500, ""},
      {"the CA without loopback", false, true, 500, "is not allowed"},
      {"both", true, true, 200, ""},
  };
  auto check = GetParam() == "s3" ? ValidateS3Connectivity
               : GetParam() == "gcs" ? ValidateGCSConnectivity
                                     : ValidateAzureConnectivity;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    req.AllowLoopback = k.loopback;
    // An empty path counts as "no CA file", and no such option reaches the store or the finder.
    req.CAFile = k.ca ? service->peer().ca_file() : "";
    MemoryContext c("GET", "/zpcap");
    auto r = Retrieve(c, req);
    EXPECT_EQ(c.ResponseStatus(), k.status) << c.Body();
    // The connectivity check has to agree with the retrieval in each case: settings that pass one
    // and fail the other would mislead the operator who saves them.
    EXPECT_EQ(check({}, req).has_value(), k.status == 200);
    if (k.status == 200) {
      EXPECT_FALSE(r.error);
      EXPECT_EQ(c.Body(), Capture({0, 2}));
    } else {
      EXPECT_TRUE(r.error);
      EXPECT_THAT(c.Body(), HasSubstr(k.body_has));
    }
  }
}

// The kind becomes the suffix of the test name. GoogleTest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Services, Retrieval, ::testing::ValuesIn(cf::kCloudKinds),
                         [](const auto& info) { return info.param; });

// No service is started: each case has to be answered before a store is contacted. The first case
// uses the same incomplete S3 settings as "region first" and still gets 400, which shows that the
// parameters are checked before the storage.
TEST(RetrieveChecks, SettingsAndParametersInOrder) {
  // Region, key and secret are all missing, so the text in the reply shows which check comes
  // first.
  Storage s3;
  s3.Provider = "s3";
  s3.Bucket = "b";
  struct Case {
    std::string name;
    Storage s;
    std::string uid;
    int status;
    std::string body;
  } cases[] = {
      {"nothing asked", s3, "", 400, "uid or range required\n"},
      {"local", [] { Storage s; s.Provider = "local"; s.Bucket = "/tmp"; return s; }(), "C1", 500,
       "local storage not implemented\n"},
      {"upper case", [] { Storage s; s.Provider = "S3"; return s; }(), "C1", 500, "invalid provider S3\n"},
      {"region first", s3, "C1", 500, "region required for s3 storage\n"},
      {"key and secret", [&] { Storage s = s3; s.Region = "eu-west-1"; return s; }(), "C1", 500,
       "key and secret required\n"},
      {"gcs credentials", [] { Storage s; s.Provider = "gcs"; s.Bucket = "b"; return s; }(), "C1", 500,
       "credentials required for gcs storage\n"},
      {"bucket", [] { Storage s; s.Provider = "azure"; s.Key = "k"; s.AccountName = "a"; return s; }(), "C1", 500,
       "bucket required\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Request req;
    // Replaces the storage part of a fresh request, so nothing carries over from the case before.
    req.Storage::operator=(k.s);
    req.Uid = k.uid;
    MemoryContext c("GET", "/zpcap");
    auto r = Retrieve(c, req);
    EXPECT_EQ(c.ResponseStatus(), k.status);
    EXPECT_EQ(c.Body(), k.body);
    EXPECT_EQ(c.SentHeaders().Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(r.bytes, 0);
  }
}

// The other settings are empty too, yet the message is about the provider: that comparison comes
// first, before the provider's own rules and before a store is built.
TEST(RetrieveChecks, ConnectivityRefusesAnotherProviderOffline) {
  Storage s;
  s.Provider = "gcs";
  EXPECT_EQ(ValidateS3Connectivity({}, s).error().Message(), "provider must be s3");
  s.Provider = "s3";
  EXPECT_EQ(ValidateGCSConnectivity({}, s).error().Message(), "provider must be gcs");
  EXPECT_EQ(ValidateAzureConnectivity({}, s).error().Message(), "provider must be azure");
}

TEST(RetrieveChecks, ASilentAzureFailsAtItsLimit) {
  testing::TempDir tmp;
  cf::StoreService service("azure", tmp.path());
  cf::RetrievalSeams hooks(service);
  // Matches every request, so the service never answers and the check has to end through
  // kConnectivityTimeout, which makes this test take seconds.
  service.peer().Stall([](const testing::HttpRequest&) { return true; });
  auto st = ValidateAzureConnectivity({}, StorageOf(service, "b", "caps"));
  EXPECT_FALSE(st);
}

// In the first text the query goes but the colon after it stays, so the cause remains readable. In
// the last, the carriage return and the line feed become one underscore each, while dots, colons
// and the plus sign of the time zone are kept.
TEST(RetrieveChecks, TextsForRepliesAndNames) {
  EXPECT_EQ(PublicText("GET https://h/b/o?X-Amz-Signature=abc&x=1: 403 Forbidden"), "GET https://h/b/o: 403 Forbidden");
  EXPECT_EQ(PublicText(std::string(3000, 'x')).size(), 1024u + 3);
  EXPECT_EQ(SafeName("uid_C\r\nx/../y;z\"-2024-05-01T10:00:00+02:00"), "uid_C__x_.._y_z_-2024-05-01T10:00:00+02:00");
}

TEST(RetrieveChecks, DownloadNameOnAUTCServer) {
  // The value is copied at once, because setenv may invalidate the pointer. Later the pointer
  // serves only to tell whether the variable was set.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  // localtime_r need not look at TZ again by itself; tzset makes the new zone take effect.
  tzset();
  testing::TempDir tmp;
  cf::StoreService service("s3", tmp.path());
  cf::RetrievalSeams hooks(service);
  auto store = service.Store("b");
  ASSERT_TRUE(store);
  ASSERT_TRUE(cf::WriteDay(*store, tmp / "w", "caps/2024-05-01", {{"CAbc", "seg1", cf::Packets(2, 1)}}));
  Request req;
  req.Storage::operator=(StorageOf(service, "b", "caps"));
  req.Uid = "CAbc";
  MemoryContext c("GET", "/zpcap");
  ASSERT_FALSE(Retrieve(c, req).error);
  // At offset zero the time ends in "Z" and not in "+00:00". The pattern covers the whole header,
  // so quotes or further parameters would fail too.
  EXPECT_TRUE(std::regex_match(std::string(c.SentHeaders().Get("Content-Disposition").value_or("")),
                               std::regex(R"(attachment; filename=uid_CAbc-\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\.pcap)")))
      << c.SentHeaders().Get("Content-Disposition").value_or("");
  // An unset TZ is not the same as an empty one, which glibc reads as UTC, so a variable that was
  // absent is removed again instead of being set to an empty text.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace tavrin::zpcapkit::adapter
