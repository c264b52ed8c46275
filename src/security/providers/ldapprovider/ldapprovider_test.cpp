/*
 * Drives the provider against a live slapd and a real user store, from reading the INI file to a
 * login request through the login service. The fixture starts one directory per test, and its
 * Provider helper writes the file, opens the store and runs New and Initialize in the order the
 * provider needs. The INI file has the same path throughout a test, so writing it again changes
 * what an existing provider reads at its next login with reload. Cases vary the settings by
 * appending lines that override the standard ones.
 */
#include "security/providers/ldapprovider/ldapprovider.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/vxjson/codec.h"
#include "lib/vxjson/value.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "security/datastore/userdb/testsupport/storetest.h"
#include "security/session/session.h"
#include "testing/logcapture.h"
#include "testing/slapd.h"
#include "testing/testing.h"

namespace tavrin::security::providers::ldapprovider {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using userdb::Backend;

// The directory content as LDIF: a blank line ends an entry, and a parent comes before its
// children. The uid "star*" sits beside "starlight" on purpose: if the asterisk reached the search
// filter as a wildcard, it would match both entries and the login for "star*" would not find a
// single user.
constexpr const char* kPeople =
    "dn: ou=people,dc=tavrin,dc=test\nobjectClass: organizationalUnit\nou: people\n\n"
    "dn: uid=alice,ou=people,dc=tavrin,dc=test\nobjectClass: inetOrgPerson\nuid: alice\ncn: Alice\nsn: A\n"
    "userPassword: alice-pw\n\n"
    "dn: uid=bob,ou=people,dc=tavrin,dc=test\nobjectClass: inetOrgPerson\nuid: bob\ncn: Bob\nsn: B\n"
    "userPassword: bob-pw\n\n"
    "dn: uid=carol,ou=people,dc=tavrin,dc=test\nobjectClass: inetOrgPerson\nuid: carol\ncn: Carol\nsn: C\n"
    "userPassword: carol-pw\n\n"
    "dn: uid=star*,ou=people,dc=tavrin,dc=test\nobjectClass: inetOrgPerson\nuid: star*\ncn: Star\nsn: S\n"
    "userPassword: star-pw\n\n"
    "dn: uid=starlight,ou=people,dc=tavrin,dc=test\nobjectClass: inetOrgPerson\nuid: starlight\ncn: Light\n"
    "sn: L\nuserPassword: light-pw\n\n"
    "dn: ou=groups,dc=tavrin,dc=test\nobjectClass: organizationalUnit\nou: groups\n\n"
    // alice: admins and viewers; bob: viewers and editors; carol: none;
    // star*: admins.
    "dn: cn=admins,ou=groups,dc=tavrin,dc=test\nobjectClass: groupOfNames\ncn: admins\n"
    "member: uid=alice,ou=people,dc=tavrin,dc=test\nmember: uid=star*,ou=people,dc=tavrin,dc=test\n\n"
    "dn: cn=viewers,ou=groups,dc=tavrin,dc=test\nobjectClass: groupOfNames\ncn: viewers\n"
    "member: uid=alice,ou=people,dc=tavrin,dc=test\nmember: uid=bob,ou=people,dc=tavrin,dc=test\n\n"
    "dn: cn=editors,ou=groups,dc=tavrin,dc=test\nobjectClass: groupOfNames\ncn: editors\n"
    "member: uid=bob,ou=people,dc=tavrin,dc=test\n";

int StatusOf(const util::Error& e) { return userdb::StatusOf(e); }

// The provider's exception text, then its cause's.
std::string Texts(const util::Error& e) {
  // For a wrong password this gives "ldap auth failed | LDAP Result Code 49 ...", so one
  // comparison covers both levels. An error that is no exception yields its plain message.
  auto ex = vxexception::Exception::FromError(e);
  if (!ex) return e.Message();
  return ex->Error() + " | " + (ex->GetCause() ? ex->GetCause()->Message() : std::string());
}

std::vector<std::string> RoleNames(const userdb::User& u) {
  std::vector<std::string> names;
  // Roles may be unset; the list is then empty and the comparison fails instead of the test
  // crashing.
  if (u.Roles)
    for (const auto& r : *u.Roles) names.push_back(r.Name);
  return names;
}

// Adds a directory server to the store fixture. The server's port and CA file are known once it
// has started, so ServiceSection can be used from the test body on but not before.
class LDAPProviderTest : public userdb::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be checked here before a server is started.
    if (IsSkipped() || HasFatalFailure()) return;
    slapd_ = std::make_unique<testing::SlapdPeer>(kPeople);
    TAVRIN_START_PEER(*slapd_);
  }

  // The settings section's lines for this test's slapd over StartTLS.
  std::string ServiceSection(const std::string& extra = "") {
    // The extra lines come last because a later line replaces an earlier one with the same key:
    // "ldap.server = ..." in extra overrides the slapd address above it. Extra must end with a
    // newline, since callers append the role section directly after it.
    return "[service_provider]\n"
           "service.enable = true\n"
           "ldap.server = 127.0.0.1:" +
           std::to_string(slapd_->port()) +
           "\n"
           "ldap.encryption = starttls\n"
           "ldap.ca_bundle = " +
           slapd_->ca_file().string() +
           "\n"
           "ldap.user_base_dn = ou=people,dc=tavrin,dc=test\n"
           "ldap.group_base_dn = ou=groups,dc=tavrin,dc=test\n"
           "ldap.user_search_template = (uid=%(username)s)\n"
           "ldap.group_object_class = groupOfNames\n" +
           extra;
  }

  // Each call overwrites the same ldap.ini. Mode 0600 keeps the warning about an exposed bind
  // password out of tests that are not about it.
  std::string WriteINI(const std::string& text) {
    auto p = dir_.Write("ldap.ini", text);
    ::chmod(p.c_str(), 0600);
    return p.string();
  }

  // A provider over the store (opened with or without role restrictions).
  std::shared_ptr<Authenticator> Provider(const std::string& ini, bool skip_roles = false) {
    // Uses EXPECT and a null return because ASSERT works only in functions returning void; callers
    // therefore assert the pointer. The store and the provider get the same role restriction flag,
    // and users_ is left pointing at the store opened last.
    auto path = WriteINI(ini);
    auto repo = Open(skip_roles);
    EXPECT_TRUE(repo) << repo.error().Message();
    if (!repo) return nullptr;
    users_ = std::make_shared<userdb::UserRepository>(*repo);
    auto a = Authenticator::New(path, skip_roles);
    EXPECT_TRUE(a) << a.error().Message();
    if (!a) return nullptr;
    auto st = (*a)->Initialize(users_, &sensor_db_);
    EXPECT_TRUE(st) << st.error().Message();
    return *a;
  }

  std::unique_ptr<testing::SlapdPeer> slapd_;
  std::shared_ptr<userdb::UserRepository> users_;
};

