/*
 * Builds the command lines for a throwaway PostgreSQL cluster: initdb once, then the server
 * itself. Prepare() has to come first, as it finds the program directory and, under root, the uid
 * and gid that AsOwner() turns into setpriv options for both commands. Options() then points
 * clients at the socket in dir(), and NewDatabase() uses it twice, first to create a database and
 * then to connect to it.
 */
#include "lib/sql/testsupport/postgres.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>

namespace tavrin::sql::testsupport {

namespace {

std::vector<std::string> ServerCandidates() {
  // Under root the program started is setpriv, which then runs the server.
  if (::geteuid() == 0) return {"setpriv"};
  return {"/usr/lib/postgresql/*/bin/postgres", "postgres"};
}

}  // namespace

PostgresPeer::PostgresPeer() : PeerServer(ServerCandidates()), as_root_(::geteuid() == 0) {}

std::vector<std::string> PostgresPeer::AsOwner() const {
  if (!as_root_) return {};
  // setpriv wants to be told what becomes of the supplementary groups when the gid changes;
  // clearing them also drops root's.
  return {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups"};
}

util::Status PostgresPeer::Prepare() {
  std::string server = testing::FindPeerProgram({"/usr/lib/postgresql/*/bin/postgres", "postgres"});
  if (server.empty()) return util::Fail(util::Errorf("%w: postgres", testing::ErrPeerMissing));
  // initdb is taken from the server's own directory, so both programs come from one installation.
  bin_dir_ = std::filesystem::path(server).parent_path().string();
  std::filesystem::path data = dir() / "data";
  if (std::filesystem::exists(data / "PG_VERSION")) return util::Ok();  // a retry on another port
  if (as_root_) {
    const passwd* pw = ::getpwnam("postgres");
    if (!pw) pw = ::getpwnam("nobody");
    if (!pw) return util::Fail("no unprivileged account to run PostgreSQL as");
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    // initdb already runs as this account and creates "data" itself, so the directory around it
    // must change owner first.
    if (::chown(dir().c_str(), uid_, gid_) != 0) return util::Fail(util::ErrnoError("chown " + dir().string()));
  }
  std::vector<std::string> args;
  if (as_root_) {
    args.push_back("setpriv");
    for (auto& a : AsOwner()) args.push_back(std::move(a));
  }
  for (std::string a : {bin_dir_ + "/initdb", std::string("-D"), data.string(), std::string("-U"),
                        std::string("tavrin"), std::string("--auth=trust"), std::string("-E"), std::string("UTF8"),
                        std::string("--locale=C"), std::string("--no-sync")})
    args.push_back(std::move(a));
  return RunTool(std::move(args));
}

std::vector<std::string> PostgresPeer::Arguments() {
  std::vector<std::string> args = AsOwner();
  // After setpriv's options comes the program it runs; without root the list holds the server's
  // options alone.
  if (as_root_) args.push_back(bin_dir_ + "/postgres");
  for (std::string a : {std::string("-D"), (dir() / "data").string(), std::string("-k"), dir().string(),
                        std::string("-c"), std::string("listen_addresses="), std::string("-p"), std::to_string(port()),
                        std::string("-F"), std::string("-c"), std::string("max_connections=40")})
    args.push_back(std::move(a));
  return args;
}

PostgresOptions PostgresPeer::Options(const std::string& dbname) const {
  PostgresOptions o;
  // Given a directory as host, libpq looks for the unix socket there; the port still counts, being
  // part of the socket's file name.
  o.host = dir().string();
  o.port = std::to_string(port());
  o.user = "tavrin";
  o.dbname = dbname;
  return o;
}

util::Result<std::unique_ptr<PostgresDB>> PostgresPeer::NewDatabase(const std::string& dbname) {
  // CREATE DATABASE needs an existing database to be sent from: the default of Options(),
  // "postgres".
  auto admin = OpenPostgres(Options());
  if (!admin) return util::Fail(admin.error());
  // The name comes from the test itself; quoted all the same.
  if (auto r = (*admin)->ExecRC("CREATE DATABASE \"" + dbname + "\""); !r) return util::Fail(r.error());
  (*admin)->Close();
  return OpenPostgres(Options(dbname));
}

}  // namespace tavrin::sql::testsupport
