/*
 * Tests an LDAP client from its settings to finished sessions. newClient turns an INI section into
 * a client; Connect then fills conn, Authenticate returns the user's DN, GetGroupsOfUser searches
 * by that DN, and Close empties conn again. Settings, filter escaping and BER decoding are checked
 * without a server, while sessions run against a real slapd process. Listeners scripted byte by
 * byte stand in for servers that refuse, fall silent or sign with SHA-1, mainly to exercise the
 * client's TLS 1.2 StartTLS path. The fixture's tests share one slapd and do nothing but bind and
 * search, so they can run in any order.
 */
#include "security/providers/ldapprovider/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/fake/fake.h"
#include "lib/config/ini.h"
#include "security/providers/ldapprovider/tls12.h"
#include "testing/logcapture.h"
#include "testing/process.h"
#include "testing/slapd.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::security::providers::ldapprovider {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fills both Keys and Properties, keeping the two in step. The keys come out in the map's sorted
// order, not the order written in the test. A key given an empty value is still present, which is
// different from leaving it out.
config::INISection Section(std::map<std::string, std::string> values) {
  config::INISection s;
  s.Name = "service_provider";
  for (auto& [k, v] : values) {
    s.Keys.push_back(k);
    s.Properties[k] = v;
  }
  return s;
}

// The default port follows the encryption: 636 for ldaps, 389 for starttls. It applies when the
// server value has no colon; a trailing colon keeps the empty port as written. More than one colon
// is refused, so a bare IPv6 address such as ::1 fails. The encryption names are compared
// case-sensitively.
TEST(NewClient, ServerPortAndEncryption) {
  struct Case {
    std::string server, encryption;
    std::string want_server, want_port, want_error;
  } cases[] = {
      {"ldap.example.org:10389", "ldaps", "ldap.example.org", "10389", ""},
      {"ldap.example.org", "ldaps", "ldap.example.org", "636", ""},
      {"ldap.example.org", "starttls", "ldap.example.org", "389", ""},
      {"", "starttls", "localhost", "389", ""},
      {"ldap.example.org:", "ldaps", "ldap.example.org", "", ""},
      {"::1", "ldaps", "", "", "Invalid ldap.server value"},
      {"a:b:c", "starttls", "", "", "Invalid ldap.server value"},
      {"ldap.example.org", "StartTLS", "", "",
       "ldap.encryption setting of StartTLS is not valid, must be either starttls or ldaps"},
      {"ldap.example.org", "LDAPS", "", "",
       "ldap.encryption setting of LDAPS is not valid, must be either starttls or ldaps"},
      {"ldap.example.org", "", "", "", "ldap.encryption setting of  is not valid, must be either starttls or ldaps"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> v{{"ldap.server", c.server}, {"ldap.user_base_dn", "dc=x"}};
    // An empty table entry leaves the key out altogether, so the last row tests a missing setting.
    // Its expected message has two spaces in a row where the value would stand.
    if (!c.encryption.empty()) v["ldap.encryption"] = c.encryption;
    auto got = newClient(Section(v), nullptr);
    // A refused section has no client to look at, so the loop moves on before the result is
    // dereferenced.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.server << " " << c.encryption;
      EXPECT_EQ(got.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*got)->Server, c.want_server) << c.server;
    EXPECT_EQ((*got)->Port, c.want_port) << c.server;
  }
}

TEST(NewClient, DefaultsAndRequiredKeys) {
  // Just the two required keys are given. The user base DN doubles as the group base DN when
  // ldap.group_base_dn is absent.
  auto c = newClient(Section({{"ldap.encryption", "ldaps"}, {"ldap.user_base_dn", "ou=people,dc=x"}}), nullptr);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->Server, "localhost");
  EXPECT_EQ((*c)->GroupBaseDN, "ou=people,dc=x");
  EXPECT_EQ((*c)->GroupObjectClass, "group");
  EXPECT_EQ((*c)->MemberAttribute, "member");
  EXPECT_EQ((*c)->UserSearchTemplate, "");
  EXPECT_FALSE((*c)->SkipTLSVerify || (*c)->EnableNestedGroups || (*c)->DisableTLS13 || (*c)->TLS13Only);

  // Boolean spellings; anything else keeps the default.
  for (auto [text, want] : std::vector<std::pair<std::string, bool>>{
           {"yes", true}, {"On", true}, {"T", true}, {"1", true}, {"nope", false}, {"0", false}}) {
    auto b = newClient(
        Section({{"ldap.encryption", "ldaps"}, {"ldap.user_base_dn", "dc=x"}, {"ldap.skip_tls_verify", text}}),
        nullptr);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->SkipTLSVerify, want) << text;
  }

  // A base DN that is absent and one that is empty must read the same to the caller, hence two
  // rows with one message.
  struct Fails {
    std::map<std::string, std::string> values;
    std::string error;
  } fails[] = {
      {{{"ldap.encryption", "ldaps"}}, "LDAP user_base_dn is not set"},
      {{{"ldap.encryption", "ldaps"}, {"ldap.user_base_dn", ""}}, "LDAP user_base_dn is not set"},
      // Both switches fail even where neither would apply.
      {{{"ldap.encryption", "ldaps"},
        {"ldap.user_base_dn", "dc=x"},
        {"ldap.disable_tls13", "true"},
        {"ldap.tls13_only", "true"}},
       "both disable_tls13 and tls13_only are true"},
  };
  for (const auto& f : fails) {
    auto got = newClient(Section(f.values), nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), f.error);
  }
}