// New does not connect, so the enabled case passes without a server address. The cases also spell
// the switch as "false", "yes" and "On", and show that a missing role section and an empty one are
// refused alike, while a file that is not enabled needs neither.
TEST_P(LDAPProviderTest, NewReadsTheFile) {
  struct Case {
    std::string name;
    std::optional<std::string> ini;  // none: the path names no file
    bool want_enabled;
    std::string want_error;
  } cases[] = {
      {"disabled", "[service_provider]\nservice.enable = false\n", false, ""},
      {"enable key absent", "[service_provider]\nldap.server = x\n", false, ""},
      {"enabled without a role section", "[service_provider]\nservice.enable = true\n", false,
       "tavrin_roles_to_ldap_groups section has no entries"},
      {"enabled with an empty role section",
       "[service_provider]\nservice.enable = yes\n[tavrin_roles_to_ldap_groups]\n", false,
       "tavrin_roles_to_ldap_groups section has no entries"},
      {"enabled", "[service_provider]\nservice.enable = On\n[tavrin_roles_to_ldap_groups]\nglobal_admin = admins\n",
       true, ""},
      {"unreadable", std::nullopt, false, "ldap.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory "absent" is never created, so reading this path fails. The expected text
    // "ldap.ini" checks that the error names the path.
    std::string path = (dir_ / "absent" / "ldap.ini").string();
    if (c.ini) path = WriteINI(*c.ini);
    testing::LogCapture logs;
    auto a = Authenticator::New(path, false);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(a);
      EXPECT_THAT(a.error().Message(), HasSubstr(c.want_error));
      // A missing file must also leave exactly one log line with its path; the role section errors
      // are returned without a log line.
      if (!c.ini) {
        EXPECT_THAT(logs.Matching("failed to read LDAP configuration from " + path), SizeIs(1));
      }
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ((*a)->Enabled(), c.want_enabled);
  }

  auto none = Authenticator::New("", false);
  ASSERT_TRUE(none);
  EXPECT_FALSE((*none)->Enabled());
  // Null stores are fine here because Initialize returns before it touches them.
  EXPECT_TRUE((*none)->Initialize(nullptr, nullptr)) << "a provider that is not enabled tests nothing";
}

// The error texts show which step failed. An unreachable server carries the prefix "ldap connect
// failed: " that Initialize adds, while a bad setting comes from building the client and has no
// such prefix.
TEST_P(LDAPProviderTest, InitializeTestsTheConnection) {
  const std::string roles = "[tavrin_roles_to_ldap_groups]\nglobal_admin = admins\n";
  // Gives an address at which the dial is expected to fail.
  testing::ReservedPort nothing;
  struct Case {
    std::string name, service;
    std::string want_error;  // prefix; "" for success
  } cases[] = {
      {"reachable", ServiceSection(), ""},
      {"unreachable", ServiceSection("ldap.server = " + nothing.address() + "\n"),
       "ldap connect failed: dial ldap server failed: "},
      {"invalid settings", ServiceSection("ldap.user_base_dn =\n"), "LDAP user_base_dn is not set"},
  };
  auto repo = Open();
  ASSERT_TRUE(repo);
  auto users = std::make_shared<userdb::UserRepository>(*repo);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The role section goes after the service section, so that the extra settings at the end of
    // the latter still belong to it.
    auto a = Authenticator::New(WriteINI(c.service + roles), false);
    ASSERT_TRUE(a) << a.error().Message();
    auto st = (*a)->Initialize(users, &sensor_db_);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), StartsWith(c.want_error));
    }
  }
}

