/*
 * Tests the provider kinds and identifiers, the JSON form of a provider record, and the registry.
 * Two tests share the process-wide registry, whose contents outlive each test, so their checks
 * must hold whatever the second one has already added or replaced. The concurrency test builds a
 * Registry of its own, which lets it count entries exactly without touching the shared one.
 */
#include "security/providers/providertypes/providertypes.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavrin::security::providers::providertypes {
namespace {

// Reduces records to their identifiers while keeping the list's order, so one comparison checks
// both membership and position.
std::vector<std::string> Ids(const std::vector<ProviderRef>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->ID.String());
  return out;
}

// Runs first in this program (alphabetical order is not relied on: the
// process registry is only added to by the test below, with "plugin" and a
// replacement "local", so the order checked here holds either way).
TEST(ProcessRegistry, StartsWithTheDefaultsInTheirOrderAndComparesExactly) {
  auto ids = Ids(All());
  // This has to be an ASSERT: the next check forms begin() + 5, which is invalid on a shorter
  // list.
  ASSERT_GE(ids.size(), 5u);
  // Only the first five are compared, because "plugin" is appended as a sixth entry once the other
  // test has run.
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 5),
            (std::vector<std::string>{"tacacs-plus", "SAML", "radius", "local", "ldap"}));
  EXPECT_EQ(Get("LDAP"), nullptr);
  EXPECT_FALSE(AuthProviderID("LDAP").IsValid());
  EXPECT_TRUE(AuthProviderID("ldap").IsValid());
  EXPECT_EQ(AuthProviderID("SAML").Type(), AuthTypeSAML);
  EXPECT_EQ(Get("ldap")->Description, "Users that are provisioned on an LDAP system");
  EXPECT_EQ(Get("local")->Description, "");
  EXPECT_FALSE(Get("radius")->Enable);
}

TEST(ProcessRegistry, PluginIsUnknownUntilAddedAndReplacingKeepsThePlace) {
  EXPECT_EQ(AuthProviderID("plugin").Type(), AuthImplementationType(""));
  EXPECT_EQ(AuthTypePlugin.DefaultDescription(), "Users that are provisioned in an external system of another kind");

  auto plugin = std::make_shared<AuthProvider>();
  plugin->ID = "plugin";
  plugin->Type = AuthTypePlugin;
  // The shared default record is const, so the test copies it and enables the copy; the last check
  // confirms that the default stayed disabled.
  auto local = std::make_shared<AuthProvider>(*DefaultLocalAuthenticator());
  local->Enable = true;
  Add({plugin, local});
  EXPECT_EQ(AuthProviderID("plugin").Type(), AuthTypePlugin);
  // "plugin" is new and goes to the end, while the replaced "local" stays fourth instead of moving
  // behind it.
  EXPECT_EQ(Ids(All()), (std::vector<std::string>{"tacacs-plus", "SAML", "radius", "local", "ldap", "plugin"}));
  EXPECT_TRUE(Get("local")->Enable);
  EXPECT_FALSE(DefaultLocalAuthenticator()->Enable) << "the default record itself is never changed";
}

// Four readers walk the registry while this thread adds and replaces records. Correct locking
// shows as no empty identifier, no crash and an exact final count.
TEST(Registry, ConcurrentReadersAndAWriterSeeWholeRecords) {
  Registry r;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // All() returns a vector by value, so the loop walks its own snapshot, whose shared
        // pointers keep replaced records alive.
        for (const auto& p : r.All()) ASSERT_FALSE(p->ID.String().empty());
        (void)r.Contains("p7");
      }
    });
  for (int i = 0; i < 200; ++i) {
    auto p = std::make_shared<AuthProvider>();
    // i % 10 gives only p0 to p9 over 200 rounds: the first ten calls append and the other 190
    // replace, hence ten entries with p0 still in front.
    p->ID = "p" + std::to_string(i % 10);
    r.Add({p});
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(r.All().size(), 10u);
  EXPECT_EQ(Ids(r.All()).front(), "p0");
}

TEST(ProviderTypes, DescriptionsAndDatabaseForms) {
  struct Case {
    AuthImplementationType kind;
    std::string description;
  };
  const Case cases[] = {
      {AuthTypeSAML, "Users that are provisioned on a SAML system"},
      {AuthTypeLDAP, "Users that are provisioned on an LDAP system"},
      {AuthTypeLocal, "Users that are provisioned directly on the system"},
      {AuthTypeRadius, "Users that are provisioned in Radius"},
      {AuthTypeTacacsPlus, "Users that are provisioned in a tacacs system"},
      {"saml", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.kind.DefaultDescription(), c.description) << c.kind.String();
    EXPECT_EQ(c.kind.DefaultProviderID().String(), c.kind.String());
    EXPECT_EQ(c.kind.DefaultDisplayName(), c.kind.String());
  }

  struct ScanCase {
    sql::Value in;
    std::string want;
  };
  const ScanCase scans[] = {{sql::Value(), ""},
                            {sql::Value(int64_t{5}), "5"},
                            {sql::Value("ldap"), "ldap"},
                            {sql::Value::Bytes("radius"), "radius"},
                            {sql::Value(1.5), "1.5"}};
  for (const auto& s : scans) {
    // Starting from "previous" shows that Scan overwrites the old text, above all for NULL, which
    // must leave "".
    AuthProviderID id("previous");
    ASSERT_TRUE(id.Scan(s.in).has_value());
    EXPECT_EQ(id.String(), s.want);
    AuthImplementationType kind("previous");
    ASSERT_TRUE(kind.Scan(s.in).has_value());
    EXPECT_EQ(kind.String(), s.want);
  }
  EXPECT_EQ(AuthProviderID("x").Value(), sql::Value("x"));
}

TEST(ProviderTypes, ProviderRecordJSON) {
  AuthProvider p = *DefaultLDAPAuthenticator();
  p.Settings = vxjson::JSONObject{{"host", "ldap.example"}};
  EXPECT_EQ(vxjson::MustEncode(p),
            R"({"id":"ldap","name":"ldap","description":"Users that are provisioned on an LDAP system",)"
            R"("type":"ldap","enable":false,"settings":{"host":"ldap.example"}})"
            "\n");
  AuthProvider back;
  ASSERT_TRUE(vxjson::Decode(R"({"id":"SAML","type":"SAML","enable":true,"settings":{}})", back).has_value());
  EXPECT_EQ(back.ID, AuthProviderID("SAML"));
  EXPECT_EQ(back.Type, AuthTypeSAML);
  EXPECT_TRUE(back.Enable);
  // A number is no identifier: decoding has to fail rather than turn 5 into "5", unlike Scan,
  // which accepts an integer column.
  EXPECT_FALSE(vxjson::Decode(R"({"id":5})", back).has_value());
}

}  // namespace
}  // namespace tavrin::security::providers::providertypes