// The bundle is read and parsed in newClient, not in Connect, so a bad path or a file without a
// certificate is reported before any connection is tried.
TEST(NewClient, CABundle) {
  testing::TempDir dir;
  auto ca = testing::MakeCA(dir.path());
  auto not_pem = dir.Write("not.pem", "no certificate here\n");
  auto base = [](std::string path) {
    return Section({{"ldap.encryption", "ldaps"}, {"ldap.user_base_dn", "dc=x"}, {"ldap.ca_bundle", path}});
  };
  auto ok = newClient(base(ca.cert.string()), nullptr);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)->CABundlePath, ca.cert.string());

  // The text after "open " depends on the temporary directory, so the message is matched by its
  // prefix.
  auto missing = newClient(base((dir.path() / "absent.pem").string()), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("errror reading ldap ca bundle file: open "));

  auto empty = newClient(base(not_pem.string()), nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "errror append ldap ca bundles");
}

// With the store switched on, the password in the section is no fallback: a failed lookup fails
// newClient even though "from-the-file" is there to use.
TEST(NewClient, BindPasswordFromTheSecretStore) {
  domain::fake::FakeStore secrets;
  auto section = [](std::string in_secret) {
    return Section({{"ldap.encryption", "ldaps"},
                    {"ldap.user_base_dn", "dc=x"},
                    {"ldap.bind_dn", "cn=reader,dc=x"},
                    {"ldap.bind_password", "from-the-file"},
                    {"ldap.bind_password_store_in_secret", in_secret}});
  };
  auto plain = newClient(section("false"), &secrets);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->BindPassword, "from-the-file");

  // This has to run before CreateSecret below, while the store is still empty.
  auto absent = newClient(section("true"), &secrets);
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().Message(), StartsWith("ldap user bind password retrieving err: "));

  domain::SecretData secret;
  // The secret is looked up under the same name as the setting it replaces.
  secret.Key = "ldap.bind_password";
  secret.Value = "from-the-store";
  ASSERT_TRUE(secrets.CreateSecret(secret));
  auto stored = newClient(section("true"), &secrets);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ((*stored)->BindPassword, "from-the-store");
}

// Filter metacharacters, NUL and bytes above ASCII become a backslash and two lowercase hex
// digits: the two UTF-8 bytes of the u-umlaut, c3 bc, turn into \c3\bc. Equals signs and commas
// pass unchanged, as they have no special meaning inside a filter value. The NUL row gives its
// length, 3 + 1 + 4 = 8, because a plain literal would end at the NUL.
TEST(EscapeFilter, SpecialCharactersAndHighBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"alice", "alice"},
      {"a*", "a\\2a"},
      {"b)", "b\\29"},
      {"(x)", "\\28x\\29"},
      {"back\\slash", "back\\5cslash"},
      {std::string("nul\0byte", 8), "nul\\00byte"},
      {"J\xc3\xbcrgen", "J\\c3\\bcrgen"},
      {"cn=a,ou=b", "cn=a,ou=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeFilter(c.in), c.want) << c.in;
}

TEST(StartTLSReply, ResultCodeAndLengths) {
  // Takes ints because values such as 0x81 would be a narrowing error in a braced list of signed
  // char. Building the string byte by byte also keeps the zero bytes, where a C string would stop.
  auto bytes = [](std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
  };
  struct Case {
    std::string name, message;
    int want_code;  // -1: an error
  } cases[] = {
      {"success", bytes({0x30, 0x0c, 0x02, 0x01, 0x01, 0x78, 0x07, 0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00}), 0},
      {"protocol error", bytes({0x30, 0x0c, 0x02, 0x01, 0x01, 0x78, 0x07, 0x0a, 0x01, 0x02, 0x04, 0x00, 0x04, 0x00}),
       2},
      {"long-form lengths",
       bytes({0x30, 0x81, 0x0d, 0x02, 0x01, 0x01, 0x78, 0x81, 0x07, 0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00}), 0},
      // A success code elsewhere in a reply that is not an extended
      // response does not count.
      {"bind response", bytes({0x30, 0x0c, 0x02, 0x01, 0x01, 0x61, 0x07, 0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00}),
       -1},
      {"other message id", bytes({0x30, 0x0c, 0x02, 0x01, 0x02, 0x78, 0x07, 0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00}),
       -1},
      {"truncated", bytes({0x30, 0x0c, 0x02, 0x01, 0x01, 0x78}), -1},
      {"not a sequence", bytes({0x04, 0x03, 0x0a, 0x01, 0x00}), -1},
  };
  for (const auto& c : cases) {
    auto got = StartTLSResultCode(c.message);
    // A parse error and a non-zero result code are different outcomes: code 2 is a reply that was
    // read properly and says no, whereas -1 marks a message that gives no code at all.
    if (c.want_code < 0) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want_code) << c.name;
    }
  }

  // The expected length covers the whole element, header included. 0x30 0x05 gives 2 + 5 = 7, and
  // 0x30 0x82 0x01 0x00 gives 4 + 256 = 260. An incomplete header is no error but a request to
  // read on. The indefinite form 0x80 fails, and so do five length bytes, although the value they
  // hold is just 1.
  struct Len {
    std::string prefix;
    size_t want;  // 0: more bytes needed
    bool fails;
  } lens[] = {
      {bytes({0x30}), 0, false},
      {bytes({0x30, 0x05}), 7, false},
      {bytes({0x30, 0x82, 0x01}), 0, false},
      {bytes({0x30, 0x82, 0x01, 0x00}), 260, false},
      {bytes({0x30, 0x84, 0x00, 0x10, 0x00, 0x00}), 6 + 0x100000, false},
      {bytes({0x30, 0x80}), 0, true},
      {bytes({0x30, 0x85, 0, 0, 0, 0, 1}), 0, true},
  };
  for (const auto& l : lens) {
    auto got = BERElementLength(l.prefix);
    EXPECT_EQ(!got, l.fails);
    // Failing rows have no length to compare; their 0 is a filler.
    if (got) {
      EXPECT_EQ(*got, l.want);
    }
  }
}

// ---- against slapd ----

