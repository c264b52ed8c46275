// An OpenLDAP server for tests: slapd with a generated slapd.conf and an
// mdb database in the peer's temporary directory, plain LDAP (StartTLS
// offered) on port() and LDAPS on ldaps_port(), both on 127.0.0.1, with a
// certificate for localhost, 127.0.0.1 and ::1 signed by a test CA. The
// suffix entry exists from the start; the test's entries are loaded with
// ldapadd as the root DN once the server is ready.
//
//   testing::SlapdPeer slapd("dn: uid=alice,dc=tavrin,dc=test\nobjectClass: inetOrgPerson\n...");
//   TAVRIN_START_PEER(slapd);
//   ... ldaps://127.0.0.1:<slapd.ldaps_port()>, trusting slapd.ca_file() ...
//
// Passwords in the LDIF are kept as written (clear text), which slapd's
// simple bind compares as they are.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testing/peer.h"
#include "testing/tlsfiles.h"

namespace tavrin::testing {

class SlapdPeer : public PeerServer {
 public:
  struct Options {
    std::string suffix = "dc=tavrin,dc=test";
    // The server's TLS priorities (slapd's TLSCipherSuite, in the TLS
    // library's own syntax); "" keeps slapd's default. "NORMAL:-VERS-TLS1.3"
    // makes a server that speaks at most TLS 1.2.
    std::string tls_cipher_suite;
  };

  explicit SlapdPeer(std::string ldif);
  SlapdPeer(std::string ldif, Options options);

  int ldaps_port() const { return ldaps_port_; }
  const std::string& suffix() const { return options_.suffix; }
  std::string root_dn() const { return "cn=admin," + options_.suffix; }
  const std::string& root_password() const { return root_password_; }
  // The PEM file of the CA that signed the server's certificate.
  const std::filesystem::path& ca_file() const { return ca_.cert; }

  // More entries (ldapadd) or changes (ldapmodify) while the server runs.
  util::Status Add(const std::string& ldif);
  util::Status Modify(const std::string& ldif);

 protected:
  util::Status Prepare() override;
  std::vector<std::string> Arguments() override;
  util::Status AfterStart() override;

 private:
  util::Status RunLdif(const std::string& tool, const std::string& ldif);

  std::string ldif_;
  Options options_;
  std::string root_password_ = "admin-secret";
  CertKey ca_, server_;
  int ldaps_port_ = 0;
  int ldif_count_ = 0;
};

}  // namespace tavrin::testing