// Logs in twice with the same name and expects one stored user. The role comes from alice's admins
// group; her viewers group has no entry in the file and adds nothing, so the limit of one role is
// kept.
TEST_P(LDAPProviderTest, LoginCreatesTheUserOnceAndFindsItAgain) {
  auto p = Provider(ServiceSection() + "[tavrin_roles_to_ldap_groups]\nglobal_admin = admins\n");
  ASSERT_TRUE(p);
  auto first = p->DoAuthenticate("alice", "alice-pw", true);
  ASSERT_FALSE(first.error) << first.error->Message();
  ASSERT_TRUE(first.user);
  EXPECT_EQ(first.user->Username, "alice");
  EXPECT_EQ(first.user->Authenticator, "ldap");
  EXPECT_THAT(RoleNames(*first.user), UnorderedElementsAre("global_admin"));

  auto second = p->DoAuthenticate("alice", "alice-pw", true);
  ASSERT_FALSE(second.error) << second.error->Message();
  // The same ID shows that the second login found the row and did not create another.
  EXPECT_EQ(second.user->ID, first.user->ID);

  // A user name with a filter's special character is searched literally.
  auto star = p->DoAuthenticate("star*", "star-pw", true);
  ASSERT_FALSE(star.error) << star.error->Message();
  EXPECT_EQ(star.user->Username, "star*");
}

