/*
 * Checks the context made for the server's own work, above all its random request id, and then the
 * plain-value context's copy and its JSON form in both directions.
 */
#include "lib/apidclient/usercontext.h"

#include <cctype>
#include <set>

#include <gtest/gtest.h>

namespace tavrin::apidclient {
namespace {

TEST(UserContext, SystemWorkHasOnlyUserAndFreshRequestID) {
  auto ctx = NewUserContext(std::string(SystemUser));
  EXPECT_EQ(ctx->Username(), "SYSTEM");
  EXPECT_EQ(ctx->Authenticator(), "");
  EXPECT_EQ(ctx->RemoteAddress(), "");
  EXPECT_EQ(ctx->AddressForwardingChain(), "");

  std::set<std::string> ids;
  // Any one character stays out of 6400 even draws with a chance of about (61/62)^6400, near
  // e^-104, so the check for all 62 does not fail by bad luck.
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewUserContext("SYSTEM")->RequestID();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) {
      // The cast matters because isalnum is undefined for a negative char.
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
      seen.insert(c);
    }
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
  // Every upper-case letter, lower-case letter and digit comes up in 6400 draws.
  EXPECT_EQ(seen.size(), 62u);
}

TEST(SimpleRemoteUserContext, CopiesAContextAndTravelsAsJSON) {
  // The quotes in the user name make the JSON below show escaping.
  SimpleRemoteUserContext web("10.0.0.1", "ldap", "192.0.2.7:51000", "req-1", "alice \"the admin\"");
  auto copy = SimpleRemoteUserContext::From(web);
  EXPECT_EQ(copy, web);
  EXPECT_EQ(copy.RemoteAddress(), "192.0.2.7:51000");

  std::string json = web.ToJSON();
  EXPECT_EQ(json,
            R"({"AddressForwardingChainField":"10.0.0.1","AuthenticatorField":"ldap",)"
            R"("RemoteAddressField":"192.0.2.7:51000","RequestIDField":"req-1","UsernameField":"alice \"the admin\""})"
            "\n");
  EXPECT_EQ(SimpleRemoteUserContext::FromJSON(json).value(), web);

  auto partial = SimpleRemoteUserContext::FromJSON(R"({"UsernameField":"SYSTEM","RequestIDField":null,"Other":1})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Username(), "SYSTEM");
  EXPECT_EQ(partial->RequestID(), "");

  // In turn a number where text belongs, an array in place of the object, and an object cut short.
  for (const char* bad : {R"({"UsernameField":5})", "[]", "{"})
    EXPECT_FALSE(SimpleRemoteUserContext::FromJSON(bad)) << bad;
}

}  // namespace
}  // namespace tavrin::apidclient