constexpr const char* kDirectory =
    "dn: ou=people,dc=tavrin,dc=test\nobjectClass: organizationalUnit\nou: people\n\n"
    "dn: uid=alice,ou=people,dc=tavrin,dc=test\nobjectClass: inetOrgPerson\nuid: alice\ncn: Alice\nsn: A\n"
    "userPassword: alice-pw\n\n"
    "dn: uid=bob,ou=people,dc=tavrin,dc=test\nobjectClass: inetOrgPerson\nuid: bob\ncn: Bob\nsn: B\n"
    "userPassword: bob-pw\n\n"
    "dn: uid=carol,ou=people,dc=tavrin,dc=test\nobjectClass: inetOrgPerson\nuid: carol\ncn: alice\nsn: C\n"
    "userPassword: carol-pw\n\n"
    "dn: uid=star*,ou=people,dc=tavrin,dc=test\nobjectClass: inetOrgPerson\nuid: star*\ncn: Star\nsn: S\n"
    "userPassword: star-pw\n\n"
    "dn: uid=starlight,ou=people,dc=tavrin,dc=test\nobjectClass: inetOrgPerson\nuid: starlight\ncn: Light\nsn: L\n"
    "userPassword: light-pw\n\n"
    "dn: uid=paren),ou=people,dc=tavrin,dc=test\nobjectClass: inetOrgPerson\nuid: paren)\ncn: Paren\nsn: P\n"
    "userPassword: paren-pw\n\n"
    "dn: cn=reader,dc=tavrin,dc=test\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\n"
    "cn: reader\nuserPassword: reader-pw\n\n"
    "dn: ou=groups,dc=tavrin,dc=test\nobjectClass: organizationalUnit\nou: groups\n\n"
    "dn: cn=admins,ou=groups,dc=tavrin,dc=test\nobjectClass: groupOfNames\ncn: admins\n"
    "member: uid=alice,ou=people,dc=tavrin,dc=test\n\n"
    "dn: cn=viewers,ou=groups,dc=tavrin,dc=test\nobjectClass: groupOfNames\ncn: viewers\n"
    "member: uid=alice,ou=people,dc=tavrin,dc=test\nmember: uid=bob,ou=people,dc=tavrin,dc=test\n\n"
    "dn: cn=outer,ou=groups,dc=tavrin,dc=test\nobjectClass: groupOfNames\ncn: outer\n"
    "member: cn=admins,ou=groups,dc=tavrin,dc=test\n\n"
    "dn: ou=nameless,ou=groups,dc=tavrin,dc=test\nobjectClass: organizationalUnit\nobjectClass: extensibleObject\n"
    "ou: nameless\nmember: uid=alice,ou=people,dc=tavrin,dc=test\n";

// Must match alice's entry in kDirectory exactly, since the member values of the groups hold this
// same DN.
constexpr const char* kAliceDN = "uid=alice,ou=people,dc=tavrin,dc=test";

// Runs its tests against one slapd loaded with kDirectory, started once because a process per test
// would be slow. A test takes Settings for a mode, changes single keys where needed, and passes
// the map to Client.
class SlapdClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The pointer is stored before the start is tried, so TearDownTestSuite can delete the peer
    // whether or not the process came up.
    slapd_ = new testing::SlapdPeer(kDirectory);
    TAVRIN_START_PEER(*slapd_);
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  void SetUp() override {
    // Checked before each test, because Settings reads the ports and the CA file from the running
    // peer. Without slapd the tests are skipped rather than failed.
    if (!slapd_ || !slapd_->process()) GTEST_SKIP() << "slapd did not start";
  }

  // kStartTLS leaves both version switches off. kStartTLS13 and kTLS12 set one switch each, as
  // newClient refuses a section with both.
  enum class Mode { kLDAPS, kStartTLS, kStartTLS13, kTLS12 };

  static std::map<std::string, std::string> Settings(Mode mode) {
    std::map<std::string, std::string> v{
        {"ldap.user_base_dn", "ou=people,dc=tavrin,dc=test"}, {"ldap.group_base_dn", "ou=groups,dc=tavrin,dc=test"},
        {"ldap.user_search_template", "(uid=%(username)s)"},  {"ldap.group_object_class", "groupOfNames"},
        {"ldap.ca_bundle", slapd_->ca_file().string()},
    };
    if (mode == Mode::kLDAPS) {
      v["ldap.encryption"] = "ldaps";
      v["ldap.server"] = "127.0.0.1:" + std::to_string(slapd_->ldaps_port());
    } else {
      v["ldap.encryption"] = "starttls";
      v["ldap.server"] = "127.0.0.1:" + std::to_string(slapd_->port());
    }
    if (mode == Mode::kStartTLS13) v["ldap.tls13_only"] = "true";
    if (mode == Mode::kTLS12) v["ldap.disable_tls13"] = "true";
    return v;
  }

  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded with
  // EXPECT and a null pointer comes back. Callers must assert on the pointer before using it.
  static std::unique_ptr<client> Client(std::map<std::string, std::string> v) {
    auto c = newClient(Section(std::move(v)), nullptr);
    // The streamed text is evaluated only if the check fails, so error() is not called on a result
    // that holds a client. The same holds for the other checks that stream error().
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // The switch has no default label, so a compiler with switch warnings on can point out a new
  // mode that lacks a name. The final return covers values outside the enum.
  static std::string ModeName(Mode m) {
    switch (m) {
      case Mode::kLDAPS: return "ldaps";
      case Mode::kStartTLS: return "starttls";
      case Mode::kStartTLS13: return "starttls, TLS 1.3 only";
      case Mode::kTLS12: return "starttls, TLS 1.2 path";
    }
    return "";
  }

  static inline testing::SlapdPeer* slapd_ = nullptr;
};

