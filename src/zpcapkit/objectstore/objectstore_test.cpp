#include "zpcapkit/objectstore/objectstore.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/codec.h"
#include "testing/httpserver.h"
#include "testing/logcapture.h"
#include "testing/testing.h"
#include "zpcapkit/objectstore/sign.h"
#include "zpcapkit/objectstore/testsupport/metadata.h"
#include "zpcapkit/objectstore/testsupport/peers.h"

namespace tavrin::zpcapkit::objectstore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::AzurePeer;
using testsupport::GcsSim;
using testsupport::S3Peer;

const CallContext kCtx{};

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string ReadAllOf(util::Result<std::unique_ptr<fileapi::ReadCloser>> r) {
  if (!r) return "<error: " + r.error().Message() + ">";
  auto all = fileapi::ReadAll(**r);
  (void)(*r)->Close();
  return all ? *all : "<read error>";
}

std::string FileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A destination that only writes at positions (no sequential writes).
class PositionalOnly final : public WriterAt {
 public:
  util::Result<size_t> WriteAt(std::string_view data, int64_t offset) override {
    std::lock_guard lock(mu_);
    if (bytes_.size() < static_cast<size_t>(offset) + data.size()) bytes_.resize(static_cast<size_t>(offset) + data.size());
    bytes_.replace(static_cast<size_t>(offset), data.size(), data);
    return data.size();
  }
  std::string bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::string bytes_;
};

// An environment variable set for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// curl, as a reader of signed URLs would run it: status and body.
std::pair<int, std::string> Curl(const std::string& ca, const std::string& url, const std::string& range,
                                 const std::filesystem::path& out) {
  const std::string cmd = "curl -s --cacert '" + ca + "' -o '" + out.string() + "' -w '%{http_code}' " +
                          (range.empty() ? "" : "-r " + range + " ") + "'" + url + "'";
  auto r = testing::RunShell(cmd);
  return {std::atoi(r.output.c_str()), FileText(out)};
}

// ---- construction ----

TEST(New, ProvidersAndTheirChecks) {
  struct Case {
    std::string provider;
    std::vector<Option> options;
    std::string error;  // "" when the store is built
  };
  const std::vector<Case> cases = {
      {"S3", {WithBucket("b")}, "invalid provider S3"},
      {"Local", {WithBucket("/tmp")}, "invalid provider Local"},
      {"", {}, "invalid provider "},
      {"s3", {WithRegion("r")}, "invalid S3 configuration: bucket required"},
      {"s3", {WithBucket("b")}, "invalid S3 configuration: region required"},
      {"s3",
       {WithBucket("b"), WithRegion("r"), WithKey("AK")},
       "invalid S3 configuration: both access key and secret must be provided together or omitted"},
      {"s3",
       {WithBucket("b"), WithRegion("r"), WithSecret("SK")},
       "invalid S3 configuration: both access key and secret must be provided together or omitted"},
      // A request's own settings never borrow the server's credentials.
      {"s3", {WithBucket("b"), WithRegion("r"), WithoutAmbientCredentials()},
       "invalid S3 configuration: key and secret required"},
      {"s3", {WithBucket("b"), WithRegion("r")}, ""},
      {"s3", {WithBucket("b"), WithRegion("r"), WithKey("AK"), WithSecret("SK"), WithEndpoint("http://minio:9000")},
       "invalid S3 configuration: endpoint \"http://minio:9000\" must use https"},
      {"s3", {WithBucket("b"), WithRegion("r"), WithKey("AK"), WithSecret("SK"), WithEndpoint("https://u:p@minio")},
       "invalid S3 configuration: endpoint \"https://minio\" must not carry user information"},
      {"gcs", {}, "gcs store, invalid configuration: bucket required"},
      {"gcs", {WithBucket("b"), WithCredentialJson("{\"type\":\"authorized_user\"}")},
       "unable to initialize GCS: authorized_user credentials lack client_id, client_secret or refresh_token"},
      {"gcs", {WithBucket("b"), WithCredentialJson("{\"type\":\"external_account\"}")},
       "unable to initialize GCS: credentials of type \"external_account\" are not supported, only service_account "
       "and authorized_user"},
      {"azure", {WithAccountName("a"), WithKey("a2V5")}, "azure store, invalid configuration: container required"},
      {"azure", {WithBucket("c"), WithKey("a2V5")}, "azure store, invalid configuration: account name required"},
      {"azure", {WithBucket("c"), WithAccountName("a")}, "azure store, invalid configuration: account key required"},
      {"azure", {WithBucket("c"), WithAccountName("a"), WithKey("not base64!")},
       "azure store, Cannot initialze azure creds: the account key is not base64"},
      {"azure", {WithBucket("c"), WithAccountName("a"), WithKey("a2V5")}, ""},
      {"local", {WithBucket("/var/zpcap"), WithPath("elsewhere")}, ""},
  };
  // Account settings in the environment change nothing.
  ScopedEnv account("AZURE_STORAGE_ACCOUNT", "envaccount");
  for (const auto& c : cases) {
    auto store = New(c.provider, c.options);
    if (c.error.empty()) {
      EXPECT_TRUE(store) << c.provider << ": " << store.error().Message();
    } else {
      ASSERT_FALSE(store) << c.provider << " built, wanted " << c.error;
      EXPECT_EQ(store.error().Message(), c.error);
    }
  }
  // The checks alone give the first failing check without the wrapping.
  Configuration c;
  c.Bucket = "b";
  c.Key = "AK";
  EXPECT_EQ(ValidateS3Config(c).error().Message(), "region required");
  EXPECT_EQ(ValidateAzureConfig(c).error().Message(), "account name required");
  EXPECT_TRUE(ValidateGCSConfig(c));
  // Later options overwrite earlier ones.
  auto local = New("local", {WithBucket("/a"), WithBucket("/var/zpcap")});
  ASSERT_TRUE(local);
  EXPECT_EQ((*local)->String(), "file:///var/zpcap/");
  auto s3 = New("s3", {WithBucket("caps"), WithRegion("eu-west-1"), WithKey("AK"), WithSecret("SK")});
  ASSERT_TRUE(s3);
  EXPECT_EQ((*s3)->String(), "s3://caps/");
}