// Checks type, status, text and IsAuthFailure for a failure at each stage of a login.
// ErrAuthFailed and ErrConfigFailed both answer 401, so the status alone could not tell them
// apart. The empty password has its own case because an LDAP simple bind without a password can
// succeed without proving anything. The ambiguous template matches both alice and bob, and carol's
// password is right but she is in no group.
TEST_P(LDAPProviderTest, Failures) {
  testing::ReservedPort nothing;
  struct Case {
    std::string name, service, user, password;
    vxexception::ExceptionType want_type;
    int want_status;
    std::string want_text;  // in the error's text
    bool auth_failure;
  } cases[] = {
      {"wrong password", ServiceSection(), "alice", "nope", ErrAuthFailed(), 401,
       "ldap auth failed | LDAP Result Code 49 \"Invalid credentials\"", true},
      {"empty password", ServiceSection(), "alice", "", ErrAuthFailed(), 401, "empty password", true},
      {"unknown user", ServiceSection(), "nobody", "x", ErrAuthFailed(), 401, "User does not exist", true},
      {"ambiguous user", ServiceSection("ldap.user_search_template = (|(uid=%(username)s)(uid=bob))\n"), "alice",
       "alice-pw", ErrAuthFailed(), 401, "ldap auth failed | Too many entries returned", true},
      {"no mapped role", ServiceSection(), "carol", "carol-pw", ErrConfigFailed(), 401,
       "ldap auth config failed | Unable to create LDAP user: user has no roles assigned", false},
      {"server unreachable", ServiceSection("ldap.server = " + nothing.address() + "\n"), "alice", "alice-pw",
       ErrConnectFailed(), 502, "ldap connect failed | dial ldap server failed: ", false},
      {"settings invalid", ServiceSection("ldap.encryption = plain\n"), "alice", "alice-pw", ErrConfigFailed(), 401,
       "ldap client error | ldap.encryption setting of plain is not valid", false},
  };
  const std::string roles = "[tavrin_roles_to_ldap_groups]\nglobal_admin = admins\n";
  // Built with working settings, since Initialize would already fail on several of the cases
  // below.
  auto p = Provider(ServiceSection() + roles);
  ASSERT_TRUE(p);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings are read at every login: the file is rewritten under the
    // provider built once.
    WriteINI(c.service + roles);
    auto r = p->DoAuthenticate(c.user, c.password, true);
    ASSERT_TRUE(r.error);
    EXPECT_FALSE(r.user);
    EXPECT_TRUE(c.want_type.IsSupertypeOf(*r.error)) << r.error->Message();
    EXPECT_EQ(StatusOf(*r.error), c.want_status);
    EXPECT_THAT(Texts(*r.error), HasSubstr(c.want_text));
    EXPECT_EQ(p->IsAuthFailure(*r.error), c.auth_failure);
  }

  // No file at login at all.
  std::filesystem::remove(dir_ / "ldap.ini");
  // With the file gone, a login with reload fails and does not fall back to the settings read
  // before.
  auto r = p->DoAuthenticate("alice", "alice-pw", true);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(ErrConfigFailed().IsSupertypeOf(*r.error));
  EXPECT_THAT(Texts(*r.error), StartsWith("ldap client error | "));
}

