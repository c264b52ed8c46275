#include "security/providers/samlprovider/keystore.h"

#include <sys/stat.h>

#include <fmt/core.h>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tavrin::security::providers::samlprovider {
namespace {

using namespace std::chrono_literals;
using testing::RunShell;
using testing::TempDir;

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

mode_t CurrentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(KeyStore, NewPairWrittenWithModesAndTheCertificateFields) {
  TAVRIN_REQUIRE_PROGRAM("openssl");
  TempDir tmp;
  const auto dir = tmp / "a" / "saml";
  auto r = NewX509KeyStore(dir.string());
  ASSERT_FALSE(r.error) << r.error->Message();
  ASSERT_TRUE(r.store);
  EXPECT_EQ(ModeOf(dir / "key.pem"), 0600u);
  EXPECT_EQ(ModeOf(dir / "cert.pem"), 0666u & ~CurrentUmask());
  EXPECT_EQ(ModeOf(dir), 0777u & ~CurrentUmask());

  const auto key_text = testing::ReadFile(dir / "key.pem");
  EXPECT_TRUE(key_text.starts_with("-----BEGIN PRIVATE KEY-----\n")) << key_text.substr(0, 40);
  auto key = RunShell("openssl pkey -noout -text -in '" + (dir / "key.pem").string() + "' 2>&1");
  EXPECT_EQ(key.exit_code, 0) << key.output;
  EXPECT_NE(key.output.find("Private-Key: (2048 bit"), std::string::npos) << key.output;

  auto x = RunShell("openssl x509 -noout -text -in '" + (dir / "cert.pem").string() + "' 2>&1");
  ASSERT_EQ(x.exit_code, 0) << x.output;
  for (const char* want : {"Version: 3 (0x2)", "Serial Number: 0 (0x0)", "Signature Algorithm: sha256WithRSAEncryption",
                           "Issuer: C = US, O = \"Vantrel, Inc.\"", "Subject: C = US, O = \"Vantrel, Inc.\"",
                           "Public-Key: (2048 bit)", "X509v3 Key Usage: critical\n                Digital Signature\n",
                           "X509v3 Basic Constraints: critical\n                CA:FALSE"}) {
    EXPECT_NE(x.output.find(want), std::string::npos) << want << "\n" << x.output;
  }
  EXPECT_EQ(x.output.find("Extended Key Usage"), std::string::npos) << x.output;
  // Valid from five minutes ago for 1825 days.
  auto ends = RunShell("openssl x509 -noout -checkend " + std::to_string(1824 * 86400) + " -in '" +
                       (dir / "cert.pem").string() + "'");
  EXPECT_EQ(ends.exit_code, 0) << ends.output;
  ends = RunShell("openssl x509 -noout -checkend " + std::to_string(1826 * 86400) + " -in '" +
                  (dir / "cert.pem").string() + "'");
  EXPECT_NE(ends.exit_code, 0) << ends.output;
  // The key in the store is the key on disk, the certificate its DER form.
  auto der =
      RunShell("openssl x509 -outform DER -in '" + (dir / "cert.pem").string() + "' | od -An -v -tx1 | tr -d ' \\n'");
  std::string hex;
  for (unsigned char c : r.store->CertificateDER()) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(der.output, hex);
  EXPECT_EQ(r.store->PrivateKeyPEM(), key_text);
}

TEST(KeyStore, AnExistingPairIsLoadedUnchanged) {
  TempDir tmp;
  auto first = NewX509KeyStore(tmp.path().string());
  ASSERT_TRUE(first.store);
  const auto cert = testing::ReadFile(tmp / "cert.pem");
  auto again = NewX509KeyStore(tmp.path().string());
  ASSERT_FALSE(again.error) << again.error->Message();
  ASSERT_TRUE(again.store);
  EXPECT_EQ(again.store->CertificateDER(), first.store->CertificateDER());
  EXPECT_EQ(again.store->PrivateKeyPEM(), first.store->PrivateKeyPEM());
  EXPECT_EQ(testing::ReadFile(tmp / "cert.pem"), cert);
}

TEST(KeyStore, AnExpiredOrUnreadableCertificateIsReplacedWithTheReason) {
  TempDir tmp;
  auto first = NewX509KeyStore(tmp.path().string());
  ASSERT_TRUE(first.store);
  // 1826 days on, the certificate has expired.
  auto later = NewX509KeyStore(tmp.path().string(), std::chrono::system_clock::now() + std::chrono::hours(24 * 1826));
  ASSERT_TRUE(later.error);
  EXPECT_EQ(later.error->Message(), "expired cert, regenerate");
  ASSERT_TRUE(later.store);
  EXPECT_NE(later.store->CertificateDER(), first.store->CertificateDER());
  EXPECT_NE(later.store->PrivateKeyPEM(), first.store->PrivateKeyPEM());
  EXPECT_EQ(testing::ReadFile(tmp / "key.pem"), later.store->PrivateKeyPEM());

  tmp.Write("cert.pem", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n");
  auto bad = NewX509KeyStore(tmp.path().string());
  ASSERT_TRUE(bad.error);
  EXPECT_TRUE(bad.error->Message().starts_with("failed to parse certificate: ")) << bad.error->Message();
  ASSERT_TRUE(bad.store);
  EXPECT_TRUE(testing::ReadFile(tmp / "cert.pem").starts_with("-----BEGIN CERTIFICATE-----\nMII"));
}

TEST(KeyStore, KeyFileProblemsGiveNoStoreAndMakeNoPair) {
  TAVRIN_REQUIRE_PROGRAM("openssl");
  TempDir tmp;
  ASSERT_TRUE(NewX509KeyStore(tmp.path().string()).store);
  const auto cert = testing::ReadFile(tmp / "cert.pem");
  ASSERT_EQ(RunShell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" +
                     (tmp / "ec.pem").string() + "' 2>&1")
                .exit_code,
            0);
  struct Case {
    std::string key;
    std::string error_prefix;
  } cases[] = {
      {testing::ReadFile(tmp / "ec.pem"), "Type assertion failed for key"},
      {"no pem here\n", "Failed to parse PEM block containing the key"},
      {"-----BEGIN PRIVATE KEY-----\naGVsbG8=\n-----END PRIVATE KEY-----\n", "Failed to parse key: "},
  };
  for (const auto& c : cases) {
    tmp.Write("key.pem", c.key);
    auto r = NewX509KeyStore(tmp.path().string());
    ASSERT_TRUE(r.error) << c.error_prefix;
    EXPECT_TRUE(r.error->Message().starts_with(c.error_prefix)) << r.error->Message();
    EXPECT_FALSE(r.store) << c.error_prefix;
    EXPECT_EQ(testing::ReadFile(tmp / "key.pem"), c.key);
    EXPECT_EQ(testing::ReadFile(tmp / "cert.pem"), cert);
  }
  // A certificate file without any PEM block.
  ASSERT_TRUE(
      GenerateKeyPair((tmp / "cert.pem").string(), (tmp / "key.pem").string(), std::chrono::system_clock::now()));
  tmp.Write("cert.pem", "nothing\n");
  auto r = LoadKeyPair((tmp / "cert.pem").string(), (tmp / "key.pem").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Failed to parse PEM block containing the cert");
}

TEST(KeyStore, AMissingFileMakesANewPairAndAnUnmakeableDirectoryFails) {
  TempDir tmp;
  tmp.Write("key.pem", "stale\n");
  auto r = NewX509KeyStore(tmp.path().string());
  EXPECT_FALSE(r.error);
  ASSERT_TRUE(r.store);
  EXPECT_TRUE(testing::ReadFile(tmp / "key.pem").starts_with("-----BEGIN PRIVATE KEY-----"));

  tmp.Write("file", "x");
  auto bad = NewX509KeyStore((tmp / "file" / "saml").string());
  ASSERT_TRUE(bad.error);
  EXPECT_TRUE(bad.error->Message().starts_with("Failed to create directory " + (tmp / "file" / "saml").string() + ": "))
      << bad.error->Message();
  EXPECT_FALSE(bad.store);
}

}  // namespace
}  // namespace tavrin::security::providers::samlprovider
