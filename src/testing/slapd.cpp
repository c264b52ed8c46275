/*
 * Sets up a slapd process and fills its directory through the OpenLDAP command-line tools. Prepare
 * writes the certificates, an empty database directory and the configuration; Arguments points
 * slapd at that file and at both ports; AfterStart needs the running server, since it adds the
 * suffix entry and then the test's entries over LDAP. Add and Modify take the same path through
 * RunLdif, which binds as the root DN.
 */
#include "testing/slapd.h"

#include <fstream>

namespace tavrin::testing {

namespace fs = std::filesystem;

SlapdPeer::SlapdPeer(std::string ldif) : SlapdPeer(std::move(ldif), Options{}) {}

SlapdPeer::SlapdPeer(std::string ldif, Options options)
    : PeerServer({"slapd", "/usr/sbin/slapd"}), ldif_(std::move(ldif)), options_(std::move(options)) {}

util::Status SlapdPeer::Prepare() {
  const fs::path d = dir();
  // Made on the first attempt only, so a retry keeps the same CA; the LDAPS port and the database
  // are new each time.
  if (ca_.cert.empty()) {
    ca_ = MakeCA(d / "tls", "ca");
    server_ = MakeSignedCert(d / "tls", "server", ca_, "localhost", CertUse::Server);
  }
  ldaps_port_ = FreePort();
  // A fresh database per attempt: a server that died on a taken port may
  // have left its files behind.
  std::error_code ec;
  // An error in removing is ignored, as on the first attempt there is nothing to remove, while
  // create_directories throws if it fails.
  fs::remove_all(d / "db", ec);
  fs::create_directories(d / "db");

  std::ofstream conf(d / "slapd.conf");
  // The order matters: inetorgperson builds on cosine, and cosine on core.
  for (const char* schema : {"core", "cosine", "inetorgperson", "nis"})
    conf << "include /etc/ldap/schema/" << schema << ".schema\n";
  conf << "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
       << "pidfile " << (d / "slapd.pid").string() << "\n"
       << "argsfile " << (d / "slapd.args").string() << "\n"
       << "TLSCertificateFile " << server_.cert.string() << "\n"
       << "TLSCertificateKeyFile " << server_.key.string() << "\n"
       << "TLSCACertificateFile " << ca_.cert.string() << "\n";
  // A global directive, so it must stand before the database line, after which directives belong
  // to that database.
  if (!options_.tls_cipher_suite.empty()) conf << "TLSCipherSuite " << options_.tls_cipher_suite << "\n";
  // The size limit is 256 MiB. slapd uses the first access rule that matches, so the userPassword
  // rule has to precede the general one, or passwords would be readable. The root DN is not bound
  // by these rules, which is why loading works although they grant others no write access to
  // entries.
  conf << "database mdb\n"
       << "maxsize 268435456\n"
       // A test's directory needs no durability; bulk loads go fast.
       << "dbnosync\n"
       << "suffix \"" << options_.suffix << "\"\n"
       << "rootdn \"" << root_dn() << "\"\n"
       << "rootpw " << root_password_ << "\n"
       << "directory " << (d / "db").string() << "\n"
       << "index objectClass eq\nindex uid eq\nindex member eq\n"
       // Passwords are for binding only; everything else is readable, also
       // anonymously (the anonymous-search case needs it).
       << "access to attrs=userPassword by anonymous auth by self write by * none\n"
       << "access to * by * read\n";
  if (!conf) return util::Fail("writing slapd.conf");
  return util::Ok();
}

std::vector<std::string> SlapdPeer::Arguments() {
  // Both addresses form one argument, as -h takes a space-separated list. Giving -d, even with
  // level 0, keeps slapd in the foreground instead of detaching from its parent.
  return {
      "-f", (dir() / "slapd.conf").string(),
      "-h", "ldap://127.0.0.1:" + std::to_string(port()) + "/ ldaps://127.0.0.1:" + std::to_string(ldaps_port_) + "/",
      "-d", "0"};
}

util::Status SlapdPeer::AfterStart() {
  // The suffix entry: its first component names the attribute it carries.
  std::string first = options_.suffix.substr(0, options_.suffix.find(','));
  // For "dc=tavrin,dc=test" the first component is "dc=tavrin", so attr is "dc" and value
  // "tavrin". The entry then needs organization beside dcObject, because dcObject is auxiliary and
  // cannot stand alone, and organization in turn requires o.
  auto eq = first.find('=');
  if (eq == std::string::npos) return util::Fail("suffix without a naming attribute: " + options_.suffix);
  std::string attr = first.substr(0, eq), value = first.substr(eq + 1);
  std::string root = "dn: " + options_.suffix + "\n";
  if (attr == "dc")
    root += "objectClass: dcObject\nobjectClass: organization\no: " + value + "\ndc: " + value + "\n";
  else if (attr == "o")
    root += "objectClass: organization\no: " + value + "\n";
  else
    return util::Fail("suffix must begin with dc= or o=: " + options_.suffix);
  // The suffix entry goes in first: the server refuses an entry whose parent does not exist.
  if (auto st = RunLdif("ldapadd", root); !st) return st;
  if (ldif_.empty()) return util::Ok();
  return RunLdif("ldapadd", ldif_);
}

util::Status SlapdPeer::Add(const std::string& ldif) { return RunLdif("ldapadd", ldif); }
util::Status SlapdPeer::Modify(const std::string& ldif) { return RunLdif("ldapmodify", ldif); }

util::Status SlapdPeer::RunLdif(const std::string& tool, const std::string& ldif) {
  fs::path file = dir() / ("load-" + std::to_string(++ldif_count_) + ".ldif");
  {
    // The block closes the stream, so the text is on file before the tool opens it.
    std::ofstream out(file);
    out << ldif;
    if (!out) return util::Fail("writing " + file.string());
  }
  // LDAPNOINIT keeps the tool from reading the machine's or the user's LDAP defaults.
  return RunTool({tool, "-x", "-H", "ldap://127.0.0.1:" + std::to_string(port()), "-D", root_dn(), "-w", root_password_,
                  "-f", file.string()},
                 {"LDAPNOINIT=1"});
}

}  // namespace tavrin::testing
