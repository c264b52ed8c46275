#include "connectors/auth/sdui/sdui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connectors/ui/validation/validation.h"
#include "lib/vxjson/codec.h"

namespace tavrin::connectors::auth::sdui {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> OptionValues(const ui::models::UIDynamicFieldSet& choice) {
  std::vector<std::string> out;
  for (const auto& o : choice.Fields.at(0).Options) out.push_back(*o.Value.Value);
  return out;
}

TEST(BuildAuth, ChoiceSetThenKindSets) {
  auto one = BuildAuth({models::authtypes::Basic});
  ASSERT_EQ(one.size(), 2u);
  const auto& choice = one[0].Fields.at(0);
  EXPECT_TRUE(choice.Disabled && choice.Hidden && choice.Required);
  ASSERT_EQ(choice.Options.size(), 1u);
  EXPECT_EQ(choice.Options[0].Label, "Basic Authentication");
  EXPECT_EQ(*choice.DefaultValue.Value, "BASIC");
  EXPECT_EQ(one[1].Label, "Basic");

  for (const auto& order : std::vector<std::vector<models::AuthType>>{
           {models::authtypes::Token, models::authtypes::NoAuth, models::authtypes::Basic},
           {models::authtypes::Basic, models::authtypes::Token, models::authtypes::NoAuth}}) {
    auto sets = BuildAuth(order);
    EXPECT_THAT(OptionValues(sets[0]), ElementsAre("NO_AUTH", "BASIC", "TOKEN"));
    EXPECT_EQ(*sets[0].Fields[0].DefaultValue.Value, "NO_AUTH");
    EXPECT_FALSE(sets[0].Fields[0].Disabled);
  }
  auto mixed = BuildAuth({models::authtypes::Token, models::authtypes::NoAuth, models::authtypes::Basic});
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_EQ(mixed[1].Label, "Token");
  EXPECT_EQ(mixed[2].Label, "Basic");

  auto none = BuildAuth({models::authtypes::NoAuth});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0].Fields[0].Hidden);
  EXPECT_EQ(BuildAuth({}).size(), 1u);
  EXPECT_EQ(BuildAuth({models::AuthType("OTHER")})[0].Fields[0].Options[0].Label, "");
}

TEST(BuildAuth, ExactJSONOfAKindSet) {
  EXPECT_EQ(
      vxjson::MustEncode(KeyPair()),
      R"({"columns":1,"label":"Key Pair","description":"Key Pair authentication requires two keys combined )"
      R"(together into a custom header","fields":[{"type":"INPUT","description":"The header that utilizes the )"
      R"(key pair","label":"Header","encrypt":false,"fieldName":"customHeader","required":true,"disabled":false,)"
      R"("advanced":false,"hidden":true,"defaultValue":{"valueType":"STRING","value":"X-ApiKeys"},"validators":[],)"
      R"("options":[]},{"type":"INPUT","description":"Enter your Access Key","label":"Access Key","encrypt":false,)"
      R"("fieldName":"accessKey","required":true,"disabled":false,"advanced":false,"hidden":false,"defaultValue":)"
      R"({"valueType":"STRING"},"validators":[],"options":[]},{"type":"PASSWORD","description":"Enter your secret )"
      R"(key","label":"Secret Key","encrypt":true,"fieldName":"secretKey","required":true,"disabled":false,)"
      R"("advanced":false,"hidden":false,"defaultValue":{"valueType":"STRING"},"validators":[],"options":[]}],)"
      R"("conditions":[{"fieldName":"type","operator":"EQ","expectedValue":{"valueType":"STRING","value":"KEY_PAIR"}}]})"
      "\n");
  auto token = TokenFields();
  EXPECT_EQ(token[0].FieldName, "authTokenHeader");
  EXPECT_EQ(token[1].FieldName, "authToken");
}

ui::models::AppConnector Described(std::vector<models::AuthType> kinds) {
  ui::models::AppConnector c;
  c.Auth = BuildAuth(kinds);
  c.Client = {ClientSettings()};
  c.Transport = {Transport()};
  return c;
}

TEST(SharedForms, DefaultsReadBackIntoTheClientRecords) {
  auto c = Described({models::authtypes::OAuth2, models::authtypes::NoAuth});
  ui::models::JSON answers = ui::models::JSON::New();
  ASSERT_TRUE(ui::validation::ValidateConnectorInput(answers, c));

  ui::models::TransportConfigInput t;
  ui::models::ClientConfigInput cc;
  ASSERT_TRUE(vxjson::FromJSON(vxjson::JSONValue(answers), t));
  auto client = ui::models::ExtractData<ui::models::ClientConfigInput>(answers);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  EXPECT_EQ(t.DialTimeout, 5);
  EXPECT_EQ(t.TlsHandshakeTimeout, 10);
  EXPECT_EQ(t.IdleConnectionTimeout, 90);
  EXPECT_EQ(t.ExpectContinueTimeout, 1);
  EXPECT_EQ(t.Proxy, "");
  EXPECT_EQ(t.CAFile, "");
  EXPECT_FALSE(client->SslSkipVerify);
  EXPECT_TRUE(client->Headers.empty());
  EXPECT_EQ(client->MaxRetries, 3);

  // With OAuth2 chosen, its list defaults are stored as lists and read back.
  answers = ui::models::JSON{{"type", "OAUTH2"}, {"clientID", "i"}, {"clientSecret", "s"}, {"tokenURL", "/t"}};
  ASSERT_TRUE(ui::validation::ValidateConnectorInput(answers, c));
  EXPECT_TRUE(answers.Get("scopes").IsArray());
  auto profiles = ui::models::ExtractData<models::AuthProfiles>(answers);
  ASSERT_TRUE(profiles.has_value()) << profiles.error().Message();
  EXPECT_TRUE(profiles->AuthOAuth2Scopes.empty());
}

TEST(SharedForms, ValidatorsOfTheSharedFields) {
  auto c = Described({models::authtypes::Basic});
  ui::models::JSON answers{{"maxRetries", 11}, {"proxy", "ftp://proxy:21"}, {"username", "u"}, {"password", "p"}};
  auto st = ui::validation::ValidateConnectorInput(answers, c);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "Max retries must be between 0 and 10: value 11 is out of range [0, 10]; "
            "ftp is not an accepted protocol [http https socks5] - Enter a valid proxy URL "
            "(https://proxy.example.com:8443)");

  answers = ui::models::JSON{{"type", "BASIC"}};
  EXPECT_EQ(ui::validation::ValidateConnectorInput(answers, c).error().Message(),
            "username is required; password is required");
}

TEST(SharedForms, SecretsAreMarkedForEncryption) {
  std::vector<std::string> marked;
  for (const auto& set : BuildAuth(
           {models::authtypes::Basic, models::authtypes::OAuth2, models::authtypes::Token, models::authtypes::KeyPair}))
    for (const auto& f : set.Fields)
      if (f.Encrypt) marked.push_back(f.FieldName);
  for (const auto& set : {Transport(), ClientSettings()})
    for (const auto& f : set.Fields)
      if (f.Encrypt) marked.push_back(f.FieldName);
  EXPECT_THAT(marked, ElementsAre("password", "clientSecret", "authToken", "secretKey", "proxy", "headers"));
}

}  // namespace
}  // namespace tavrin::connectors::auth::sdui