// Follows the path from group to role. Alice is in admins and viewers, bob in viewers and editors.
// Two roles are refused whether they come from two groups or, as for bob, from one group named by
// two entries. In the unknown role case alice is in both mapped groups, but the missing role is
// dropped first, which leaves one role and lets her in.
TEST_P(LDAPProviderTest, RolesFromGroups) {
  struct Case {
    std::string name, roles_section, user, password;
    bool skip;
    std::vector<std::string> want_roles;  // empty: the login fails with want_error
    std::string want_error;
  } cases[] = {
      {"one group mapped", "global_admin = admins\n", "alice", "alice-pw", false, {"global_admin"}, ""},
      {"two roles",
       "global_admin = admins\nglobal_viewer = viewers\n",
       "alice",
       "alice-pw",
       false,
       {},
       "Unable to create LDAP user: user has more than one roles assigned, please contact your administrator to turn "
       "on auth/skip-role-restrictions"},
      {"two roles, skip flag",
       "global_admin = admins\nglobal_viewer = viewers\n",
       "alice",
       "alice-pw",
       true,
       {"global_admin", "global_viewer"},
       ""},
      {"two roles on one group",
       "global_viewer = viewers\nglobal_editor = viewers\n",
       "bob",
       "bob-pw",
       false,
       {},
       "more than one roles assigned"},
      {"unknown role skipped",
       "no_such_role = admins\nglobal_viewer = viewers\n",
       "alice",
       "alice-pw",
       false,
       {"global_viewer"},
       ""},
      {"no group mapped",
       "global_admin = admins\n",
       "bob",
       "bob-pw",
       false,
       {},
       "Unable to create LDAP user: user has no roles assigned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    // Opens the store and builds a new provider for each case, because the role section is read in
    // New and not at login.
    auto p = Provider(ServiceSection() + "[tavrin_roles_to_ldap_groups]\n" + c.roles_section, c.skip);
    ASSERT_TRUE(p);
    auto r = p->DoAuthenticate(c.user, c.password, true);
    if (c.want_roles.empty()) {
      ASSERT_TRUE(r.error);
      EXPECT_TRUE(ErrConfigFailed().IsSupertypeOf(*r.error));
      EXPECT_THAT(Texts(*r.error), StartsWith("ldap auth config failed | "));
      EXPECT_THAT(Texts(*r.error), HasSubstr(c.want_error));
      // The role check comes before the user lookup, so a refused login must leave nothing in the
      // store.
      auto stored = users_->Repository().FindUserByUsernameAuthenticator(c.user, "ldap");
      EXPECT_FALSE(stored) << "no user is created";
      continue;
    }
    ASSERT_FALSE(r.error) << r.error->Message();
    EXPECT_THAT(RoleNames(*r.user), ::testing::UnorderedElementsAreArray(c.want_roles));
    // The next case's login creates the user afresh.
    ASSERT_TRUE(users_->Repository().DeleteUserByID(r.user->ID));
    // One line is expected because the mapping is built once per login and Initialize does not
    // build it.
    if (c.name == "unknown role skipped") {
      EXPECT_THAT(logs.Matching("role 'no_such_role' is defined in .INI file but does not exist in database"),
                  SizeIs(1));
    }
  }
}

// Roles are taken from the directory when the user is created, while later logins still need a
// valid mapping. Taking alice out of admins and later out of editors leaves star* and bob as
// members, which matters because groupOfNames requires at least one.
TEST_P(LDAPProviderTest, StoredUsersKeepTheirRoles) {
  auto p = Provider(ServiceSection() +
                    "[tavrin_roles_to_ldap_groups]\nglobal_admin = admins\nglobal_editor = "
                    "editors\n");
  ASSERT_TRUE(p);
  auto first = p->DoAuthenticate("alice", "alice-pw", true);
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_THAT(RoleNames(*first.user), UnorderedElementsAre("global_admin"));

  // alice moves from admins to editors: still one mapped role, and the
  // stored role stays.
  ASSERT_TRUE(
      slapd_->Modify("dn: cn=admins,ou=groups,dc=tavrin,dc=test\nchangetype: modify\ndelete: member\n"
                     "member: uid=alice,ou=people,dc=tavrin,dc=test\n\n"
                     "dn: cn=editors,ou=groups,dc=tavrin,dc=test\nchangetype: modify\nadd: member\n"
                     "member: uid=alice,ou=people,dc=tavrin,dc=test\n"));
  // The mapping now yields global_editor, which passes the check for one role, but the user found
  // in the store still has global_admin.
  auto moved = p->DoAuthenticate("alice", "alice-pw", true);
  ASSERT_FALSE(moved.error) << moved.error->Message();
  EXPECT_EQ(moved.user->ID, first.user->ID);
  EXPECT_THAT(RoleNames(*moved.user), UnorderedElementsAre("global_admin"));

  // Out of every mapped group: refused although stored.
  ASSERT_TRUE(
      slapd_->Modify("dn: cn=editors,ou=groups,dc=tavrin,dc=test\nchangetype: modify\ndelete: member\n"
                     "member: uid=alice,ou=people,dc=tavrin,dc=test\n"));
  // The stored user does not help: with no mapped group the login ends in getRolesMapping, before
  // the store is asked for the user.
  auto orphan = p->DoAuthenticate("alice", "alice-pw", true);
  ASSERT_TRUE(orphan.error);
  EXPECT_THAT(Texts(*orphan.error), HasSubstr("no roles assigned"));
}

// Separates what a login re-reads, the service section, from what stays as New read it, the role
// section. The steps build on each other, since each one starts from the settings the last reload
// stored.
TEST_P(LDAPProviderTest, SettingsReloadButRolesDoNot) {
  const std::string roles = "[tavrin_roles_to_ldap_groups]\nglobal_admin = admins\n";
  auto p = Provider(ServiceSection() + roles);
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->DoAuthenticate("alice", "alice-pw", true).error);

  // A new server address applies to the next login.
  testing::ReservedPort nothing;
  WriteINI(ServiceSection("ldap.server = " + nothing.address() + "\n") + roles);
  // This login fails to connect, yet it has already stored the dead address in the provider. The
  // next step relies on that.
  auto moved = p->DoAuthenticate("alice", "alice-pw", true);
  ASSERT_TRUE(moved.error);
  EXPECT_TRUE(ErrConnectFailed().IsSupertypeOf(*moved.error));

  // Without the reload flag the settings read last stay in force.
  WriteINI(ServiceSection() + roles);
  // The file is good again, but without reload the provider uses the stored dead address and
  // fails; the next login reads the file and succeeds.
  EXPECT_TRUE(p->DoAuthenticate("alice", "alice-pw", false).error);
  EXPECT_FALSE(p->DoAuthenticate("alice", "alice-pw", true).error);

  // A changed role section waits for a restart: bob's viewers group is
  // still unmapped.
  WriteINI(ServiceSection() + roles + "global_viewer = viewers\n");
  // Bob's viewers group is mapped in the file by now, so a login that re-read the role section
  // would succeed here.
  auto bob = p->DoAuthenticate("bob", "bob-pw", true);
  ASSERT_TRUE(bob.error);
  EXPECT_THAT(Texts(*bob.error), HasSubstr("no roles assigned"));

  // The enabled flag follows the file; the login itself still runs.
  WriteINI(ServiceSection("service.enable = false\n") + roles);
  EXPECT_FALSE(p->DoAuthenticate("alice", "alice-pw", true).error);
  // The flag was changed by the login just above, which had reloaded the file; Enabled itself
  // reads no file.
  EXPECT_FALSE(p->Enabled());
}