TEST(New, GcsTokenUriStaysOnTheServiceOrTheEndpoint) {
  auto doc = [](const std::string& token_uri) {
    vxjson::JSONObject o;
    o.Set("type", "service_account");
    o.Set("client_email", "a@b.iam.gserviceaccount.com");
    o.Set("private_key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    o.Set("token_uri", token_uri);
    return vxjson::MustEncode(vxjson::JSONValue(o));
  };
  struct Case {
    std::string token_uri;
    std::string endpoint;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"https://oauth2.googleapis.com/token", "", true},
                                         {"https://gcs.internal:8443/token", "https://gcs.internal:8443", true},
                                         {"https://gcs.internal:8443/token", "https://gcs.internal:8443/storage/v1/", true},
                                         {"https://evil.example/token", "", false},
                                         {"https://evil.example/token", "https://gcs.internal:8443", false},
                                         {"http://oauth2.googleapis.com/token", "", false}}) {
    std::vector<Option> opts{WithBucket("b"), WithCredentialJson(doc(c.token_uri))};
    if (!c.endpoint.empty()) opts.push_back(WithEndpoint(c.endpoint));
    auto store = New("gcs", opts);
    EXPECT_EQ(bool(store), c.ok) << c.token_uri << " with " << c.endpoint;
    if (!store) {
      EXPECT_THAT(store.error().Message(), HasSubstr("unable to initialize GCS: "));
    }
  }
}

// Without a custom endpoint each service is addressed as its public form
// wants: S3 by virtual host (a dotted bucket stays in the path), GCS and
// Azure by path. Signing makes no request, so the URLs show it.
TEST(SignedUrl, AddressesThePublicServices) {
  std::ifstream in(testing::SourceDir() / "src/zpcapkit/objectstore/testdata/service_account.json");
  const std::string account((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct Case {
    std::string provider;
    std::vector<Option> options;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"s3", {WithBucket("caps"), WithRegion("eu-west-1"), WithKey("AK"), WithSecret("SK")},
       "https://caps.s3.eu-west-1.amazonaws.com/2024-05-01/day.index.db?X-Amz-Algorithm=AWS4-HMAC-SHA256&"},
      {"s3", {WithBucket("caps.example"), WithRegion("eu-west-1"), WithKey("AK"), WithSecret("SK")},
       "https://s3.eu-west-1.amazonaws.com/caps.example/2024-05-01/day.index.db?"},
      {"s3", {WithBucket("caps"), WithRegion("eu-west-1"), WithKey("AK"), WithSecret("SK"), WithEndpoint("https://minio.lan:9000/")},
       "https://minio.lan:9000/caps/2024-05-01/day.index.db?"},
      {"gcs", {WithBucket("caps"), WithCredentialJson(account)},
       "https://storage.googleapis.com/caps/2024-05-01/day.index.db?X-Goog-Algorithm=GOOG4-RSA-SHA256&"},
      {"azure", {WithBucket("caps"), WithAccountName("acct"), WithKey("a2V5")},
       "https://acct.blob.core.windows.net/caps/2024-05-01/day.index.db?se="},
      {"azure", {WithBucket("caps"), WithAccountName("acct"), WithKey("a2V5"), WithEndpoint("https://azurite.lan:10000/")},
       "https://azurite.lan:10000/acct/caps/2024-05-01/day.index.db?se="},
  };
  for (const auto& c : cases) {
    auto store = New(c.provider, c.options);
    ASSERT_TRUE(store) << store.error().Message();
    auto url = (*store)->SignedUrl(kCtx, "2024-05-01/day.index.db", std::chrono::seconds(3600));
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_THAT(*url, ::testing::StartsWith(c.prefix));
  }
}

// ---- local ----

class LocalStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "data/2024-05-01");
    std::filesystem::create_directories(dir.path() / "data/2024-05-02/sub");
    dir.Write("data/2024-05-01/day.index.db", "index-1");
    dir.Write("data/2024-05-02/sub/seg.zst", "0123456789abcdef");
    dir.Write("outside.txt", "secret");
    // Relative roots are taken as given, from the working directory.
    std::filesystem::current_path(dir.path());
    auto s = New("local", {WithBucket("data")});
    ASSERT_TRUE(s);
    store = std::move(*s);
  }
  void TearDown() override { std::filesystem::current_path(old_cwd); }
  std::filesystem::path old_cwd = std::filesystem::current_path();
  testing::TempDir dir;
  std::unique_ptr<ObjectStore> store;
};

TEST_F(LocalStore, ListsReadsAndRefusesNamesOutsideTheRoot) {
  auto all = store->ReadDir(kCtx, "");
  EXPECT_FALSE(all.error);
  EXPECT_THAT(all.names, ElementsAre("2024-05-01/day.index.db", "2024-05-02/sub/seg.zst"));
  EXPECT_THAT(store->ReadDir(kCtx, "/2024-05-02").names, ElementsAre("2024-05-02/sub/seg.zst"));
  auto none = store->ReadDir(kCtx, "2099-01-01");
  EXPECT_FALSE(none.error);
  EXPECT_THAT(none.names, IsEmpty());

  EXPECT_EQ(ReadAllOf(store->Read(kCtx, "/2024-05-01/day.index.db")), "index-1");
  EXPECT_EQ(ReadAllOf(store->ReadRange(kCtx, "2024-05-02/sub/seg.zst", 10, 4)), "abcd");
  EXPECT_FALSE(store->Read(kCtx, "2024-05-01/missing"));
  for (const std::string name : {"../outside.txt", "2024-05-01/../../outside.txt", "/../outside.txt"}) {
    auto r = store->Read(kCtx, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(), "invalid object name \"" + name + "\"");
    EXPECT_FALSE(store->UploadReader(kCtx, *std::make_unique<fileapi::StringReader>("x"), name));
  }
  EXPECT_EQ(FileText(dir.path() / "outside.txt"), "secret");
  auto url = store->SignedUrl(kCtx, "2024-05-01/day.index.db", std::chrono::seconds(60));
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "");
}

TEST_F(LocalStore, RangedCopiesAndUploads) {
  PositionalOnly positional;
  auto refused = store->ReadRangeInto(kCtx, "2024-05-02/sub/seg.zst", 0, 4, positional);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "ReadRangeInto called with a WriterAt that is not also a Writer");
  EXPECT_EQ(positional.bytes(), "");

  auto dest = FileDestination::Create((dir.path() / "part").string());
  ASSERT_TRUE(dest);
  auto n = store->ReadRangeInto(kCtx, "2024-05-02/sub/seg.zst", 4, 6, **dest);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 6);
  EXPECT_EQ(FileText(dir.path() / "part"), "456789");

  fileapi::StringReader src("uploaded");
  ASSERT_TRUE(store->UploadReader(kCtx, src, "2024-06-01/new/seg.zst"));
  EXPECT_EQ(FileText(dir.path() / "data/2024-06-01/new/seg.zst"), "uploaded");
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "data/2024-06-01").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0027, 0u);  // 0750 under any usual mask
  auto path = dir.Write("local.bin", "from a file");
  ASSERT_TRUE(store->UploadFile(kCtx, path.string(), "f/copy.bin"));
  EXPECT_EQ(FileText(dir.path() / "data/f/copy.bin"), "from a file");
  auto missing = store->UploadFile(kCtx, (dir.path() / "nope").string(), "x");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("Failed to open source: "));
  // A file where a directory is wanted is an already-exists failure.
  fileapi::StringReader again("y");
  auto blocked = store->UploadReader(kCtx, again, "2024-05-01/day.index.db/inner");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().Message(), ::testing::StartsWith("create: "));
}

