/*
 * Runs the secret calls against a fresh store that uses real encryption, not a test crypter. The
 * tests follow a secret from creation through update and deletion, and check both what callers get
 * back and what the tables hold. They also look at the database file from outside the process, and
 * reopen it under a different key. Several checks come after a refused call, to show that the
 * transaction left no part of it behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "domain/errors.h"
#include "domain/updates.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

domain::SecretData Secret(std::string key, std::optional<std::string> value, std::optional<std::string> tenant) {
  return {std::move(key), std::move(value), std::move(tenant)};
}

// The store's own crypter, made from the secrets file's key.
class SecretStoreTest : public testsupport::FreshStoreTest {
 protected:
  OpenOptions Options() override {
    OpenOptions o = testsupport::StoreOptions();
    o.crypter_factory = nullptr;
    return o;
  }
  // Renders a secret as key@tenant, so one comparison covers the name and the owner. A failed
  // listing is recorded as a test failure and then treated as an empty list.
  std::vector<std::string> Keys(const domain::TenantFilter& tenant) {
    auto list = db_->ListSecretKeys(tenant);
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> out;
    for (const auto& m : list.value_or(std::vector<domain::SecretMetaData>{})) out.push_back(m.Key + "@" + m.TenantID);
    return out;
  }
  // Puts an error's message between angle brackets, so a single string comparison can expect
  // either a value or a failure.
  std::string Value(const std::string& key) {
    auto v = db_->RetrieveSecretValue(key);
    return v ? *v : "<" + v.error().Message() + ">";
  }
};

TEST_F(SecretStoreTest, ValuesAreSealedAtRest) {
  TAVRIN_REQUIRE_PROGRAM("sqlite3");
  auto a = db_->CreateSecret(Secret("oauth.client", "s3cret-value", "acme"));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Key, "oauth.client");
  EXPECT_EQ(a->TenantID, "acme");
  EXPECT_EQ(a->CreatedAt, a->UpdatedAt);
  // The same clear text under a second key, so that the two sealed forms can be compared below.
  ASSERT_TRUE(db_->CreateSecret(Secret("ldap.bind_password", "s3cret-value", "acme")));

  // As another program reading the file sees it.
  const auto stored =
      testing::RunShell("sqlite3 " + (dir_ / "sensor.db").string() + " \"SELECT Value FROM Secret ORDER BY Key\"");
  ASSERT_EQ(stored.exit_code, 0);
  std::vector<std::string> lines;
  std::istringstream in(stored.output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  // The prefix shows that the stored text is in sealed form; the second check shows that no
  // readable piece of the value is left in it.
  for (const auto& l : lines) {
    EXPECT_THAT(l, StartsWith("aes256:"));
    EXPECT_THAT(l, ::testing::Not(HasSubstr("s3cret")));
  }
  EXPECT_NE(lines[0], lines[1]) << "the same clear text is sealed differently each time";
  EXPECT_EQ(Value("oauth.client"), "s3cret-value");
  EXPECT_EQ(Value("ldap.bind_password"), "s3cret-value");
}

TEST_F(SecretStoreTest, CreateDeleteAndConflicts) {
  ASSERT_TRUE(db_->CreateSecret(Secret("k", "first", "acme")));
  // The second attempt comes from a different tenant and still conflicts: a key is unique across
  // the whole store, not per tenant.
  auto again = db_->CreateSecret(Secret("k", "second", "other"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(domain::ErrConflict)) << again.error().Message();
  EXPECT_EQ(Value("k"), "first");
  EXPECT_EQ(Keys(std::nullopt), std::vector<std::string>{"k@acme"});

  EXPECT_FALSE(db_->CreateSecret(Secret("novalue", std::nullopt, "acme")));
  // Here the Secret row goes in first and the tenant row is then refused. The count of 1 below is
  // the earlier k, so the insert was undone.
  EXPECT_EQ(db_->CreateSecret(Secret("", "v", "acme")).error().Message(),
            "failed to add tenant id: failed to create resource tenant, resource id is empty");
  EXPECT_EQ(Count("SELECT count(*) FROM Secret"), 1) << "a refused tenant row takes the secret back";

  EXPECT_TRUE(db_->DeleteSecret("never-stored"));
  ASSERT_TRUE(db_->DeleteSecret("k"));
  EXPECT_TRUE(db_->RetrieveSecretValue("k").error().Is(sql::ErrNoRows));
  // The tenant row must go with the secret, or it would stay behind as an owner of nothing.
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'secret'"), 0);
  // The key is free again once both of its rows are gone.
  ASSERT_TRUE(db_->CreateSecret(Secret("k", "reborn", "")));
  EXPECT_EQ(Value("k"), "reborn");
  EXPECT_EQ(Keys(std::nullopt), std::vector<std::string>{"k@"});
}

TEST_F(SecretStoreTest, UpdatesOfValueAndTenant) {
  auto made = db_->CreateSecret(Secret("k", "v1", "acme"));
  ASSERT_TRUE(made);
  ASSERT_TRUE(db_->CreateSecret(Secret("theirs", "x", "other")));

  struct Case {
    std::string name;
    domain::SecretData update;
    const util::Error* error;  // nullptr: succeeds
    std::string value_after;
  };
  // The cases run in order on the same store, so value_after carries over from one to the next: v2
  // is still expected after the refused v3. An unknown key gives two different errors: with a
  // value the UPDATE matches no row, and without one only the tenant step notices.
  const std::vector<Case> cases = {
      {"nothing to change", Secret("k", std::nullopt, std::nullopt), nullptr, "v1"},
      {"unknown key, nothing given", Secret("nope", std::nullopt, std::nullopt), &domain::ErrNotFound, "v1"},
      {"unknown key with a value", Secret("nope", "v", std::nullopt), &sql::ErrNoRows, "v1"},
      {"current tenant", Secret("k", "v2", "acme"), nullptr, "v2"},
      {"another organisation", Secret("k", "v3", "other"), &domain::ErrForbidden, "v2"},
      {"to shared", Secret("k", "v4", "shared"), nullptr, "v4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = db_->UpdateSecret(c.update);
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.error)) << st.error().Message();
    } else {
      EXPECT_TRUE(st) << st.error().Message();
    }
    // Checked after failures too. For another organisation, v3 is written before the tenant is
    // refused, and the rollback restores v2.
    EXPECT_EQ(Value("k"), c.value_after);
  }
  // An update of an unknown key must not create it.
  EXPECT_EQ(Value("nope"), "<sql: no rows in result set>");
  EXPECT_EQ(Count("SELECT count(*) FROM Secret"), 2);

  // Once shared, k is listed for both tenants, while the secret of the other tenant stays hidden
  // from acme.
  EXPECT_THAT(Keys(std::string("other")), UnorderedElementsAre("k@shared", "theirs@other"));
  EXPECT_THAT(Keys(std::string("acme")), UnorderedElementsAre("k@shared"));
  EXPECT_THAT(Keys(std::nullopt), UnorderedElementsAre("k@shared", "theirs@other"));

  // Only a change of value moves UpdatedAt.
  auto list = db_->ListSecretKeys(std::string("acme"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().CreatedAt, made->CreatedAt);
  // Not strictly greater, because two clock readings close together may be equal.
  EXPECT_GE(list->front().UpdatedAt, made->UpdatedAt);
  const auto before = list->front().UpdatedAt;
  // The secret is shared already and no value is given, so the UPDATE that sets the time is
  // skipped.
  ASSERT_TRUE(db_->UpdateSecret(Secret("k", std::nullopt, "shared")));
  EXPECT_EQ(db_->ListSecretKeys(std::string("acme"))->front().UpdatedAt, before);
}

TEST_F(SecretStoreTest, ValuesOfAnotherKeyDoNotOpen) {
  ASSERT_TRUE(db_->CreateSecret(Secret("k", "v", "")));
  // Closes the store first, so that the next one opens the file afresh and has to obtain its key
  // again.
  db_.reset();
  // Another installation's key over the same database file.
  std::filesystem::remove(dir_ / "secrets.json");
  auto db = OpenDatabase(Config(), Options());
  ASSERT_TRUE(db) << db.error().Message();
  db_ = std::move(*db);
  auto v = db_->RetrieveSecretValue("k");
  ASSERT_FALSE(v);
  // Keys, tenants and times are not sealed, so listing still works when the values cannot be
  // opened.
  EXPECT_THAT(Keys(std::nullopt), UnorderedElementsAre("k@"));
}

}  // namespace
}  // namespace tavrin::sensordb
