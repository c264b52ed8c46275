/*
 * Checks SlapdPeer from outside, with the ldapwhoami and openssl programs as clients. The first
 * test binds as alice over LDAPS and StartTLS, then changes the running directory and binds again
 * to see the effect. The second limits the server's TLS versions and tries a handshake with each
 * of two versions. Both trust only what ca_file() names, so they exercise the generated
 * certificates as well.
 */
#include "testing/slapd.h"

#include <gtest/gtest.h>

#include "testing/process.h"
#include "testing/testing.h"

namespace tavrin::testing {
namespace {

// The ou=people entry comes first because ldapadd works through the text in order and alice needs
// her parent. The blank line is what separates the two entries.
constexpr const char* kSlapdTree =
    "dn: ou=people,dc=tavrin,dc=test\nobjectClass: organizationalUnit\nou: people\n\n"
    "dn: uid=alice,ou=people,dc=tavrin,dc=test\nobjectClass: inetOrgPerson\nuid: alice\ncn: Alice\nsn: A\n"
    "userPassword: alice-pw\n";

struct WhoAmIRun {
  int status;
  std::string out, err;
};

// ldapwhoami as alice, trusting the peer's CA (the environment takes
// precedence over the system configuration file).
WhoAmIRun WhoAmI(const SlapdPeer& slapd, std::vector<std::string> extra, std::string password = "alice-pw") {
  std::vector<std::string> args{"ldapwhoami", "-x", "-D", "uid=alice,ou=people,dc=tavrin,dc=test", "-w", password};
  // The extra arguments carry the server's address, and -ZZ where StartTLS is wanted.
  args.insert(args.end(), extra.begin(), extra.end());
  ChildProcess p({.args = std::move(args), .env = {"LDAPTLS_CACERT=" + slapd.ca_file().string()}});
  int st = p.Wait();
  return {st, p.Stdout(), p.Stderr()};
}

TEST(SlapdPeer, ServesTheTreeOverLdapsAndStartTLS) {
  TAVRIN_REQUIRE_PROGRAM("ldapwhoami");
  SlapdPeer slapd(kSlapdTree);
  TAVRIN_START_PEER(slapd);

  // -ZZ makes the client give up if StartTLS fails, so that case cannot pass over plain LDAP. The
  // wrong password shows that a zero exit status really depends on the bind.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string password;
    bool ok;
  } cases[] = {
      {"ldaps", {"-H", "ldaps://127.0.0.1:" + std::to_string(slapd.ldaps_port())}, "alice-pw", true},
      {"starttls", {"-ZZ", "-H", "ldap://127.0.0.1:" + std::to_string(slapd.port())}, "alice-pw", true},
      {"wrong password", {"-H", "ldaps://127.0.0.1:" + std::to_string(slapd.ldaps_port())}, "nope", false},
  };
  for (const auto& c : cases) {
    auto r = WhoAmI(slapd, c.args, c.password);
    EXPECT_EQ(r.status == 0, c.ok) << c.name << ": " << r.err;
    if (c.ok) {
      EXPECT_EQ(r.out, "dn:uid=alice,ou=people,dc=tavrin,dc=test\n") << c.name;
    }
  }

  // Entries added later are there at once.
  ASSERT_TRUE(
      slapd.Add("dn: uid=bob,ou=people,dc=tavrin,dc=test\nobjectClass: inetOrgPerson\nuid: bob\ncn: Bob\n"
                "sn: B\nuserPassword: bob-pw\n"));
  // "replace" removes the old value, so afterwards the old password must fail and the new one
  // work; the first call below uses WhoAmI's default, alice-pw.
  ASSERT_TRUE(
      slapd.Modify("dn: uid=alice,ou=people,dc=tavrin,dc=test\nchangetype: modify\n"
                   "replace: userPassword\nuserPassword: changed\n"));
  EXPECT_NE(WhoAmI(slapd, {"-H", "ldaps://127.0.0.1:" + std::to_string(slapd.ldaps_port())}).status, 0);
  EXPECT_EQ(WhoAmI(slapd, {"-H", "ldaps://127.0.0.1:" + std::to_string(slapd.ldaps_port())}, "changed").status, 0);
}

TEST(SlapdPeer, TlsPrioritiesCapTheVersion) {
  TAVRIN_REQUIRE_PROGRAM("openssl");
  SlapdPeer slapd(kSlapdTree, {.tls_cipher_suite = "NORMAL:-VERS-TLS1.3"});
  TAVRIN_START_PEER(slapd);
  // With -verify_return_error a certificate that does not verify ends the handshake, so status 0
  // means that both the version and the chain were accepted.
  auto handshake = [&](const char* version) {
    ChildProcess p({.args = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(slapd.ldaps_port()),
                             version, "-CAfile", slapd.ca_file().string(), "-verify_return_error"}});
    return p.Wait();
  };
  // Serves as the control: it shows that the server is up and its certificate accepted, so the
  // failure on the next line comes from the version.
  EXPECT_EQ(handshake("-tls1_2"), 0);
  EXPECT_NE(handshake("-tls1_3"), 0) << "the server must not speak TLS 1.3";
}

}  // namespace
}  // namespace tavrin::testing