// ---- the cloud providers against their peers ----

class S3Store : public ::testing::Test {
 protected:
  std::unique_ptr<ObjectStore> Make(std::vector<Option> extra = {}) {
    std::vector<Option> opts{WithEndpoint(peer.url()), WithBucket("caps"), WithRegion("eu-west-1"),
                             WithKey(S3Peer::kAccessKey), WithSecret(S3Peer::kSecret), WithCAFile(peer.ca_file()),
                             WithAllowLoopback(true)};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto s = New("s3", opts);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  testing::TempDir dir;
  S3Peer peer{dir.path()};
};

TEST_F(S3Store, ListsInPagesOf500AndKeepsWhatCameBeforeAFailedPage) {
  for (int i = 0; i < 1234; ++i) peer.Put(util::Sprintf("caps/2024-05-01/seg-%05d.zst", i), "x");
  peer.Put("caps/2024-05-02/day.index.db", "x");
  auto store = Make();
  auto all = store->ReadDir(kCtx, "2024-05-01/");
  EXPECT_FALSE(all.error) << all.error->Message();
  ASSERT_EQ(all.names.size(), 1234u);
  EXPECT_EQ(all.names.front(), "2024-05-01/seg-00000.zst");
  EXPECT_EQ(all.names.back(), "2024-05-01/seg-01233.zst");
  auto lists = peer.requests();
  ASSERT_EQ(lists.size(), 3u);
  for (const auto& r : lists) EXPECT_THAT(r.target, HasSubstr("max-keys=500"));
  // The continuation token's "+", "/" and "=" travel encoded and signed.
  EXPECT_THAT(lists[1].target, HasSubstr("continuation-token=t%2B%2F"));
  EXPECT_EQ(peer.signature_failures(), 0);

  auto empty = store->ReadDir(kCtx, "2099-");
  EXPECT_FALSE(empty.error);
  EXPECT_THAT(empty.names, IsEmpty());

  int lists_seen = 0;
  peer.Fail([&](const testing::HttpRequest& r) { return r.target.find("list-type=2") != std::string::npos && ++lists_seen == 3; }, 503);
  auto partial = store->ReadDir(kCtx, "2024-05-01/");
  ASSERT_TRUE(partial.error);
  EXPECT_EQ(partial.names.size(), 1000u);
  EXPECT_THAT(partial.error->Message(), ::testing::StartsWith("Failed to get page 3, "));
  EXPECT_THAT(partial.error->Message(), HasSubstr("503"));
}

TEST_F(S3Store, RangesAskForInclusiveBytesAndCheckTheReply) {
  const std::string data = Pattern(12 * 1024 * 1024 + 77, 1);
  peer.Put("caps/seg.zst", data);
  auto store = Make();
  testing::LogCapture logs;
  EXPECT_EQ(ReadAllOf(store->ReadRange(kCtx, "seg.zst", 100, 10)), data.substr(100, 10));
  EXPECT_EQ(peer.requests().back().Header("Range"), "bytes=100-109");
  EXPECT_THAT(logs.Matching("Reading seg.zst range: bytes=100-109. 10 bytes"), Not(IsEmpty()));
  EXPECT_EQ(ReadAllOf(store->Read(kCtx, "seg.zst")), data);

  // Into a file: 5 MiB parts written at their positions.
  PositionalOnly positional;
  const int64_t offset = 1000, length = 11 * 1024 * 1024;
  auto n = store->ReadRangeInto(kCtx, "seg.zst", offset, length, positional);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, length);
  EXPECT_TRUE(positional.bytes() == data.substr(offset, length));
  int parts = 0;
  for (const auto& r : peer.requests())
    if (r.Header("Range").starts_with("bytes=")) ++parts;
  EXPECT_EQ(parts, 1 + 3);

  // A server that ignores Range sends the whole object: refused, and
  // nothing of it is written.
  peer.IgnoreRange(true);
  PositionalOnly untouched;
  auto ignored = store->ReadRangeInto(kCtx, "seg.zst", 0, 10, untouched);
  ASSERT_FALSE(ignored);
  EXPECT_THAT(ignored.error().Message(), HasSubstr("range not honoured for seg.zst"));
  EXPECT_EQ(untouched.bytes(), "");
  EXPECT_THAT(store->ReadRange(kCtx, "seg.zst", 0, 10).error().Message(), HasSubstr("range not honoured for seg.zst"));
  peer.IgnoreRange(false);
  auto missing = store->ReadRange(kCtx, "nope", 0, 10);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("GetObject: "));
  EXPECT_THAT(missing.error().Message(), HasSubstr("NoSuchKey"));
}

TEST_F(S3Store, SignaturesAreCheckedAndSessionsSigned) {
  peer.Put("caps/a", "x");
  auto wrong = Make({WithSecret("not-the-secret")});
  auto r = wrong->Read(kCtx, "a");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("403"));
  EXPECT_THAT(r.error().Message(), HasSubstr("SignatureDoesNotMatch"));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("not-the-secret")));
  EXPECT_EQ(peer.signature_failures(), 1);

  auto with_session = Make({WithSession("session/token+1")});
  EXPECT_EQ(ReadAllOf(with_session->Read(kCtx, "a")), "x");
  EXPECT_EQ(peer.requests().back().Header("x-amz-security-token"), "session/token+1");
  EXPECT_EQ(peer.signature_failures(), 1);
}

