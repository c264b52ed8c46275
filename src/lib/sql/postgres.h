// The PostgreSQL backend over libpq: a small pool of connections opened with
// keyword/value parameters (never a formatted connection string, so no value
// can smuggle in another parameter). Statements are written with "?"
// placeholders like every other backend's and numbered here; values travel
// as parameters, blobs in binary form, and come back typed by their column
// type (integers, floats, booleans as 0/1, bytea as blobs, the rest as text).
//
// A statement that fails inside a transaction aborts it on the server: every
// later statement fails until the end, and the commit reports the rollback.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/sql/sql.h"

namespace tavrin::sql {

struct PostgresOptions {
  std::string host;  // a host name, an address, or a directory holding the unix socket
  std::string port;
  std::string user;
  std::string password;
  std::string dbname;
  std::string sslmode = "disable";  // any libpq mode: disable, require, verify-full, ...
  std::string timezone = "UTC";
  int max_connections = 4;
  // How long a caller waits for a free connection of the pool.
  std::chrono::milliseconds pool_wait{10000};
  int connect_timeout_seconds = 10;
};

// The SQLSTATE of a failed statement, as payload of its error ("23505" for a
// unique violation).
struct PostgresErrorCode {
  std::string sqlstate;
};

class PostgresDB : public Database {
 public:
  struct Impl;
  explicit PostgresDB(std::unique_ptr<Impl> impl);
  ~PostgresDB() override;
  PostgresDB(const PostgresDB&) = delete;
  PostgresDB& operator=(const PostgresDB&) = delete;

  Dialect dialect() const override { return Dialect::PostgreSQL; }
  util::Result<std::shared_ptr<TxSession>> Begin() override;
  util::Result<std::shared_ptr<Conn>> AcquireConn(std::stop_token stop) override;
  // Closes the idle connections; every transaction must be finished before.
  void Close() override;

  util::Result<ExecResult> ExecRC(std::string_view sql, const Args& args = {}) override;
  util::Result<Rows> QueryRC(std::string_view sql, const Args& args = {}) override;
  Row QueryRow(std::string_view sql, const Args& args = {}) override;

 protected:
  util::Status CheckStatement(std::string_view sql) override;

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects once (so that a wrong address or password shows here) and keeps
// that connection in the pool.
util::Result<std::unique_ptr<PostgresDB>> OpenPostgres(const PostgresOptions& options);

}  // namespace tavrin::sql
