/*
 * Checks generated key pairs against the ssh-keygen program, which acts as an independent reader
 * of both formats. For each key type, the pair is written to a temporary directory, the public key
 * is derived again from the private one, and the fingerprint is recomputed from each file.
 * Separate tests cover uniqueness and rejected type names.
 */
#include "lib/pwgen/sshkey.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "lib/util/text.h"
#include "testing/testing.h"

namespace tavrin::pwgen {
namespace {

// Runs a command, returning its standard output; fails the test on a
// non-zero exit.
std::string RunCommand(const std::string& cmd) {
  // Error output is merged into the result so that a failing command's message appears in the test
  // output.
  auto r = testing::RunShell(cmd + " 2>&1");
  EXPECT_EQ(r.exit_code, 0) << cmd << "\n" << r.output;
  return r.output;
}

// Single quotes keep the shell from splitting or expanding the path, provided the path contains no
// single quote itself.
std::string Quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

struct KeyCase {
  std::string type;
  std::string wire_name;  // first field of the authorized-keys line
  std::string pem_label;  // of the private key
  std::string ssh_kind;   // last field of ssh-keygen -l
  std::string bits;       // first field of ssh-keygen -l
  friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << '"' << c.type << '"'; }
};

class SSHKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SSHKeys, AcceptedBySSHKeygen) {
  TAVRIN_REQUIRE_PROGRAM("ssh-keygen");
  const KeyCase& c = GetParam();
  auto pair = GenerateSSHKeyPair(c.type);
  ASSERT_TRUE(pair) << pair.error().Message();

  EXPECT_EQ(pair->private_key.rfind("-----BEGIN " + c.pem_label + "-----\n", 0), 0u) << pair->private_key;
  EXPECT_TRUE(pair->private_key.ends_with("-----END " + c.pem_label + "-----\n"));
  ASSERT_TRUE(pair->public_key.ends_with("\n"));
  // The wire form opens with the type name's 32-bit length, which is below 256, so its first three
  // bytes are zero and encode as "AAAA".
  EXPECT_EQ(pair->public_key.rfind(c.wire_name + " AAAA", 0), 0u) << pair->public_key;
  EXPECT_EQ(pair->fingerprint.rfind("SHA256:", 0), 0u);
  EXPECT_EQ(pair->fingerprint.size(), 7u + 43u);  // 32 bytes, unpadded base64

  testing::TempDir dir;
  auto priv = dir.Write("id", pair->private_key);
  ASSERT_EQ(chmod(priv.c_str(), 0600), 0);  // ssh-keygen refuses keys others may read
  auto pub = dir.Write("key.pub", pair->public_key);

  // ssh-keygen derives the same public key from our private key...
  std::string derived = RunCommand("ssh-keygen -y -f " + Quoted(priv));
  // The whole line is compared, so the match also requires that neither side carries a comment.
  EXPECT_EQ(std::string(util::TrimSpace(derived)), std::string(util::TrimSpace(pair->public_key)));

  // ...and computes our fingerprint from both files.
  for (const auto& file : {pub, priv}) {
    std::string listed = RunCommand("ssh-keygen -l -E sha256 -f " + Quoted(file));
    std::istringstream fields(listed);
    std::string bits, fp;
    // The listing begins with the key size and the fingerprint; the key kind is in parentheses at
    // the end.
    fields >> bits >> fp;
    EXPECT_EQ(bits, c.bits) << listed;
    EXPECT_EQ(fp, pair->fingerprint) << listed;
    EXPECT_TRUE(std::string(util::TrimSpace(listed)).ends_with("(" + c.ssh_kind + ")")) << listed;
  }
}

INSTANTIATE_TEST_SUITE_P(Types, SSHKeys,
                         ::testing::Values(KeyCase{"rsa", "ssh-rsa", "PRIVATE KEY", "RSA", "3072"},
                                           KeyCase{"ecdsa", "ecdsa-sha2-nistp256", "PRIVATE KEY", "ECDSA", "256"},
                                           KeyCase{"ed25519", "ssh-ed25519", "OPENSSH PRIVATE KEY", "ED25519", "256"},
                                           KeyCase{"", "ssh-ed25519", "OPENSSH PRIVATE KEY", "ED25519", "256"}),
                         [](const auto& info) {
                           // GoogleTest does not accept an empty parameter name, so the case with
                           // the empty type needs one of its own.
                           return info.param.type.empty() ? std::string("default") : info.param.type;
                         });

TEST(GenerateSSHKeyPair, FreshKeysEachTime) {
  auto a = GenerateSSHKeyPair("ed25519"), b = GenerateSSHKeyPair("ed25519");
  ASSERT_TRUE(a && b);
  // A generator that returned a fixed or cached key would pass the ssh-keygen checks but fail
  // here.
  EXPECT_NE(a->fingerprint, b->fingerprint);
  EXPECT_NE(a->private_key, b->private_key);
}

TEST(GenerateSSHKeyPair, InvalidType) {
  // The uppercase name and the trailing space show that the type is neither case-folded nor
  // trimmed.
  for (const std::string type : {"dsa", "RSA", "ed25519 "}) {
    auto r = GenerateSSHKeyPair(type);
    ASSERT_FALSE(r) << type;
    EXPECT_EQ(r.error().Message(), "cannot regenerate key: type \"" + type + "\" is invalid");
  }
}

}  // namespace
}  // namespace tavrin::pwgen