TEST_F(S3Store, TheGuardRefusesLoopbackUnlessAllowed) {
  peer.Put("caps/a", "x");
  auto guarded = Make({WithAllowLoopback(false)});
  auto r = guarded->Read(kCtx, "a");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("destination address 127.0.0.1 is not allowed"));
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(S3Store, PresignedUrlsReadByCurl) {
  TAVRIN_REQUIRE_PROGRAM("curl");
  const std::string data = Pattern(4096, 2);
  peer.Put("caps/2024-05-01/day index.db", data);
  auto store = Make({WithSession("sess")});
  auto url = store->SignedUrl(kCtx, "2024-05-01/day index.db", std::chrono::seconds(600));
  ASSERT_TRUE(url) << url.error().Message();
  auto [status, body] = Curl(peer.ca_file(), *url, "100-199", dir.path() / "out");
  EXPECT_EQ(status, 206);
  EXPECT_EQ(body, data.substr(100, 100));
  std::string altered = *url;
  altered.replace(altered.find("X-Amz-Expires=600"), 17, "X-Amz-Expires=900");
  EXPECT_EQ(Curl(peer.ca_file(), altered, "", dir.path() / "out").first, 403);
  // Signed two hours ago for ten minutes: the signature holds, the time not.
  sign::V4Request old;
  old.method = "GET";
  old.path = "/caps/2024-05-01/day%20index.db";
  old.headers.Set("host", peer.host());
  const std::string stale = peer.url() + old.path + "?" +
                            sign::SigV4PresignQuery(old, {S3Peer::kAccessKey, S3Peer::kSecret, ""}, "eu-west-1", "s3",
                                                    std::chrono::system_clock::now() - std::chrono::hours(2),
                                                    std::chrono::seconds(600));
  auto [stale_status, stale_body] = Curl(peer.ca_file(), stale, "", dir.path() / "out");
  EXPECT_EQ(stale_status, 403);
  EXPECT_THAT(stale_body, HasSubstr("Request has expired"));
  EXPECT_FALSE(store->SignedUrl(kCtx, "x", std::chrono::seconds(604801)));
}

TEST_F(S3Store, UploadsSmallWholeAndLargeInPartsWithKms) {
  auto store = Make();
  fileapi::StringReader small("small object");
  ASSERT_TRUE(store->UploadReader(kCtx, small, "up/small"));
  EXPECT_EQ(peer.Object("caps/up/small"), "small object");
  EXPECT_EQ(peer.completed_multipart_uploads(), 0);

  ScopedEnv kms("AWS_KMS_KEY_ID", "arn:aws:kms:eu-west-1:111122223333:key/k-1");
  const std::string big = Pattern(20 * 1024 * 1024 + 5, 3);
  auto path = dir.Write("big.bin", big);
  auto up = store->UploadFile(kCtx, path.string(), "up/big");
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_TRUE(peer.Object("caps/up/big") == big);
  EXPECT_EQ(peer.completed_multipart_uploads(), 1);
  auto enc = peer.encryption();
  ASSERT_EQ(enc.size(), 2u);
  EXPECT_EQ(enc[0].algorithm, "");
  EXPECT_EQ(enc[1].algorithm, "aws:kms");
  EXPECT_EQ(enc[1].kms_key_id, "arn:aws:kms:eu-west-1:111122223333:key/k-1");
  EXPECT_EQ(peer.signature_failures(), 0);

  // A failed part aborts the upload.
  peer.Fail([](const testing::HttpRequest& r) { return r.target.find("partNumber=2") != std::string::npos; }, 500, 1);
  auto failed = store->UploadFile(kCtx, path.string(), "up/again");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("Error uploading: UploadPart 2: "));
  EXPECT_EQ(peer.requests().back().method, "DELETE");
  EXPECT_FALSE(peer.Object("caps/up/again"));
}

