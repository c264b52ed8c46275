#include "connectors/ui/models/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connectors/shared-libs/encryption/encryption.h"
#include "lib/util/random.h"
#include "lib/vxjson/codec.h"

namespace tavrin::connectors::ui::models {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Key() {
  std::vector<uint8_t> k(32, 3);
  return util::Base64Encode(k);
}

TEST(Headers, EveryAnswerShapeBecomesTheClientsForm) {
  struct Case {
    std::string json;
    std::vector<ConnectorHttpHeaderInput> want;
  };
  const Case cases[] = {
      {"null", {}},
      {"{}", {}},
      {"[]", {}},
      {R"([{"key":"X-A","values":["1","2"],"encrypt":true}])", {{"X-A", {"1", "2"}, true, {}}}},
      {R"([{"name":"X-B","value":"v"}])", {{"X-B", {"v"}, false, {}}}},
      {R"({"X-C":"c","X-D":["d1","d2"]})", {{"X-C", {"c"}, false, {}}, {"X-D", {"d1", "d2"}, false, {}}}},
  };
  for (const auto& c : cases) {
    auto v = vxjson::Parse(c.json).value();
    auto got = HeadersFromJSON(v);
    ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.json;
  }
  for (std::string bad : {"3", R"(["x"])", R"([{"key":"X","values":[1]}])", R"({"X":{"a":1}})"}) {
    EXPECT_FALSE(HeadersFromJSON(vxjson::Parse(bad).value()).has_value()) << bad;
  }
  EXPECT_EQ(vxjson::MustEncode(HeadersToJSON({{"X-A", {"1"}, false, {}}})),
            R"([{"encrypt":false,"key":"X-A","values":["1"]}])"
            "\n");
}

TEST(ClientConfig, JSONFormAndSealedHeaders) {
  ClientConfigInput c;
  ASSERT_TRUE(
      vxjson::Decode(R"({"sslSkipVerify":true,"headers":[{"name":"X-Api-Key","value":"k3y"}],"maxRetries":4})", c));
  EXPECT_TRUE(c.SslSkipVerify);
  EXPECT_EQ(c.MaxRetries, 4);
  ASSERT_EQ(c.Headers.size(), 1u);

  ASSERT_TRUE(c.Encrypt(Key()));
  std::string stored = vxjson::MustEncode(c);
  EXPECT_THAT(stored, Not(HasSubstr("k3y")));
  EXPECT_THAT(stored, HasSubstr("\"valuesEncrypted\":[\""));
  // Sealing twice keeps the first sealed form.
  ClientConfigInput again = c;
  ASSERT_TRUE(again.Encrypt(Key()));
  EXPECT_EQ(again, c);

  ClientConfigInput back;
  ASSERT_TRUE(vxjson::Decode(stored, back));
  EXPECT_TRUE(back.Headers[0].Values.empty());
  ASSERT_TRUE(back.Decrypt(Key()));
  EXPECT_EQ(back.Headers[0].Values, std::vector<std::string>{"k3y"});
  std::vector<uint8_t> other(32, 4);
  EXPECT_FALSE(ClientConfigInput(c).Decrypt(util::Base64Encode(other)).has_value());

  ClientConfigInput empty;
  EXPECT_EQ(vxjson::MustEncode(empty), R"({"sslSkipVerify":false,"maxRetries":0})"
                                       "\n");
}

TEST(TransportConfig, ProxyCredentialsAreSealed) {
  TransportConfigInput t;
  ASSERT_TRUE(vxjson::Decode(R"({"dialTimeout":5,"TLSHANDSHAKETIMEOUT":10,"proxy":"http://bob:pw@proxy:3128"})", t));
  EXPECT_EQ(t.DialTimeout, 5);
  EXPECT_EQ(t.TlsHandshakeTimeout, 10);
  ASSERT_TRUE(t.Encrypt(Key()));
  EXPECT_EQ(t.Proxy, "http://bob:xxxxx@proxy:3128");
  EXPECT_THAT(vxjson::MustEncode(t), Not(HasSubstr("pw@")));
  ASSERT_TRUE(t.Decrypt(Key()));
  EXPECT_EQ(t.Proxy, "http://bob:pw@proxy:3128");

  TransportConfigInput plain;
  plain.Proxy = "socks5://proxy:1080";
  ASSERT_TRUE(plain.Encrypt(Key()));
  EXPECT_EQ(plain.ProxyEncrypted, "");
  EXPECT_EQ(vxjson::MustEncode(plain),
            R"({"dialTimeout":0,"tlsHandShakeTimeout":0,"idleConnectionTimeout":0,"expectContinueTimeout":0,)"
            R"("proxy":"socks5://proxy:1080"})"
            "\n");
}

TEST(RedactURL, MasksSecretsOnly) {
  EXPECT_EQ(RedactURL("https://u:p@h:1/x?q=1"), "https://u:xxxxx@h:1/x?q=1");
  EXPECT_EQ(RedactURL("http://token@h"), "http://xxxxx@h");
  EXPECT_EQ(RedactURL("http://h:8080"), "http://h:8080");
  EXPECT_EQ(RedactURL("http://u:p@bad host"), "<unparsable URL>");
}

}  // namespace
}  // namespace tavrin::connectors::ui::models