TEST_F(SlapdClientTest, EveryEncryptionAuthenticatesAndListsGroups) {
  for (Mode mode : {Mode::kLDAPS, Mode::kStartTLS, Mode::kStartTLS13, Mode::kTLS12}) {
    SCOPED_TRACE(ModeName(mode));
    // Created before Connect so that the handshake messages land in it, and anew for each mode so
    // that a count of one means one message from this client.
    testing::LogCapture logs;
    auto c = Client(Settings(mode));
    ASSERT_TRUE(c);
    auto st = c->Connect();
    ASSERT_TRUE(st) << st.error().Message();
    auto dn = c->Authenticate("alice", "alice-pw");
    ASSERT_TRUE(dn) << dn.error().Message();
    EXPECT_EQ(*dn, kAliceDN);
    auto groups = c->GetGroupsOfUser(*dn, "alice");
    ASSERT_TRUE(groups) << groups.error().Message();
    // ElementsAre also checks the order. The group named outer must not appear: its member is the
    // admins group, not alice herself, and nested search is off.
    EXPECT_THAT(*groups, ElementsAre("admins", "viewers"));
    if (mode == Mode::kStartTLS13) {
      EXPECT_EQ(c->conn->TLSVersion(), "TLS1.3");
    }
    if (mode == Mode::kTLS12) {
      // 303 is the TLS 1.2 protocol number 0x0303 printed in hex.
      EXPECT_THAT(logs.Matching("Negotiated TLS version: 303"), ::testing::SizeIs(1));
      EXPECT_THAT(logs.Matching("STARTTLS + TLS handshake completed"), ::testing::SizeIs(1));
    }
    c->Close();
    EXPECT_FALSE(c->conn);
    c->Close();  // a second close does nothing
  }
}

// One server is judged by two clients that both trust the wrong CA. The first must fail and leave
// no connection behind; the second differs in a single setting.
TEST_F(SlapdClientTest, CertificateChecks) {
  testing::TempDir dir;
  auto other_ca = testing::MakeCA(dir.path(), "other");
  for (Mode mode : {Mode::kLDAPS, Mode::kStartTLS, Mode::kStartTLS13, Mode::kTLS12}) {
    SCOPED_TRACE(ModeName(mode));
    auto v = Settings(mode);
    v["ldap.ca_bundle"] = other_ca.cert.string();
    auto untrusted = Client(v);
    ASSERT_TRUE(untrusted);
    EXPECT_FALSE(untrusted->Connect()) << "a server signed by a CA not trusted";
    EXPECT_FALSE(untrusted->conn);

    // The map still names the wrong CA, so a successful connect can come only from this switch.
    v["ldap.skip_tls_verify"] = "true";
    auto skipped = Client(v);
    ASSERT_TRUE(skipped);
    auto st = skipped->Connect();
    EXPECT_TRUE(st) << st.error().Message();
  }
}

