/*
 * Runs the user commands against a real store and reads the users back to check what was saved,
 * not just what was returned. Prompts are answered from a queue and recorded, so a test can also
 * check which question was asked. The table tests reuse one user for all their cases, so the order
 * of the cases matters: each starts from what the one before left. The password change setting
 * belongs to the whole process, not to the fixture, so the test that switches it off ends by
 * switching it on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmdline/cmdline.h"
#include "security/datastore/userdb/userdb.h"
#include "serversettings/serversettings.h"
#include "testing/testing.h"

namespace tavrin::cmdline {
namespace {

namespace userdb = security::datastore::userdb;

// The shell-command object over a SQLite user store in a temporary
// directory, answering prompts from a list.
struct UserFixture {
  // Declared first so that it is destroyed last, after the store whose files lie in it.
  testing::TempDir dir;
  // Optional because opening can fail and gives a result; the store is moved in once it is there.
  std::optional<userdb::UserRepository> store;
  Config c;
  std::vector<std::string> answers;
  std::vector<std::string> prompts;

  UserFixture() {
    auto s = userdb::NewRepository((dir / "admin").string(), nullptr, false);
    EXPECT_TRUE(s) << s.error().Message();
    store.emplace(std::move(*s));
    // Points into this fixture, as does the captured this below, so a fixture must not be copied
    // or moved.
    c.UserApp = &*store;
    c._readCli = [this](Config&, const std::string& prompt) -> std::variant<std::string, Result> {
      prompts.push_back(prompt);
      // A used up list acts like the end of standard input, which is how a test provokes a failed
      // prompt.
      if (answers.empty()) return errorResult("failed to read password from stdin", "EOF");
      auto a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
  }
  // The destructor body runs before the members go, so the database is closed before its directory
  // is removed.
  ~UserFixture() { store->Repository().Close(); }
  // A missing user fails the test without stopping it; the caller goes on with a blank user.
  userdb::User Find(const std::string& name) {
    auto u = store->Repository().FindUserByUsernameAuthenticator(name, "local");
    EXPECT_TRUE(u) << name;
    return u ? *u : userdb::User{};
  }
};

// Merges a record in which just this property is set into the settings that resetPassword reads
// through serversettings::Get.
void SetPwChangeOnReset(bool on) {
  auto rec = serversettings::NewPropertySet();
  rec.LoginPwChangeOnResetEnable.SetValue(on);
  serversettings::Merge(nullptr, rec, false);
}

TEST(ResetPassword, RequireChangeFlagAndLockout) {
  UserFixture f;
  ASSERT_FALSE(f.c.CreateUser("ann", false, false, false).Failed());
  struct Case {
    std::string name;
    bool setting;
    std::vector<std::string> answers;
    bool ask, hash;
    bool want_change;
    bool want_generated;
  };
  // The flag runs through the rows: the first sets it, the typed password clears it, the hash
  // leaves it clear, and the last, with the setting off, does not touch it and so finds it still
  // false.
  const Case cases[] = {
      {"generated, change on reset", true, {}, false, false, true, true},
      {"typed password", true, {"Typed-pw-1"}, true, false, false, false},
      {"hash", true, {"$2b$10$abcdefghijklmnopqrstuu5kU3nC4x8eB7hX6w9S0yQ1pR2tV3uW"}, true, true, false, false},
      {"generated, setting off keeps the flag", false, {}, false, false, false, true},
  };
  for (const auto& c : cases) {
    SetPwChangeOnReset(c.setting);
    // Lock the user out first: the reset clears the counters.
    auto u = f.Find("ann");
    u.PwCurrentStrikes = 3;
    u.PwTotalStrikes = 5;
    ASSERT_TRUE(f.store->Repository().UpdateUser(u));
    f.answers = c.answers;
    auto r = f.c.ResetPassword("ann", c.ask, c.hash);
    ASSERT_FALSE(r.Failed()) << c.name << ": " << r.GetError().Message << " " << r.GetError().Diagnostic;
    auto after = f.Find("ann");
    EXPECT_EQ(after.GetRequirePasswordChange(), c.want_change) << c.name;
    EXPECT_EQ(after.PwCurrentStrikes, 0) << c.name;
    // A generated password has 15 characters and "[HIDDEN]" has 8, so the length alone tells them
    // apart.
    EXPECT_EQ(r.GetUserInfo().Password.size() == 15, c.want_generated) << c.name;
    if (!c.want_generated) {
      EXPECT_EQ(r.GetUserInfo().Password, "[HIDDEN]") << c.name;
    }
    if (c.hash) {
      EXPECT_EQ(after.HashedPassword, c.answers[0]) << c.name;
    }
  }
  SetPwChangeOnReset(true);
}

TEST(SyncUser, RolesFollowTheSwitches) {
  UserFixture f;
  struct Case {
    bool admin, monitor;
    std::string role;  // empty: none
  };
  // The first row creates svc and the others update it. Going from admin to viewer to none shows
  // that old roles are dropped, and the first row that admin wins over monitor.
  const Case cases[] = {
      {true, true, "global_admin"}, {false, true, "global_viewer"}, {false, false, ""}, {true, false, "global_admin"}};
  for (const auto& c : cases) {
    f.answers = {"$2b$10$abcdefghijklmnopqrstuu5kU3nC4x8eB7hX6w9S0yQ1pR2tV3uW"};
    auto r = f.c.SyncUser("svc", c.admin, c.monitor);
    ASSERT_FALSE(r.Failed()) << r.GetError().Message << " " << r.GetError().Diagnostic;
    EXPECT_EQ(f.prompts.back(), "Enter new hash: ");
    auto u = f.Find("svc");
    // Covers both sources of the ID: the read back after the create, and the loaded record on the
    // later passes.
    EXPECT_EQ(u.ID, r.GetUserInfo().ID);
    ASSERT_TRUE(u.Roles.has_value());
    if (c.role.empty()) {
      EXPECT_TRUE(u.Roles->empty()) << c.admin << c.monitor;
    } else {
      ASSERT_EQ(u.Roles->size(), 1u) << c.admin << c.monitor;
      EXPECT_EQ((*u.Roles)[0].Name, c.role);
    }
  }
  // A failed prompt changes nothing.
  f.answers.clear();
  auto r = f.c.SyncUser("svc", false, false);
  ASSERT_TRUE(r.Failed());
  // The reader's own message comes through unchanged.
  EXPECT_EQ(r.GetError().Message, "failed to read password from stdin");
}

TEST(CreateUser, ReadsTheRightPrompt) {
  UserFixture f;
  f.answers = {"Pw-typed-1"};
  auto p1 = f.c.CreateUser("pat", false, true, false);
  ASSERT_FALSE(p1.Failed()) << p1.GetError().Message << ": " << p1.GetError().Diagnostic;
  f.answers = {"$2b$10$abcdefghijklmnopqrstuu5kU3nC4x8eB7hX6w9S0yQ1pR2tV3uW"};
  ASSERT_FALSE(f.c.CreateUser("pip", true, true, true).Failed());
  // The list holds the prompts of both calls, so each asked exactly one question.
  EXPECT_EQ(f.prompts, (std::vector<std::string>{"Enter new password: ", "Enter new hash: "}));
  EXPECT_TRUE(f.Find("pip").IsGlobalAdmin());
  EXPECT_EQ(f.Find("pip").HashedPassword, "$2b$10$abcdefghijklmnopqrstuu5kU3nC4x8eB7hX6w9S0yQ1pR2tV3uW");
  EXPECT_FALSE(f.Find("pat").IsGlobalAdmin());
  // Deleting and resetting by id; resetting the second factor of no one,
  // or of an id that is not one, fails.
  const auto id = f.Find("pat").ID;
  EXPECT_FALSE(f.c.ResetUser2FA(id).Failed());
  // The first is well-formed UUID text that no user has, the second is not a UUID at all.
  for (const std::string bad : {"00000000-0000-0000-0000-000000000000", "not-an-id"}) {
    auto r = f.c.ResetUser2FA(bad);
    ASSERT_TRUE(r.Failed()) << bad;
    EXPECT_EQ(r.GetError().Message, "unable to update user") << bad;
  }
  EXPECT_EQ(f.c.ResetUser2FA("00000000-0000-0000-0000-000000000000").GetError().Diagnostic,
            "no user with ID \"00000000-0000-0000-0000-000000000000\"");
  // Comes after the second factor checks, since the successful reset needs pat to exist.
  auto del = f.c.DeleteUser(id);
  ASSERT_FALSE(del.Failed());
  EXPECT_EQ(del.GetUserInfo().ID, id);
  EXPECT_FALSE(f.store->Repository().FindUserByUsernameAuthenticator("pat", "local"));
}

}  // namespace
}  // namespace tavrin::cmdline