// Runs overlapping logins over StartTLS with TLS 1.3 only, StartTLS with TLS 1.3 turned off, and
// LDAPS on its own port. Each login reloads, so the threads also replace the shared settings at
// the same time.
TEST_P(LDAPProviderTest, ConcurrentLoginsOverEveryEncryption) {
  const std::string roles = "[tavrin_roles_to_ldap_groups]\nglobal_admin = admins\n";
  for (std::string extra :
       {std::string("ldap.tls13_only = true\n"), std::string("ldap.disable_tls13 = true\n"),
        "ldap.encryption = ldaps\nldap.server = 127.0.0.1:" + std::to_string(slapd_->ldaps_port()) + "\n"}) {
    SCOPED_TRACE(extra);
    auto p = Provider(ServiceSection(extra) + roles);
    ASSERT_TRUE(p);
    // The first login creates the user; the others find it.
    ASSERT_FALSE(p->DoAuthenticate("alice", "alice-pw", true).error);
    std::vector<std::thread> threads;
    // The threads count successes and the test thread compares the total, so one failed login
    // shows as a number below 6. The counter is atomic because the threads increment it together.
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i)
      threads.emplace_back([&] {
        if (!p->DoAuthenticate("alice", "alice-pw", true).error) ++ok;
      });
    // All threads must be joined before the count is read and before p and ok, which they use by
    // reference, go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 6);
  }
}

