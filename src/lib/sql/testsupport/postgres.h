// A PostgreSQL server for tests: a new cluster made by initdb in the peer's
// temporary directory, listening only on a unix socket there (no TCP port),
// with trust authentication for the user "tavrin". The server refuses to run
// as root, so under root the cluster belongs to an unprivileged account
// ("postgres", else "nobody") and the programs run as that account.
//
//   PostgresPeer pg;
//   TAVRIN_START_PEER(pg);
//   auto db = pg.NewDatabase("users");  // a fresh, empty database
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/sql/postgres.h"
#include "testing/peer.h"

namespace tavrin::sql::testsupport {

class PostgresPeer : public testing::PeerServer {
 public:
  PostgresPeer();

  // Connection options for a database of this server.
  PostgresOptions Options(const std::string& dbname = "postgres") const;
  // Creates a database of that name and connects to it.
  util::Result<std::unique_ptr<PostgresDB>> NewDatabase(const std::string& dbname);

 protected:
  util::Status Prepare() override;
  std::vector<std::string> Arguments() override;
  std::optional<std::string> ReadyText() override { return "database system is ready to accept connections"; }

 private:
  // The command prefix that runs a program as the cluster's owner (empty
  // when not root).
  std::vector<std::string> AsOwner() const;

  std::string bin_dir_;
  bool as_root_ = false;
  unsigned uid_ = 0, gid_ = 0;
};

}  // namespace tavrin::sql::testsupport