TEST_F(S3Store, ManyThreadsShareOneStore) {
  const std::string data = Pattern(1 << 20, 4);
  peer.Put("caps/shared", data);
  auto store = Make();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 64; ++i) {
        const int64_t off = rng() % (data.size() - 4096), len = 1 + rng() % 4096;
        PositionalOnly out;
        auto n = store->ReadRangeInto(kCtx, "shared", off, len, out);
        if (!n || *n != len || out.bytes() != data.substr(off, len)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Every variable the default chains read, unset or pointed at the test's
// own places for as long as it lives: no case reaches the machine's files or
// the platform's real metadata addresses.
class CredentialEnv {
 public:
  CredentialEnv(const std::filesystem::path& home, const std::string& nowhere) {
    for (const char* name :
         {"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY", "AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY", "AWS_SESSION_TOKEN",
          "AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE",
          "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN", "AWS_ROLE_SESSION_NAME", "AWS_ENDPOINT_URL_STS",
          "AWS_ENDPOINT_URL", "AWS_CA_BUNDLE", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
          "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_AUTHORIZATION_TOKEN",
          "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "AWS_EC2_METADATA_DISABLED", "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE",
          "AWS_EC2_METADATA_V1_DISABLED", "GOOGLE_APPLICATION_CREDENTIALS", "CLOUDSDK_CONFIG"})
      Set(name, std::nullopt);
    Set("HOME", home.string());
    Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://" + nowhere);
    Set("GCE_METADATA_HOST", nowhere);
  }
  // Restored last first, so a variable set twice ends as it began.
  ~CredentialEnv() {
    while (!vars_.empty()) vars_.pop_back();
  }
  void Set(const char* name, std::optional<std::string> value) {
    vars_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// Without keys a store built from stored settings takes the standard chain,
// in its order; one built from a request's settings never does.
TEST_F(S3Store, DefaultCredentialChain) {
  peer.Put("caps/a", "ambient");
  auto none = New("s3", {WithEndpoint(peer.url()), WithBucket("caps"), WithRegion("eu-west-1"),
                         WithCAFile(peer.ca_file()), WithAllowLoopback(true), WithoutAmbientCredentials()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "invalid S3 configuration: key and secret required");

  using testsupport::AwsCredentialSim;
  AwsCredentialSim imds(dir.path(), false), sts(dir.path(), true);
  testing::ReservedPort nowhere;
  const std::string key = S3Peer::kAccessKey, secret = S3Peer::kSecret;
  const std::filesystem::path home = dir.path() / "home";
  std::filesystem::create_directories(home / ".aws");
  // The machine's usual places, under the test's home.
  dir.Write("home/.aws/credentials", "[default]\naws_access_key_id = " + key + "\naws_secret_access_key = " + secret +
                                         "\naws_session_token = file-session\n[both]\naws_access_key_id = " + key +
                                         "\naws_secret_access_key = " + secret + "\n");
  dir.Write("home/.aws/config", "[profile capture]\naws_access_key_id = " + key + "\naws_secret_access_key = " +
                                    secret + "\naws_session_token = config-session\n[profile both]\n"
                                    "aws_access_key_id = AKIDWRONG\naws_secret_access_key = wrong\n"
                                    "[profile kube]\nrole_arn = arn:aws:iam::123456789012:role/capture\n"
                                    "web_identity_token_file = " + (dir.path() / "token").string() + "\n");
  dir.Write("other-credentials", "[default]\naws_access_key_id = " + key + "\naws_secret_access_key = " + secret +
                                     "\naws_session_token = other-file-session\n");
  dir.Write("token", "eyJ.service-account.jwt\n");
  dir.Write("container-token", "Bearer pod-identity\n");

  struct Case {
    std::string name;
    std::vector<std::pair<const char*, std::string>> env;  // "$IMDS", "$STS", "$DIR", "$NOWHERE" replaced
    std::string session;  // the token the store signs with, when it reads
    std::string error;    // part of the read's error otherwise
    AwsCredentialSim::Settings sim;
    int issued = 0;  // credentials the simulators served over two reads
    std::string region = "eu-west-1";
  };
  AwsCredentialSim::Settings near;
  near.expiration = util::FormatRFC3339(std::chrono::system_clock::now() + std::chrono::minutes(3));
  AwsCredentialSim::Settings v1;
  v1.imds_v1_only = true;
  AwsCredentialSim::Settings no_role;
  no_role.role = "";
  AwsCredentialSim::Settings pod;
  pod.container_path = "/v1/credentials";
  pod.container_authorization = "Bearer pod-identity";
  AwsCredentialSim::Settings kube;
  kube.web_identity_token = "eyJ.service-account.jwt";
  const std::vector<std::pair<const char*, std::string>> off_home = {{"HOME", "$DIR/nohome"}};
  const std::vector<Case> cases = {
      {"environment keys first", {{"AWS_ACCESS_KEY_ID", key}, {"AWS_SECRET_ACCESS_KEY", secret},
                                  {"AWS_SESSION_TOKEN", "env-session"}}, "env-session", ""},
      {"the older environment names", {{"AWS_ACCESS_KEY", key}, {"AWS_SECRET_KEY", secret}}, "", ""},
      {"a key without its secret is no environment answer", {{"AWS_ACCESS_KEY_ID", key}}, "file-session", ""},
      {"the default profile of the credentials file", {}, "file-session", ""},
      {"the credentials file the environment names", {{"AWS_SHARED_CREDENTIALS_FILE", "$DIR/other-credentials"}},
       "other-file-session", ""},
      {"a named profile of the config file", {{"AWS_PROFILE", "capture"}}, "config-session", ""},
      {"the credentials file over the config file", {{"AWS_PROFILE", "both"}}, "", ""},
      {"a named profile that no file has", {{"AWS_PROFILE", "absent"}}, "",
       "profile \"absent\" is in neither the shared credentials file nor the config file"},
      {"a profile's web identity", {{"AWS_PROFILE", "kube"}, {"AWS_ENDPOINT_URL_STS", "$STS"}}, "sts-session", "",
       kube, 1},
      {"the environment's web identity",
       {{"HOME", "$DIR/nohome"}, {"AWS_WEB_IDENTITY_TOKEN_FILE", "$DIR/token"},
        {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/capture"}, {"AWS_ROLE_SESSION_NAME", "capture-pod"},
        {"AWS_ENDPOINT_URL_STS", "$STS"}},
       "sts-session", "", kube, 1},
      {"a web identity STS refuses",
       {{"HOME", "$DIR/nohome"}, {"AWS_WEB_IDENTITY_TOKEN_FILE", "$DIR/token"},
        {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/other"}, {"AWS_ENDPOINT_URL_STS", "$STS"}},
       "", "AssumeRoleWithWebIdentity: status 400 Bad Request, InvalidIdentityToken", kube},
      // The host comes from the region only when it is a region's name.
      {"a region that is no name",
       {{"HOME", "$DIR/nohome"}, {"AWS_WEB_IDENTITY_TOKEN_FILE", "$DIR/token"},
        {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/capture"}},
       "", "region \"evil.example/x\" names no STS endpoint", kube, 0, "evil.example/x"},
      {"the container endpoint with its token file",
       {{"HOME", "$DIR/nohome"}, {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "$IMDS/v1/credentials"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "$DIR/container-token"}},
       "container-session", "", pod, 1},
      {"the container endpoint without its token",
       {{"HOME", "$DIR/nohome"}, {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "$IMDS/v1/credentials"}}, "",
       "container credentials: status 401", pod},
      {"a plain-http container endpoint elsewhere",
       {{"HOME", "$DIR/nohome"}, {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://metadata.example/creds"}}, "",
       "AWS_CONTAINER_CREDENTIALS_FULL_URI must be https"},
      {"instance metadata, token first", {{"HOME", "$DIR/nohome"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "$IMDS"}},
       "imds-v2-session", "", {}, 1},
      {"instance metadata near its expiry is fetched again",
       {{"HOME", "$DIR/nohome"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "$IMDS/"}}, "imds-v2-session", "", near, 2},
      {"instance metadata without the token API", {{"HOME", "$DIR/nohome"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "$IMDS"}},
       "imds-v1-session", "", v1, 1},
      {"the v1 form switched off",
       {{"HOME", "$DIR/nohome"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "$IMDS"}, {"AWS_EC2_METADATA_V1_DISABLED", "true"}},
       "", "metadata token: status 404", v1},
      {"instance metadata without a role", {{"HOME", "$DIR/nohome"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "$IMDS"}},
       "", "instance metadata names no role", no_role},
      {"instance metadata switched off",
       {{"HOME", "$DIR/nohome"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "$IMDS"}, {"AWS_EC2_METADATA_DISABLED", "true"}},
       "", "the instance metadata is disabled"},
      {"nothing answers", {{"HOME", "$DIR/nohome"}}, "",
       "no credentials in the environment, the shared files, a web identity, a container endpoint or the instance "
       "metadata: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialEnv env(home, nowhere.address());
    env.Set("AWS_CA_BUNDLE", sts.ca_file());
    for (const auto& [name, value] : c.env) {
      std::string v = value;
      for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
               {"$IMDS", imds.url()}, {"$STS", sts.url()}, {"$DIR", dir.path().string()}})
        if (auto at = v.find(from); at != std::string::npos) v.replace(at, from.size(), to);
      env.Set(name, v);
    }
    AwsCredentialSim::Settings sim = c.sim;
    sim.access_key = key;
    sim.secret = secret;
    imds.Set(sim);
    sts.Set(sim);
    const int issued_before = imds.issued() + sts.issued();
    const size_t peer_before = peer.requests().size();
    auto store = New("s3", {WithEndpoint(peer.url()), WithBucket("caps"), WithRegion(c.region),
                            WithCAFile(peer.ca_file()), WithAllowLoopback(true)});
    ASSERT_TRUE(store) << store.error().Message();
    auto first = (*store)->Read(kCtx, "a");
    if (!c.error.empty()) {
      ASSERT_FALSE(first);
      EXPECT_THAT(first.error().Message(), HasSubstr(c.error));
      EXPECT_EQ(peer.requests().size(), peer_before);  // nothing unsigned goes out
      continue;
    }
    EXPECT_EQ(ReadAllOf(std::move(first)), "ambient");
    EXPECT_EQ(ReadAllOf((*store)->Read(kCtx, "a")), "ambient");
    EXPECT_EQ(peer.requests().back().Header("x-amz-security-token"), c.session);
    EXPECT_EQ(imds.issued() + sts.issued() - issued_before, c.issued);
  }
  // The web identity's exchange named the pod's session and sent the token
  // from the file, unsigned.
  bool named = false;
  for (const auto& r : sts.requests())
    named = named || (r.body.find("RoleSessionName=capture-pod") != std::string::npos &&
                      r.body.find("WebIdentityToken=eyJ.service-account.jwt") != std::string::npos &&
                      r.Header("Authorization").empty());
  EXPECT_TRUE(named);
}

class GcsStore : public ::testing::Test {
 protected:
  static std::string AccountField(std::string_view key) {
    std::ifstream in(testing::SourceDir() / "src/zpcapkit/objectstore/testdata/service_account.json");
    std::ostringstream s;
    s << in.rdbuf();
    return vxjson::Parse(s.str())->object_if()->AsString(key);
  }
  std::unique_ptr<ObjectStore> Make(std::vector<Option> extra = {}) {
    std::vector<Option> opts{WithEndpoint(sim.url()), WithBucket("caps"), WithCredentialJson(sim.ServiceAccountJson()),
                             WithCAFile(sim.ca_file()), WithAllowLoopback(true)};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto s = New("gcs", opts);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  testing::TempDir dir;
  GcsSim sim{dir.path(), AccountField("private_key"), AccountField("client_email")};
};

TEST_F(GcsStore, ListsPagesReadsRangesWithOneCachedToken) {
  for (int i = 0; i < 1234; ++i) sim.Put(util::Sprintf("caps/2024-05-01/seg-%05d.zst", i), "x");
  sim.SetPageSize(500);
  auto store = Make();
  EXPECT_EQ(store->String(), "gcs://caps/");
  auto all = store->ReadDir(kCtx, "2024-05-01/");
  EXPECT_FALSE(all.error);
  EXPECT_EQ(all.names.size(), 1234u);
  auto empty = store->ReadDir(kCtx, "2099-");
  EXPECT_FALSE(empty.error);
  EXPECT_THAT(empty.names, IsEmpty());

  const std::string data = Pattern(10000, 5);
  sim.Put("caps/2024-05-01/day index.db", data);
  EXPECT_EQ(ReadAllOf(store->ReadRange(kCtx, "2024-05-01/day index.db", 100, 10)), data.substr(100, 10));
  EXPECT_EQ(sim.requests().back().Header("Range"), "bytes=100-109");
  EXPECT_EQ(ReadAllOf(store->Read(kCtx, "2024-05-01/day index.db")), data);
  auto dest = FileDestination::Create((dir.path() / "part").string());
  ASSERT_TRUE(dest);
  auto n = store->ReadRangeInto(kCtx, "2024-05-01/day index.db", 5000, 5000, **dest);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(FileText(dir.path() / "part"), data.substr(5000));
  EXPECT_EQ(sim.tokens_issued(), 1);

  // A positional-only destination is refused before any request.
  const size_t before = sim.requests().size();
  PositionalOnly positional;
  auto refused = store->ReadRangeInto(kCtx, "2024-05-01/day index.db", 0, 10, positional);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "ReadRangeInto called with a WriterAt that is not also a Writer");
  EXPECT_EQ(sim.requests().size(), before);

  // A refused token is fetched again once; a passing 503 is tried again.
  sim.RevokeTokens();
  EXPECT_EQ(ReadAllOf(store->ReadRange(kCtx, "2024-05-01/day index.db", 0, 3)), data.substr(0, 3));
  EXPECT_EQ(sim.tokens_issued(), 2);
  sim.Fail([](const testing::HttpRequest& r) { return r.target.find("alt=media") != std::string::npos; }, 503, 1);
  EXPECT_EQ(ReadAllOf(store->ReadRange(kCtx, "2024-05-01/day index.db", 0, 3)), data.substr(0, 3));
  sim.Fail([](const testing::HttpRequest& r) { return r.target.find("pageToken=") != std::string::npos; }, 500);
  auto partial = store->ReadDir(kCtx, "2024-05-01/");
  ASSERT_TRUE(partial.error);
  EXPECT_EQ(partial.names.size(), 500u);
  sim.IgnoreRange(true);
  EXPECT_THAT(store->ReadRange(kCtx, "2024-05-01/day index.db", 0, 3).error().Message(),
              HasSubstr("range not honoured for 2024-05-01/day index.db"));
}

TEST_F(GcsStore, OneTokenForCallersThatStartTogether) {
  sim.Put("caps/a", "shared");
  auto store = Make();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      if (ReadAllOf(store->ReadRange(kCtx, "a", 0, 6)) != "shared") ++wrong;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(sim.tokens_issued(), 1);
}

TEST_F(GcsStore, UploadsSimpleAndResumable) {
  auto store = Make();
  fileapi::StringReader small("small");
  ASSERT_TRUE(store->UploadReader(kCtx, small, "up/small"));
  EXPECT_EQ(sim.Object("caps/up/small"), "small");
  const std::string big = Pattern(20 * 1024 * 1024 + 3, 6);
  auto path = dir.Write("big.bin", big);
  auto up = store->UploadFile(kCtx, path.string(), "up/big");
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_TRUE(sim.Object("caps/up/big") == big);
  int chunks = 0;
  for (const auto& r : sim.requests())
    if (r.method == "PUT") ++chunks;
  EXPECT_EQ(chunks, 3);
}

TEST_F(GcsStore, SignedUrlsReadByCurl) {
  TAVRIN_REQUIRE_PROGRAM("curl");
  const std::string data = Pattern(4096, 7);
  sim.Put("caps/2024-05-01/day.index.db", data);
  auto store = Make();
  auto url = store->SignedUrl(kCtx, "2024-05-01/day.index.db", std::chrono::seconds(600));
  ASSERT_TRUE(url) << url.error().Message();
  auto [status, body] = Curl(sim.ca_file(), *url, "0-9", dir.path() / "out");
  EXPECT_EQ(status, 206);
  EXPECT_EQ(body, data.substr(0, 10));
  std::string altered = *url;
  altered.replace(altered.find("day.index.db"), 12, "day.index.dc");
  EXPECT_EQ(Curl(sim.ca_file(), altered, "", dir.path() / "out").first, 403);
  sign::GoogleV4Url old;
  old.scheme_host = sim.url();
  old.bucket = "caps";
  old.object = "2024-05-01/day.index.db";
  old.client_email = AccountField("client_email");
  old.private_key = AccountField("private_key");
  old.now = std::chrono::system_clock::now() - std::chrono::hours(2);
  old.expires = std::chrono::seconds(600);
  auto stale = sign::GoogleV4SignedUrl(old);
  ASSERT_TRUE(stale);
  EXPECT_EQ(Curl(sim.ca_file(), *stale, "", dir.path() / "out").first, 403);
}

// Without a document the application-default order applies: the file the
// environment names, the Cloud SDK's well-known file, then the metadata
// server; only a service account signs URLs.
TEST_F(GcsStore, DefaultCredentials) {
  sim.Put("caps/a", "ambient");
  testsupport::GceMetadataSim metadata([this] { return sim.MintToken(); });
  testing::ReservedPort nowhere;
  const std::filesystem::path home = dir.path() / "home";
  std::filesystem::create_directories(home / ".config/gcloud");
  dir.Write("account.json", sim.ServiceAccountJson());
  dir.Write("home/.config/gcloud/application_default_credentials.json", sim.AuthorizedUserJson());
  std::filesystem::create_directories(dir.path() / "sdk");
  dir.Write("sdk/application_default_credentials.json", sim.ServiceAccountJson());
  auto user = vxjson::Parse(sim.AuthorizedUserJson())->object_if()->Copy();
  user.Set("token_uri", "https://oauth2.example/token");
  dir.Write("elsewhere.json", vxjson::MustEncode(vxjson::JSONValue(user)));
  dir.Write("federated.json", "{\"type\":\"external_account\",\"audience\":\"//iam.googleapis.com/x\"}");

  struct Case {
    std::string name;
    std::vector<std::pair<const char*, std::string>> env;  // "$DIR" and "$METADATA" replaced
    std::string build_error;  // part of New's error
    std::string read_error;   // part of the read's error
    bool signs = false;       // a signed URL can be made
    int metadata_tokens = 0, refresh_grants = 0;
    bool impostor = false;
  };
  const std::vector<Case> cases = {
      {"the file the environment names", {{"GOOGLE_APPLICATION_CREDENTIALS", "$DIR/account.json"}}, "", "", true},
      {"the well-known file of a signed-in user", {}, "", "", false, 0, 1},
      {"the Cloud SDK's configuration folder", {{"CLOUDSDK_CONFIG", "$DIR/sdk"}}, "", "", true},
      {"a named file that is not there", {{"GOOGLE_APPLICATION_CREDENTIALS", "$DIR/missing.json"}},
       "unable to initialize GCS: open "},
      {"a refresh token for another host", {{"GOOGLE_APPLICATION_CREDENTIALS", "$DIR/elsewhere.json"}},
       "token_uri \"https://oauth2.example/token\" is neither on oauth2.googleapis.com nor on the endpoint's origin"},
      {"workload identity federation", {{"GOOGLE_APPLICATION_CREDENTIALS", "$DIR/federated.json"}},
       "credentials of type \"external_account\" are not supported"},
      {"the metadata server", {{"HOME", "$DIR/nohome"}, {"GCE_METADATA_HOST", "$METADATA"}}, "", "", false, 1},
      {"something else at the metadata address", {{"HOME", "$DIR/nohome"}, {"GCE_METADATA_HOST", "$METADATA"}}, "",
       "the reply does not come from a metadata server", false, 1, 0, true},
      {"no metadata server", {{"HOME", "$DIR/nohome"}}, "", "metadata server token: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialEnv env(home, nowhere.address());
    for (const auto& [name, value] : c.env) {
      std::string v = value;
      for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
               {"$DIR", dir.path().string()}, {"$METADATA", metadata.host()}})
        if (auto at = v.find(from); at != std::string::npos) v.replace(at, from.size(), to);
      env.Set(name, v);
    }
    metadata.AnswerAsImpostor(c.impostor);
    const int tokens_before = metadata.tokens_issued(), grants_before = sim.refresh_grants();
    auto store = New("gcs", {WithEndpoint(sim.url()), WithBucket("caps"), WithCAFile(sim.ca_file()),
                             WithAllowLoopback(true)});
    if (!c.build_error.empty()) {
      ASSERT_FALSE(store);
      EXPECT_THAT(store.error().Message(), HasSubstr(c.build_error));
      continue;
    }
    ASSERT_TRUE(store) << store.error().Message();
    auto first = (*store)->Read(kCtx, "a");
    if (!c.read_error.empty()) {
      ASSERT_FALSE(first);
      EXPECT_THAT(first.error().Message(), HasSubstr(c.read_error));
    } else {
      EXPECT_EQ(ReadAllOf(std::move(first)), "ambient");
      EXPECT_EQ(ReadAllOf((*store)->Read(kCtx, "a")), "ambient");  // with the kept token
    }
    EXPECT_EQ(metadata.tokens_issued() - tokens_before, c.metadata_tokens);
    EXPECT_EQ(sim.refresh_grants() - grants_before, c.refresh_grants);
    auto url = (*store)->SignedUrl(kCtx, "a", std::chrono::seconds(600));
    EXPECT_EQ(bool(url), c.signs);
    if (!url) {
      EXPECT_EQ(url.error().Message(),
                "signing a URL needs a service account's private key, which these credentials lack");
    }
  }
  // The metadata server was asked as the platform's clients ask it.
  for (const auto& r : metadata.requests()) EXPECT_EQ(r.Header("Metadata-Flavor"), "Google");
  // A request's own settings never borrow the server's identity.
  CredentialEnv env(home, nowhere.address());
  env.Set("GOOGLE_APPLICATION_CREDENTIALS", (dir.path() / "account.json").string());
  auto borrowed = New("gcs", {WithEndpoint(sim.url()), WithBucket("caps"), WithAllowLoopback(true),
                              WithoutAmbientCredentials()});
  ASSERT_FALSE(borrowed);
  EXPECT_EQ(borrowed.error().Message(), "unable to initialize GCS: no service-account credentials");
}

class AzureStore : public ::testing::Test {
 protected:
  std::unique_ptr<ObjectStore> Make(std::vector<Option> extra = {}) {
    std::vector<Option> opts{WithEndpoint(peer.url()), WithBucket("caps"), WithAccountName(AzurePeer::kAccount),
                             WithKey(peer.account_key()), WithCAFile(peer.ca_file()), WithAllowLoopback(true)};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto s = New("azure", opts);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  testing::TempDir dir;
  AzurePeer peer{dir.path()};
};

TEST_F(AzureStore, ListsWithMarkersAndReadsRanges) {
  for (int i = 0; i < 1234; ++i) peer.Put(util::Sprintf("caps/2024-05-01/seg-%05d.zst", i), "x");
  peer.SetPageSize(500);
  auto store = Make();
  auto all = store->ReadDir(kCtx, "2024-05-01/");
  EXPECT_FALSE(all.error) << all.error->Message();
  EXPECT_EQ(all.names.size(), 1234u);
  EXPECT_EQ(all.names.back(), "2024-05-01/seg-01233.zst");
  auto empty = store->ReadDir(kCtx, "2099-");
  EXPECT_FALSE(empty.error);
  EXPECT_THAT(empty.names, IsEmpty());

  const std::string data = Pattern(10000, 8);
  peer.Put("caps/2024-05-01/day index.db", data);
  EXPECT_EQ(ReadAllOf(store->ReadRange(kCtx, "2024-05-01/day index.db", 100, 10)), data.substr(100, 10));
  EXPECT_EQ(peer.requests().back().Header("x-ms-range"), "bytes=100-109");
  EXPECT_EQ(ReadAllOf(store->Read(kCtx, "2024-05-01/day index.db")), data);
  PositionalOnly positional;
  const size_t before = peer.requests().size();
  EXPECT_EQ(store->ReadRangeInto(kCtx, "2024-05-01/day index.db", 0, 10, positional).error().Message(),
            "ReadRangeInto called with a WriterAt that is not also a Writer");
  EXPECT_EQ(peer.requests().size(), before);
  auto missing = store->ReadRange(kCtx, "nope", 0, 1);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("Failed to get download response, "));

  auto wrong = Make({WithKey("d3Jvbmcta2V5")});
  auto refused = wrong->Read(kCtx, "2024-05-01/day index.db");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("AuthenticationFailed"));
}

TEST_F(AzureStore, UploadsWholeAndInBlocks) {
  auto store = Make();
  fileapi::StringReader small("small");
  ASSERT_TRUE(store->UploadReader(kCtx, small, "up/small"));
  EXPECT_EQ(peer.Object("caps/up/small"), "small");
  const std::string big = Pattern(20 * 1024 * 1024 + 9, 9);
  auto path = dir.Write("big.bin", big);
  auto up = store->UploadFile(kCtx, path.string(), "up/big");
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_TRUE(peer.Object("caps/up/big") == big);
  auto missing = store->UploadFile(kCtx, (dir.path() / "nope").string(), "x");
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("Azure store, Failed to open source: "));
}

TEST_F(AzureStore, SasUrlsReadByCurl) {
  TAVRIN_REQUIRE_PROGRAM("curl");
  const std::string data = Pattern(4096, 10);
  peer.Put("caps/2024-05-01/day.index.db", data);
  auto store = Make();
  auto url = store->SignedUrl(kCtx, "2024-05-01/day.index.db", std::chrono::seconds(600));
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_THAT(*url, HasSubstr("spr=https&"));
  EXPECT_THAT(*url, HasSubstr("sp=r&"));
  auto [status, body] = Curl(peer.ca_file(), *url, "10-19", dir.path() / "out");
  EXPECT_EQ(status, 206);
  EXPECT_EQ(body, data.substr(10, 10));
  std::string altered = *url;
  altered.replace(altered.find("sp=r"), 4, "sp=rw");
  EXPECT_EQ(Curl(peer.ca_file(), altered, "", dir.path() / "out").first, 403);
  auto expired = store->SignedUrl(kCtx, "2024-05-01/day.index.db", std::chrono::seconds(-3600));
  ASSERT_TRUE(expired);
  EXPECT_EQ(Curl(peer.ca_file(), *expired, "", dir.path() / "out").first, 403);
}

// Nothing secret reaches an error text or a log line: keys, signatures,
// tokens and signed queries stay out of both.
TEST(Secrets, NeverInErrorsOrLogs) {
  testing::TempDir dir;
  S3Peer s3(dir.path());
  AzurePeer azure(dir.path());
  std::string pem, email;
  {
    std::ifstream in(testing::SourceDir() / "src/zpcapkit/objectstore/testdata/service_account.json");
    std::ostringstream s;
    s << in.rdbuf();
    auto doc = vxjson::Parse(s.str());
    pem = doc->object_if()->AsString("private_key");
    email = doc->object_if()->AsString("client_email");
  }
  GcsSim gcs(dir.path(), pem, email);
  testing::LogCapture logs;
  std::vector<std::string> errors;
  auto note = [&](const util::Error& e) { errors.push_back(e.Message()); };
  const std::string session = "SESSIONTOKEN123";
  for (const std::string& secret : {std::string(S3Peer::kSecret), std::string("wrong-secret-xyz")}) {
    auto s = New("s3", {WithEndpoint(s3.url()), WithBucket("caps"), WithRegion("r"), WithKey(S3Peer::kAccessKey),
                        WithSecret(secret), WithSession(session), WithCAFile(s3.ca_file()), WithAllowLoopback(true)});
    ASSERT_TRUE(s);
    if (auto r = (*s)->Read(kCtx, "missing"); !r) note(r.error());
    if (auto r = (*s)->ReadRange(kCtx, "missing", 0, 10); !r) note(r.error());
    auto l = (*s)->ReadDir(kCtx, "");
    if (l.error) note(*l.error);
    fileapi::StringReader src("x");
    s3.Fail([](const testing::HttpRequest&) { return true; }, 500, 1);
    if (auto u = (*s)->UploadReader(kCtx, src, "u"); !u) note(u.error());
  }
  for (const std::string& key : {azure.account_key(), std::string("d3Jvbmcta2V5")}) {
    auto a = New("azure", {WithEndpoint(azure.url()), WithBucket("caps"), WithAccountName(AzurePeer::kAccount),
                           WithKey(key), WithCAFile(azure.ca_file()), WithAllowLoopback(true)});
    ASSERT_TRUE(a);
    if (auto r = (*a)->ReadRange(kCtx, "missing", 0, 10); !r) note(r.error());
    auto l = (*a)->ReadDir(kCtx, "");
    if (l.error) note(*l.error);
  }
  auto g = New("gcs", {WithEndpoint(gcs.url()), WithBucket("caps"), WithCredentialJson(gcs.ServiceAccountJson()),
                       WithCAFile(gcs.ca_file()), WithAllowLoopback(true)});
  ASSERT_TRUE(g);
  if (auto r = (*g)->ReadRange(kCtx, "missing", 0, 10); !r) note(r.error());
  gcs.RevokeTokens();
  gcs.Fail([](const testing::HttpRequest& r) { return r.target == "/token"; }, 500);
  if (auto r = (*g)->Read(kCtx, "missing"); !r) note(r.error());
  EXPECT_GE(errors.size(), 8u);

  std::vector<std::string> texts = errors;
  for (auto& l : logs.Lines()) texts.push_back(l);
  const std::string key_body = pem.substr(40, 40);
  for (const auto& t : texts) {
    for (const std::string& forbidden : {std::string(S3Peer::kSecret), std::string("wrong-secret-xyz"), session,
                                         azure.account_key(), key_body, std::string("ya29."), std::string("Signature="),
                                         std::string("X-Amz-Signature"), std::string("X-Goog-Signature"),
                                         std::string("sig="), std::string("Bearer ")})
      EXPECT_THAT(t, Not(HasSubstr(forbidden))) << t;
  }
}

}  // namespace
}  // namespace tavrin::zpcapkit::objectstore