// The directory is laid out to expose wrong escaping. Were the star in star* left as a wildcard,
// the filter would match both star* and starlight, and the search would report too many entries
// instead of one DN.
TEST_F(SlapdClientTest, SearchOutcomes) {
  struct Case {
    std::string name, tmpl, user, password;
    std::string want_dn, want_error;
  } cases[] = {
      {"found", "(uid=%(username)s)", "alice", "alice-pw", kAliceDN, ""},
      {"star searched literally", "(uid=%(username)s)", "star*", "star-pw", "uid=star*,ou=people,dc=tavrin,dc=test",
       ""},
      {"paren searched literally", "(uid=%(username)s)", "paren)", "paren-pw", "uid=paren),ou=people,dc=tavrin,dc=test",
       ""},
      {"unknown user", "(uid=%(username)s)", "nobody", "x", "", "User does not exist"},
      {"a star alone matches nobody", "(uid=%(username)s)", "*", "x", "", "User does not exist"},
      // Two entries: refused before any bind as the user, so even a wrong
      // password reads the same.
      {"ambiguous", "(|(uid=%(username)s)(uid=bob))", "alice", "wrong", "", "Too many entries returned"},
      // Only the first placeholder is filled; the second stays as written,
      // which is no valid filter (both filled would find alice and carol).
      {"second placeholder kept", "(|(uid=%(username)s)(cn=%(username)s))", "alice", "alice-pw", "",
       "Bad search filter"},
      {"wrong password", "(uid=%(username)s)", "alice", "wrong", "", "Invalid credentials"},
      {"empty password", "(uid=%(username)s)", "alice", "", "", "empty password not allowed by the client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The search template is a setting given to newClient, so each row needs its own client.
    auto v = Settings(Mode::kLDAPS);
    v["ldap.user_search_template"] = c.tmpl;
    auto cl = Client(v);
    ASSERT_TRUE(cl);
    ASSERT_TRUE(cl->Connect());
    // The empty password must be stopped on the client side. In LDAP a simple bind with a DN and
    // no password is an unauthenticated bind, which a server may answer with success, and that
    // must not count as a login.
    auto dn = cl->Authenticate(c.user, c.password);
    if (c.want_error.empty()) {
      ASSERT_TRUE(dn) << dn.error().Message();
      EXPECT_EQ(*dn, c.want_dn);
    } else {
      ASSERT_FALSE(dn) << *dn;
      // Matched as a substring, which leaves room for wording around the decisive part.
      EXPECT_THAT(dn.error().Message(), HasSubstr(c.want_error));
    }
  }
}

// Bob's own password is right in each row, so the outcome depends on the service account alone.
TEST_F(SlapdClientTest, ServiceBind) {
  struct Case {
    std::string name, bind_dn, bind_password;
    bool ok;
  } cases[] = {
      {"service account", "cn=reader,dc=tavrin,dc=test", "reader-pw", true},
      {"wrong service password", "cn=reader,dc=tavrin,dc=test", "wrong", false},
      // No password: the search runs anonymously rather than failing.
      {"bind DN without a password", "cn=reader,dc=tavrin,dc=test", "", true},
      {"anonymous", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Settings(Mode::kStartTLS);
    // The anonymous row sets both keys to empty strings, which has to work the same as having no
    // service account.
    v["ldap.bind_dn"] = c.bind_dn;
    v["ldap.bind_password"] = c.bind_password;
    auto cl = Client(v);
    ASSERT_TRUE(cl);
    // Connect succeeds even with a wrong service password; the service bind, and so its failure,
    // belongs to Authenticate.
    ASSERT_TRUE(cl->Connect());
    auto dn = cl->Authenticate("bob", "bob-pw");
    EXPECT_EQ(dn.has_value(), c.ok) << (dn ? *dn : dn.error().Message());
    if (!c.ok) {
      EXPECT_THAT(dn.error().Message(), HasSubstr("Invalid credentials"));
    }
  }
}

// Finding no group is a success with an empty list, not an error. An entry without a cn is not
// dropped but yields an empty name: searching for organizationalUnit finds ou=nameless, which
// lists alice as a member, while ou=groups has no member and stays out.
TEST_F(SlapdClientTest, GroupSearches) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> extra;
    std::string user_dn;
    std::vector<std::string> want;
  } cases[] = {
      {"direct", {}, kAliceDN, {"admins", "viewers"}},
      {"another member", {}, "uid=bob,ou=people,dc=tavrin,dc=test", {"viewers"}},
      {"no groups", {}, "uid=carol,ou=people,dc=tavrin,dc=test", {}},
      // The in-chain rule is unknown to slapd: the filter matches nothing.
      {"nested", {{"ldap.enable_nested_groups", "true"}}, kAliceDN, {}},
      {"entry without cn", {{"ldap.group_object_class", "organizationalUnit"}}, kAliceDN, {""}},
      {"other member attribute", {{"ldap.member_attribute", "owner"}}, kAliceDN, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Settings(Mode::kLDAPS);
    // Indexing replaces a base setting of the same name, so a row can change the group object
    // class.
    for (const auto& [k, val] : c.extra) v[k] = val;
    auto cl = Client(v);
    ASSERT_TRUE(cl);
    ASSERT_TRUE(cl->Connect());
    // The user name passed here matches nobody in the directory, which shows that the groups are
    // found through the DN.
    auto groups = cl->GetGroupsOfUser(c.user_dn, "ignored");
    ASSERT_TRUE(groups) << groups.error().Message();
    EXPECT_EQ(*groups, c.want);
  }
}

TEST(ClientConnect, TLS13OnlyRefusesATLS12Server) {
  // Needs its own slapd, because the shared one has to accept TLS 1.3. The string is a GnuTLS
  // priority list: the normal set without TLS 1.3.
  testing::SlapdPeer slapd(kDirectory, {.tls_cipher_suite = "NORMAL:-VERS-TLS1.3"});
  TAVRIN_START_PEER(slapd);
  auto settings = [&](std::string tls13_only) {
    return Section({{"ldap.encryption", "starttls"},
                    {"ldap.server", "127.0.0.1:" + std::to_string(slapd.port())},
                    {"ldap.user_base_dn", "ou=people,dc=tavrin,dc=test"},
                    {"ldap.ca_bundle", slapd.ca_file().string()},
                    {"ldap.tls13_only", tls13_only}});
  };
  // The control run: it proves that the server is reachable and its certificate accepted, so the
  // refusal further down can be put down to the version switch.
  auto any = newClient(settings("false"), nullptr);
  ASSERT_TRUE(any);
  auto st = (*any)->Connect();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ((*any)->conn->TLSVersion(), "TLS1.2");

  auto only13 = newClient(settings("true"), nullptr);
  ASSERT_TRUE(only13);
  EXPECT_FALSE((*only13)->Connect());
  EXPECT_FALSE((*only13)->conn);
}

TEST(ClientConnect, DialFailures) {
  testing::ReservedPort nothing;
  for (std::string encryption : {"ldaps", "starttls"}) {
    for (std::string tls12 : {"false", "true"}) {
      // Three combinations remain: ldaps, starttls, and starttls on the TLS 1.2 path. The message
      // must have the same prefix in each.
      if (encryption == "ldaps" && tls12 == "true") continue;
      auto c = newClient(Section({{"ldap.encryption", encryption},
                                  {"ldap.server", nothing.address()},
                                  {"ldap.user_base_dn", "dc=x"},
                                  {"ldap.disable_tls13", tls12}}),
                         nullptr);
      ASSERT_TRUE(c);
      auto st = (*c)->Connect();
      ASSERT_FALSE(st) << encryption << " " << tls12;
      EXPECT_THAT(st.error().Message(), StartsWith("dial ldap server failed: ")) << encryption << " " << tls12;
      EXPECT_FALSE((*c)->conn);
    }
  }
}

// Both dial paths go through DialTCP: its socket sends small requests at
// once (a StartTLS request otherwise waited for the server's delayed
// acknowledgement).
TEST(ClientConnect, DialledSocketSendsWithoutDelay) {
  // No accept is needed: the kernel completes the TCP handshake for a connection waiting in the
  // backlog, so DialTCP returns with this thread as the only one.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, which makes bind pick a free one; getsockname reads the choice back into
  // the same struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  auto fd = DialTCP("127.0.0.1", std::to_string(ntohs(a.sin_port)), 5s);
  ASSERT_TRUE(fd) << fd.error().Message();
  // Starts at zero so that the check cannot pass on a value getsockopt did not write.
  int on = 0;
  len = sizeof on;
  EXPECT_EQ(::getsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_EQ(on, 1);
  ::close(*fd);
  ::close(listener);
}

// ---- the TLS 1.2 path against a scripted listener ----

// A loopback listener for one connection: it reads the StartTLS request and
// answers with `reply` (in two writes when `split`); then it closes, or
// records what the client sends next (its TLS hello) and closes, or records
// it and stays silent until the client closes.
enum class After { kClose, kRecord, kRecordAndHold };

// The socket is listening by the time the constructor returns, so a client may connect at once,
// before the thread reaches accept. The thread alone writes the recorded strings, without a lock.
class StartTLSListener {
 public:
  StartTLSListener(std::string reply, bool split, After after) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the constructor body, not in the initializer list: request_ and hello_ are
    // declared after thread_, and the thread must not write to them before they exist.
    thread_ = std::thread([this, split, after] {
      int c = ::accept(fd_, nullptr, nullptr);
      // Also the way out when the destructor shuts the listening socket down before any client
      // came.
      if (c < 0) return;
      // The StartTLS request is 31 bytes: 2 of header and 0x1d = 29 of content. Reading exactly
      // that many leaves the TLS hello behind it in the socket for the next read.
      char req[31];
      if (testing::RecvExact(c, req, sizeof req)) {
        request_.assign(req, sizeof req);
        // The first three bytes already announce the full length, so a client that reads on by
        // length must wait for the rest. The pause makes it likely that the pieces arrive in
        // separate reads.
        if (split) {
          testing::SendAll(c, reply_.substr(0, 3));
          std::this_thread::sleep_for(50ms);
          testing::SendAll(c, reply_.substr(3));
        } else {
          testing::SendAll(c, reply_);
        }
        // The record header, then the record.
        unsigned char head[5];
        // The test for kClose comes first, so in that mode nothing more is read and the connection
        // closes right after the reply.
        if (after != After::kClose && testing::RecvExact(c, head, sizeof head)) {
          // The last two header bytes hold the record length, high byte first: 0x01 0x2c means 300
          // bytes.
          size_t n = (head[3] << 8) | head[4];
          std::string body(n, '\0');
          // Stored only when the whole record arrived; otherwise hello() stays empty, which the
          // tests take as no hello.
          if (testing::RecvExact(c, body.data(), n)) hello_ = std::string(reinterpret_cast<char*>(head), 5) + body;
        }
        // A receive that ends with zero or an error counts as closed by the client. If a further
        // byte arrives instead, peer_closed_ stays false.
        if (after == After::kRecordAndHold) {
          char b;
          // Silent until the client gives up and closes.
          peer_closed_ = ::recv(c, &b, 1, 0) <= 0;
        }
      }
      ::close(c);
    });
  }
  // On Linux the shutdown wakes a thread still waiting in accept, which close alone would not do.
  // It does not wake a read on the accepted connection; that ends when the client closes, so the
  // tests declare the listener before the client, which is then destroyed first.
  ~StartTLSListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Join may have run already, and joining twice is an error; destroying a thread that is still
    // joinable would end the program.
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // After the client is done with the connection.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Read this and hello() only after Join, which makes the thread's writes visible here.
  const std::string& request() const { return request_; }
  const std::string& hello() const { return hello_; }
  bool peer_closed() const { return peer_closed_; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_, hello_;
  std::atomic<bool> peer_closed_{false};
};

struct ChildProcessResult {
  int status;
  std::string err;
};

// Waits for the process to end before collecting its error output, which the caller prints if the
// status is not zero.
ChildProcessResult RunOpenSSL(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  testing::ChildProcess p({.args = std::move(args)});
  int st = p.Wait();
  return {st, p.Stderr()};
}

// The length is spelled out because the reply contains zero bytes, at which a plain literal would
// be cut: 2 header bytes and 0x0c = 12 of content make 14.
const std::string kStartTLSOK("\x30\x0c\x02\x01\x01\x78\x07\x0a\x01\x00\x04\x00\x04\x00", 14);

// Switching TLS 1.3 off under starttls selects the TLS 1.2 path. No CA is set, as the listeners
// used with this client never get as far as showing a certificate.
std::unique_ptr<client> TLS12Client(const std::string& host, int port) {
  auto c = newClient(Section({{"ldap.encryption", "starttls"},
                              {"ldap.server", host + ":" + std::to_string(port)},
                              {"ldap.user_base_dn", "dc=x"},
                              {"ldap.disable_tls13", "true"}}),
                     nullptr);
  EXPECT_TRUE(c);
  return c ? std::move(*c) : nullptr;
}

// The fields of a TLS ClientHello record that the offer fixes.
struct Hello {
  uint16_t version = 0;
  std::vector<uint16_t> suites;
  std::vector<uint16_t> extensions;  // in order
  std::string server_name;
  std::vector<uint16_t> groups, sigalgs;
  std::vector<uint8_t> point_formats;
};

// Walks the record by offset, skipping or collecting one field after another. Reads go through
// at(), so a short or empty record throws, and the handler turns that into an empty result instead
// of reading past the end.
std::optional<Hello> ParseHello(const std::string& rec) {
  auto u8 = [&](size_t at) { return static_cast<uint8_t>(rec.at(at)); };
  // TLS sends numbers high byte first.
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(u8(at) << 8 | u8(at + 1)); };
  try {
    // 0x16 marks a handshake record, and 0x01 at offset 5 a ClientHello message.
    if (u8(0) != 0x16 || u8(5) != 0x01) return std::nullopt;
    Hello h;
    // Skips 5 bytes of record header and 4 of handshake header, a type byte and a three-byte
    // length.
    size_t p = 9;
    h.version = u16(p);
    // Steps over the version and the 32-byte random value.
    p += 2 + 32;
    p += 1 + u8(p);  // session id
    size_t n = u16(p);
    // The count is in bytes, two for each suite, so 19 suites are announced as 38.
    for (size_t i = 0; i < n; i += 2) h.suites.push_back(u16(p + 2 + i));
    p += 2 + n;
    p += 1 + u8(p);  // compression methods
    // The extension block starts with its own two-byte length, which sets where the loop stops.
    size_t end = p + 2 + u16(p);
    p += 2;
    while (p < end) {
      uint16_t type = u16(p), len = u16(p + 2);
      size_t d = p + 4;
      h.extensions.push_back(type);
      // Within the extension come a two-byte list length, a type byte and a two-byte name length,
      // so that length sits at offset 3 and the name at 5.
      if (type == 0) h.server_name = rec.substr(d + 5, u16(d + 3));
      if (type == 10)
        for (size_t i = 0; i < u16(d); i += 2) h.groups.push_back(u16(d + 2 + i));
      if (type == 11)
        for (size_t i = 0; i < u8(d); ++i) h.point_formats.push_back(u8(d + 1 + i));
      if (type == 13)
        for (size_t i = 0; i < u16(d); i += 2) h.sigalgs.push_back(u16(d + 2 + i));
      // Moves on by the declared length, so extensions not decoded here are passed over and still
      // recorded in order.
      p = d + len;
    }
    return h;
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

TEST(TLS12Path, TheClientHello) {
  struct Case {
    std::string host;
    bool split;
    std::string want_server_name;  // "" : no server name extension
  } cases[] = {
      {"localhost", false, "localhost"},
      // A reply in two pieces is read whole.
      {"localhost", true, "localhost"},
      // An address is no server name.
      {"127.0.0.1", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.split ? " split" : ""));
    StartTLSListener listener(kStartTLSOK, c.split, After::kRecord);
    auto cl = TLS12Client(c.host, listener.port());
    ASSERT_TRUE(cl);
    // The failure is expected, since the listener closes after recording the hello. What matters
    // is what the client sent before that.
    EXPECT_FALSE(cl->Connect()) << "the listener speaks no TLS";
    listener.Join();
    // The literal is split because the 1 after \x16 would otherwise be read as part of the hex
    // escape. The lengths nest: the name has 0x16 = 22 characters, its 2 header bytes make 0x18 =
    // 24, and the whole comes to 31.
    EXPECT_EQ(listener.request(), std::string("\x30\x1d\x02\x01\x01\x77\x18\x80\x16"
                                              "1.3.6.1.4.1.1466.20037",
                                              31));
    auto hello = ParseHello(listener.hello());
    ASSERT_TRUE(hello) << "no client hello recorded";
    EXPECT_EQ(hello->version, 0x0303);
    const std::vector<uint16_t> offer{0x000a, 0x002f, 0x0035, 0x003c, 0x009c, 0x009d, 0xc009, 0xc00a, 0xc012, 0xc013,
                                      0xc014, 0xc023, 0xc027, 0xc02f, 0xc02b, 0xc030, 0xc02c, 0xcca8, 0xcca9};
    EXPECT_EQ(TLS12CipherSuites(), offer);
    // Safe renegotiation is signalled by the extension or, as OpenSSL 3.0
    // does, by the signalling suite after the offer (RFC 5746 allows both).
    auto suites = hello->suites;
    // The signalling suite counts only in last place, and is removed so that the remaining list
    // can be compared with the offer.
    const bool scsv = !suites.empty() && suites.back() == 0x00ff;
    if (scsv) suites.pop_back();
    // An OpenSSL built without weak suites (Debian's) cannot offer 3DES.
    std::vector<uint16_t> without_3des;
    // Drops two of the 19 suites and keeps the order of the other 17, because the comparison below
    // is order-sensitive too.
    std::copy_if(offer.begin(), offer.end(), std::back_inserter(without_3des),
                 [](uint16_t s) { return s != 0x000a && s != 0xc012; });
    EXPECT_TRUE(suites == offer || suites == without_3des) << ::testing::PrintToString(hello->suites);
    EXPECT_EQ(hello->groups, (std::vector<uint16_t>{23, 24}));
    // Uncompressed first; OpenSSL 3.0 lists the two compressed forms too.
    ASSERT_FALSE(hello->point_formats.empty());
    EXPECT_EQ(hello->point_formats.front(), 0);
    // 0x0201 is RSA with SHA-1. SHA1SignedKeyExchangeIsWarned needs it in the offer, or its server
    // would have no signature algorithm in common with the client.
    EXPECT_EQ(hello->sigalgs, (std::vector<uint16_t>{0x0401, 0x0501, 0x0201, 0x0403, 0x0503}));
    EXPECT_EQ(hello->server_name, c.want_server_name);
    auto has = [&](uint16_t ext) {
      return std::find(hello->extensions.begin(), hello->extensions.end(), ext) != hello->extensions.end();
    };
    // An empty name alone could also mean an extension with nothing in it; for an address the
    // extension must be missing.
    EXPECT_EQ(has(0x0000), !c.want_server_name.empty());
    EXPECT_TRUE(has(0xff01) || scsv) << "renegotiation info";
    EXPECT_TRUE(has(10) && has(11) && has(13));
    EXPECT_FALSE(has(43)) << "no supported_versions: TLS 1.2 only";
  }
}

// The rejection message carries the whole reply in hex, so a refusal can be diagnosed from the
// error text. The last row sends just a header that announces 0x00010001 = 65537 bytes of content,
// with none of them following.
TEST(TLS12Path, StartTLSRefusals) {
  struct Case {
    std::string name, reply, want_prefix;
  } cases[] = {
      {"non-zero result", std::string("\x30\x0c\x02\x01\x01\x78\x07\x0a\x01\x02\x04\x00\x04\x00", 14),
       "STARTTLS rejected: 300c02010178070a010204000400"},
      {"closed before a whole reply", std::string("\x30\x0c\x02\x01", 4), "failed to read STARTTLS response: "},
      {"reply over the limit", std::string("\x30\x84\x00\x01\x00\x01", 6), "failed to read STARTTLS response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Closing after the reply gives the client an end of stream where it still expects bytes.
    StartTLSListener listener(c.reply, false, After::kClose);
    auto cl = TLS12Client("127.0.0.1", listener.port());
    ASSERT_TRUE(cl);
    auto st = cl->Connect();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), StartsWith(c.want_prefix));
    EXPECT_FALSE(cl->conn);
  }
}

TEST(TLS12Path, HandshakeTimesOutAndCloses) {
  StartTLSListener listener(kStartTLSOK, false, After::kRecordAndHold);
  auto cl = TLS12Client("127.0.0.1", listener.port());
  ASSERT_TRUE(cl);
  // The bound is a field of the client and has to be lowered before Connect uses it.
  cl->HandshakeTimeout = 300ms;
  auto st = cl->Connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "handshake timed out");
  // Returns once the client has closed its end, because the listener is blocked in a read until
  // then.
  listener.Join();
  EXPECT_TRUE(listener.peer_closed()) << "the connection is closed on the time-out";
  // A recorded hello shows that the time ran out in the TLS handshake and not in the StartTLS
  // exchange before it.
  EXPECT_FALSE(listener.hello().empty());
}

