#include "zpcapkit/objectstore/sign.h"

#include <fstream>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/codec.h"
#include "testing/testing.h"

namespace tavrin::zpcapkit::objectstore::sign {
namespace {

using ::testing::HasSubstr;

SysTime At(std::string_view rfc3339) { return *util::ParseRFC3339(rfc3339); }

std::string ReadTestdata(std::string_view name) {
  std::ifstream in(testing::SourceDir() / "src/zpcapkit/objectstore/testdata" / name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The examples of the S3 SigV4 documentation: the GET of "test.txt" with
// "Range: bytes=0-9", and the presigned GET of the same object for a day.
TEST(SigV4, DocumentationExamples) {
  const AwsCredentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
  const SysTime when = At("2013-05-24T00:00:00Z");
  V4Request get;
  get.method = "GET";
  get.path = "/test.txt";
  get.headers.Set("Host", "examplebucket.s3.amazonaws.com");
  get.headers.Set("Range", "bytes=0-9");
  get.headers.Set("x-amz-content-sha256", kEmptyPayloadHash);
  get.headers.Set("x-amz-date", AmzDate(when));
  get.payload_hash = kEmptyPayloadHash;
  EXPECT_EQ(SigV4Authorization(get, creds, "us-east-1", "s3", when),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");

  V4Request presign;
  presign.method = "GET";
  presign.path = "/test.txt";
  presign.headers.Set("host", "examplebucket.s3.amazonaws.com");
  EXPECT_EQ(SigV4PresignQuery(presign, creds, "us-east-1", "s3", when, std::chrono::seconds(86400)),
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
            "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, EncodingOfPathsAndQueries) {
  // Unreserved characters stay; everything else, "+", "/" and "=" of
  // continuation tokens among them, is escaped in query values.
  EXPECT_EQ(UriEncode("a-b_c.d~e", false), "a-b_c.d~e");
  EXPECT_EQ(UriEncode("t+/x=", false), "t%2B%2Fx%3D");
  EXPECT_EQ(UriEncode("2024-05-01/day index.db", true), "2024-05-01/day%20index.db");
  EXPECT_EQ(UriEncode("\xc3\xa9", false), "%C3%A9");
  EXPECT_EQ(CanonicalQuery({{"prefix", ""}, {"list-type", "2"}, {"continuation-token", "t+/="}}),
            "continuation-token=t%2B%2F%3D&list-type=2&prefix=");
  // A session token is signed in the query of a presigned URL.
  V4Request r;
  r.method = "GET";
  r.path = "/b/k";
  r.headers.Set("host", "h");
  const std::string q = SigV4PresignQuery(r, {"AK", "SK", "tok/en+"}, "eu-west-1", "s3", At("2024-01-01T00:00:00Z"),
                                          std::chrono::seconds(60));
  EXPECT_THAT(q, HasSubstr("&X-Amz-Security-Token=tok%2Fen%2B&"));
  EXPECT_THAT(q, HasSubstr("X-Amz-Credential=AK%2F20240101%2Feu-west-1%2Fs3%2Faws4_request"));
}

// 200 random requests, header-signed or presigned, signed alike by botocore
// (Debian's python3-botocore, under Debian's own interpreter) from the same parts.
TEST(SigV4, RandomRequestsMatchBotocore) {
  if (testing::RunShell("/usr/bin/python3 -c 'import botocore' 2>/dev/null").exit_code != 0) {
    if (testing::PeersRequired()) FAIL() << "python3-botocore is required";
    GTEST_SKIP() << "python3-botocore not installed";
  }
  std::mt19937 rng(20240501);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  auto text = [&](std::string_view alphabet, size_t max) {
    std::string out;
    for (size_t n = 1 + rng() % max; n > 0; --n) out.push_back(alphabet[rng() % alphabet.size()]);
    return out;
  };
  const std::string key_chars = "abcXYZ019-_.~ +/=&%!*'()$,;:@";
  std::vector<std::string> want;
  std::string lines;
  for (int i = 0; i < 200; ++i) {
    const bool presign = i % 2 == 1;
    const std::string key = text(key_chars, 24) + (i % 7 == 0 ? "/\xc3\xa9t\xc3\xa9" : "");
    const AwsCredentials creds{"AKID" + text("ABCDEFGHIJ0123456789", 16), text(key_chars, 40),
                               rng() % 3 == 0 ? text(key_chars, 30) : ""};
    const std::string region = pick({"us-east-1", "eu-west-1", "ap-southeast-2"});
    const SysTime when{std::chrono::seconds(1368000000 + rng() % 500000000)};
    const std::string host = "capture-bucket.s3." + region + ".amazonaws.com";
    V4Request req;
    req.method = presign ? "GET" : pick({"GET", "PUT", "POST", "DELETE", "HEAD"});
    req.path = "/capture-bucket/" + UriEncode(key, true);
    vxjson::JSONObject headers;
    headers.Set("x-placeholder", "");  // present, so it encodes as an object
    headers.Remove("x-placeholder");
    std::string body;
    int64_t expires = 0;
    if (presign) {
      req.headers.Set("host", host);
      expires = 1 + rng() % 604800;
      const std::string q = SigV4PresignQuery(req, creds, region, "s3", when, std::chrono::seconds(expires));
      want.push_back(q.substr(q.rfind("X-Amz-Signature=") + 16));
    } else {
      for (int n = static_cast<int>(rng() % 4); n > 0; --n)
        req.query.emplace_back(pick({"prefix", "continuation-token", "partNumber", "uploadId", "list-type"}),
                               rng() % 4 == 0 ? "" : text(key_chars, 20));
      if (rng() % 2) headers.Set("range", util::Sprintf("bytes=%d-%d", rng() % 1000, 1000 + rng() % 1000));
      if (rng() % 2) headers.Set("x-amz-meta-note", "  two   spaces inside  ");
      if (rng() % 3 == 0) headers.Set("content-type", "application/xml");
      if (req.method == "PUT" || req.method == "POST") body = text("abcdefghij <>&\"", 200);
      for (const auto& [k, v] : headers) req.headers.Set(k, *v.string_if());
      req.headers.Set("host", host);
      req.headers.Set("x-amz-date", AmzDate(when));
      req.payload_hash = SHA256Hex(body);
      req.headers.Set("x-amz-content-sha256", req.payload_hash);
      if (!creds.session.empty()) req.headers.Set("x-amz-security-token", creds.session);
      want.push_back(SigV4Signature(req, creds, region, "s3", when));
    }
    vxjson::JSONObject c;
    c.Set("method", req.method);
    c.Set("host", host);
    c.Set("path", req.path);
    c.Set("query", CanonicalQuery(req.query));
    c.Set("headers", headers);
    c.Set("body", body);
    c.Set("access_key", creds.access_key);
    c.Set("secret", creds.secret);
    c.Set("session", creds.session);
    c.Set("region", region);
    c.Set("timestamp", AmzDate(when));
    c.Set("presign_expires", expires);
    lines += vxjson::MustEncode(vxjson::JSONValue(c));
  }
  testing::TempDir dir;
  const auto input = dir.Write("requests.jsonl", lines);
  const auto script = testing::SourceDir() / "src/zpcapkit/objectstore/testdata/botocore_sigv4.py";
  auto out = testing::RunShell("/usr/bin/python3 '" + script.string() + "' < '" + input.string() + "'");
  ASSERT_EQ(out.exit_code, 0);
  std::vector<std::string> got;
  std::istringstream in(out.output);
  for (std::string line; std::getline(in, line);) got.push_back(line);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "request " << i;
}

// Google's published V4 signing conformance cases, signed with their dummy
// service account, give their expected URLs byte for byte.
TEST(GoogleV4, ConformanceCases) {
  auto account = vxjson::Parse(ReadTestdata("service_account.json"));
  ASSERT_TRUE(account && account->object_if());
  auto cases = vxjson::Parse(ReadTestdata("v4_signatures.json"));
  ASSERT_TRUE(cases && cases->object_if());
  const auto list = cases->object_if()->AsArray("signingV4Tests");
  ASSERT_GE(list.size(), 10u);
  for (const auto& c : list) {
    const auto& o = *c.object_if();
    SCOPED_TRACE(o.AsString("description"));
    GoogleV4Url u;
    u.scheme_host = "https://storage.googleapis.com";
    u.bucket = o.AsString("bucket");
    u.object = o.AsString("object");
    u.method = o.AsString("method");
    u.client_email = account->object_if()->AsString("client_email");
    u.private_key = account->object_if()->AsString("private_key");
    u.now = At(o.AsString("timestamp"));
    u.expires = std::chrono::seconds(std::stoi(o.AsString("expiration")));
    for (const auto& [k, v] : o.AsObject("headers")) u.extra_headers.Add(k, *v.string_if());
    for (const auto& [k, v] : o.AsObject("queryParameters")) u.extra_query.emplace_back(k, *v.string_if());
    auto url = GoogleV4SignedUrl(u);
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(*url, o.AsString("expectedUrl"));
  }
}

TEST(GoogleV4, RefusesKeysThatCannotSign) {
  GoogleV4Url u;
  u.scheme_host = "https://storage.googleapis.com";
  u.bucket = "b";
  u.object = "o";
  u.expires = std::chrono::seconds(10);
  for (const std::string& key : {std::string(""), std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")}) {
    u.private_key = key;
    auto url = GoogleV4SignedUrl(u);
    ASSERT_FALSE(url);
    EXPECT_THAT(url.error().Message(), HasSubstr("private key"));
  }
}

TEST(BlobSharedKey, StringToSignAndSas) {
  util::Headers h;
  h.Set("x-ms-version", "2021-08-06");
  h.Set("x-ms-date", "Fri, 26 Jun 2015 23:39:12 GMT");
  h.Set("Content-Length", "0");
  h.Set("x-ms-range", "bytes=0-9");
  // Standard headers in their fixed order (a zero length left empty), the
  // x-ms headers sorted, then the resource with its query sorted by name.
  EXPECT_EQ(SharedKeyStringToSign("GET", h, "acct", "/acct/c/day%20one.db", {{"comp", "list"}, {"Restype", "container"}}),
            "GET\n\n\n\n\n\n\n\n\n\n\n\n"
            "x-ms-date:Fri, 26 Jun 2015 23:39:12 GMT\nx-ms-range:bytes=0-9\nx-ms-version:2021-08-06\n"
            "/acct/acct/c/day%20one.db\ncomp:list\nrestype:container");
  BlobSas sas{"acct", "c", "2024-05-01/day.index.db", "r", "2030-01-01T00:00:00Z", "https", "2021-08-06"};
  EXPECT_EQ(BlobSasStringToSign(sas),
            "r\n\n2030-01-01T00:00:00Z\n/blob/acct/c/2024-05-01/day.index.db\n\n\nhttps\n2021-08-06\nb\n\n\n\n\n\n\n");
  auto q = BlobSasQuery(sas, "a2V5");
  ASSERT_TRUE(q);
  EXPECT_THAT(*q, ::testing::StartsWith("se=2030-01-01T00%3A00%3A00Z&sp=r&spr=https&sr=b&sv=2021-08-06&sig="));
  EXPECT_FALSE(BlobSasQuery(sas, "not base64!"));
}

}  // namespace
}  // namespace tavrin::zpcapkit::objectstore::sign