// The warning depends on two things: a password in the file and a mode with group or other bits.
// 0640 opens the file to the group and 0604 to others, and either is enough. The last case is just
// as open at 0644 but has no password in the file, so nothing is logged.
TEST_P(LDAPProviderTest, FileReadableByOthersHoldingTheBindPasswordIsWarned) {
  const std::string text = ServiceSection("ldap.bind_dn = cn=admin,dc=tavrin,dc=test\nldap.bind_password = s3cret\n") +
                           "[tavrin_roles_to_ldap_groups]\nglobal_admin = admins\n";
  struct Case {
    std::string text;
    mode_t mode;
    bool warned;
  } cases[] = {
      {text, 0600, false},
      {text, 0640, true},
      {text, 0604, true},
      // Not enabled, the password is as exposed.
      {"[service_provider]\nservice.enable = false\nldap.bind_password = s3cret\n", 0644, true},
      {"[service_provider]\nservice.enable = true\nldap.bind_password_store_in_secret = true\n"
       "[tavrin_roles_to_ldap_groups]\nglobal_admin = admins\n",
       0644, false},
  };
  for (const auto& [body, mode, warned] : cases) {
    // WriteINI sets mode 0600, so the mode of the case has to be applied after it and before New
    // runs the check.
    auto path = WriteINI(body);
    ::chmod(path.c_str(), mode);
    testing::LogCapture logs;
    ASSERT_TRUE(Authenticator::New(path, false));
    EXPECT_EQ(logs.Matching("holds the bind password and is readable by group or others").size(), warned ? 1u : 0u)
        << std::oct << mode;
    // The warning names the path and the mode; the password itself must not appear in any captured
    // line.
    for (const auto& l : logs.Lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("s3cret")));
  }
}

// The login service routes method "ldap" here and words the refusal.
TEST_P(LDAPProviderTest, LoginServiceUsesTheProvider) {
  auto p = Provider(ServiceSection() + "[tavrin_roles_to_ldap_groups]\nglobal_admin = admins\n");
  ASSERT_TRUE(p);
  session::CacheOptions co;
  co.settings = settings_.get();
  co.trim_task = false;
  auto cache = session::Cache::newCache(12h, 30min, nullptr, co);
  ASSERT_TRUE(cache);
  config::GeneralAuthConfig general;
  general.ApplyDefaults();
  // LDAP is the one provider handed in here, and the login service shares the store that Provider
  // opened.
  auto login = authentication::Authenticator::New({.ldap = p}, users_, *cache, settings_.get(), general, {});
  ASSERT_TRUE(login) << login.error().Message();
  EXPECT_EQ((*login)->DefaultAuthenticator(), "ldap") << "an enabled LDAP provider becomes the default";

  // The first two bodies choose the provider in two ways, by the "method" field and by the prefix
  // in "ldap|alice". The two refusals differ as IsAuthFailure does: a wrong password is an
  // authentication failure, while carol, who has no mapped role, gets the general message.
  struct Case {
    std::string body;
    int want_status;
    std::string want_message;
  } cases[] = {
      {R"({"username":"alice","password":"alice-pw","method":"ldap"})", 200, ""},
      {R"({"username":"ldap|alice","password":"alice-pw"})", 200, ""},
      {R"({"username":"alice","password":"wrong","method":"ldap"})", 401, "Invalid username or password."},
      {R"({"username":"carol","password":"carol-pw","method":"ldap"})", 401, "Login failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    webctx::testsupport::MemoryContext ctx({.method = "POST",
                                            .target = "/tavrin/v1/login",
                                            .headers = {{"Content-Type", "application/json"},
                                                        {"Content-Length", std::to_string(c.body.size())}},
                                            .body = c.body});
    // A refused login still returns success from Login; the refusal is in the response's status
    // and body.
    auto st = (*login)->Login(ctx);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(ctx.ResponseStatus(), c.want_status) << ctx.Body();
    // Successful logins are checked by status alone, so their body is not parsed.
    if (!c.want_message.empty()) {
      auto j = vxjson::Parse(ctx.Body());
      ASSERT_TRUE(j) << ctx.Body();
      auto o = vxjson::Object(*j);
      ASSERT_TRUE(o) << ctx.Body();
      EXPECT_EQ(o->AsString("message"), c.want_message);
    }
  }
}

// The TEST_P bodies above run once per backend listed here; the backend's name becomes part of the
// test name.
INSTANTIATE_TEST_SUITE_P(SQLite, LDAPProviderTest, ::testing::Values(Backend::SQLite), userdb::BackendName);

}  // namespace
}  // namespace tavrin::security::providers::ldapprovider