// The TLS 1.2 path against a server of that age: RSA, and signing its key
// exchange with SHA-1, which the offer still allows (warned).
TEST(TLS12Path, SHA1SignedKeyExchangeIsWarned) {
  TAVRIN_REQUIRE_PROGRAM("openssl");
  testing::TempDir dir;
  {
    // The certificate is self-signed, so the same file serves as the server's certificate and as
    // the client's CA bundle. The client connects by address, hence the IP entry among the
    // alternative names.
    ChildProcessResult gen =
        RunOpenSSL({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir.path() / "key.pem").string(),
                    "-out", (dir.path() / "cert.pem").string(), "-subj", "/CN=old-directory", "-days", "1", "-addext",
                    "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(gen.status, 0) << gen.err;
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  ASSERT_TRUE(ctx);
  // At its higher security levels OpenSSL refuses SHA-1 signatures; level 0 lets this server make
  // one.
  SSL_CTX_set_security_level(ctx.get(), 0);
  // TLS 1.3 does not allow SHA-1 in handshake signatures, so the server is held to 1.2.
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  ASSERT_EQ(SSL_CTX_use_certificate_file(ctx.get(), (dir.path() / "cert.pem").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), (dir.path() / "key.pem").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_set1_sigalgs_list(ctx.get(), "RSA+SHA1"), 1);
  // A signed key exchange (the RSA suites the offer begins with sign none).
  ASSERT_EQ(SSL_CTX_set_cipher_list(ctx.get(), "ECDHE-RSA-AES128-GCM-SHA256"), 1);

  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(lfd, 1);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<bool> handshake_ok{false};
  // Serves one connection in the clear up to the StartTLS reply and hands the same socket to
  // OpenSSL. It uses the test's locals by reference, so it must be joined before they go out of
  // scope.
  std::thread server([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    char req[31];
    if (c >= 0 && testing::RecvExact(c, req, sizeof req) && testing::SendAll(c, kStartTLSOK)) {
      SSL* ssl = SSL_new(ctx.get());
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        handshake_ok = true;
        char buf[256];
        // Keeps the session open until the client closes it, so the server is not the first to
        // hang up.
        while (SSL_read(ssl, buf, sizeof buf) > 0) {
        }
      }
      // Does not close the descriptor: SSL_set_fd leaves it with the caller, which is why close
      // follows.
      SSL_free(ssl);
    }
    if (c >= 0) ::close(c);
  });

  testing::LogCapture logs;
  auto cl = newClient(Section({{"ldap.encryption", "starttls"},
                               {"ldap.server", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))},
                               {"ldap.user_base_dn", "dc=x"},
                               {"ldap.ca_bundle", (dir.path() / "cert.pem").string()},
                               {"ldap.disable_tls13", "true"}}),
                      nullptr);
  ASSERT_TRUE(cl);
  auto st = (*cl)->Connect();
  EXPECT_TRUE(st) << st.error().Message();
  (*cl)->Close();
  // Comes after the client's Close, which ends the server's read loop; the other way round the
  // join would wait for a session still open.
  server.join();
  ::close(lfd);
  EXPECT_TRUE(handshake_ok);
  // Exactly one warning for one handshake, so neither silence nor a repeat passes.
  EXPECT_THAT(logs.Matching("signed the TLS 1.2 key exchange with SHA-1"), ::testing::SizeIs(1))
      << ::testing::PrintToString(logs.Lines());
}

// A server that accepts and then never answers the TLS hello holds no path
// past its bound (20 s by default; shortened here).
TEST(ClientConnect, SilentServersAreBounded) {
  // Under ldaps the TLS handshake is part of dialling, so its time-out carries the dial prefix.
  // Under starttls the dial has already succeeded, and the message stands alone.
  struct Case {
    std::string name, encryption, tls12;
    std::string reply;  // the StartTLS reply the listener sends; "" none
    std::string want_error;
  } cases[] = {
      {"ldaps", "ldaps", "false", "", "dial ldap server failed: handshake timed out"},
      {"starttls", "starttls", "false", kStartTLSOK, "handshake timed out"},
      {"starttls, TLS 1.2 path", "starttls", "true", kStartTLSOK, "handshake timed out"},
      {"starttls, TLS 1.2 path, no StartTLS reply", "starttls", "true", "",
       "failed to read STARTTLS response: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With ldaps the client sends its TLS hello at once, so the listener takes the first 31 bytes
    // of that for the request. This does no harm, as the test looks at nothing but the silence and
    // the close.
    StartTLSListener listener(c.reply, false, After::kRecordAndHold);
    auto cl = newClient(Section({{"ldap.encryption", c.encryption},
                                 {"ldap.server", "127.0.0.1:" + std::to_string(listener.port())},
                                 {"ldap.user_base_dn", "dc=x"},
                                 {"ldap.disable_tls13", c.tls12}}),
                        nullptr);
    ASSERT_TRUE(cl);
    (*cl)->DialTimeout = 300ms;
    (*cl)->HandshakeTimeout = 300ms;
    (*cl)->RequestTimeout = 300ms;
    auto st = (*cl)->Connect();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want_error);
    EXPECT_FALSE((*cl)->conn);
    // Waits for the listener to see the connection end, so peer_closed() is final when it is read.
    listener.Join();
    EXPECT_TRUE(listener.peer_closed()) << "the client gave up and closed";
  }
}

}  // namespace
}  // namespace tavrin::security::providers::ldapprovider
