// The fixture of the store's tests: every test runs on SQLite (a file in a
// temporary directory) and on PostgreSQL (one server for the test program,
// a fresh database per test), with settings of its own and the in-memory
// sensor database holding a real stored-secret crypter.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "domain/crypt.h"
#include "domain/fake/fake.h"
#include "lib/sql/sqlite.h"
#include "lib/sql/testsupport/postgres.h"
#include "lib/vxexception/vxexception.h"
#include "security/datastore/userdb/userdb.h"
#include "testing/testing.h"

namespace tavrin::security::datastore::userdb {

enum class Backend { SQLite, PostgreSQL };
inline void PrintTo(Backend b, std::ostream* os) { *os << (b == Backend::SQLite ? "SQLite" : "PostgreSQL"); }

// The HTTP status an error carries (0 without one).
inline int StatusOf(const util::Error& e) {
  auto ex = vxexception::Exception::FromError(e);
  return ex ? ex->HTTPStatusCode() : 0;
}

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::SQLite ? "SQLite" : "PostgreSQL";
}

class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    RestrictUsersToOneRole = true;
    auto key = domain::GenerateAES256Key();
    ASSERT_TRUE(key);
    auto crypter = domain::NewCrypterWithKey(*key);
    ASSERT_TRUE(crypter);
    crypter_ = std::shared_ptr<const domain::StringCrypter>(std::move(*crypter));
    sensor_db_.With([&](auto& s) { s.crypter = crypter_; });
    settings_ = std::make_unique<serversettings::ServerSettings>();
    if (GetParam() == Backend::PostgreSQL) {
      auto& peer = Peer();
      if (peer.error) {
        if (peer.error->Is(testing::ErrPeerMissing) && !testing::PeersRequired()) GTEST_SKIP() << peer.error->Message();
        FAIL() << peer.error->Message();
      }
    }
    db_ = NewDatabase();
    ASSERT_TRUE(db_);
  }

  // A database of the test's backend: the same one again for SQLite after
  // a reopen, a new one otherwise.
  std::shared_ptr<sql::Database> NewDatabase() {
    if (GetParam() == Backend::SQLite) {
      auto db = sql::OpenSQLite((dir_ / "users.db").string());
      if (!db) ADD_FAILURE() << db.error().Message();
      return db ? std::shared_ptr<sql::Database>(std::move(*db)) : nullptr;
    }
    db_name_ = "store_" + std::to_string(++Peer().databases);
    auto db = Peer().server.NewDatabase(db_name_);
    if (!db) ADD_FAILURE() << db.error().Message();
    return db ? std::shared_ptr<sql::Database>(std::move(*db)) : nullptr;
  }

  // Another connection to the test's database.
  std::shared_ptr<sql::Database> Reconnect() {
    if (GetParam() == Backend::SQLite) {
      auto db = sql::OpenSQLite((dir_ / "users.db").string());
      return db ? std::shared_ptr<sql::Database>(std::move(*db)) : nullptr;
    }
    auto db = sql::OpenPostgres(Peer().server.Options(db_name_));
    return db ? std::shared_ptr<sql::Database>(std::move(*db)) : nullptr;
  }

  RepositoryOptions Options() { return RepositoryOptions{settings_.get(), &sensor_db_}; }

  // Opens the store on the test's database (the set-up of every opening).
  util::Result<UserRepository> Open(bool skip_role_restrictions = false) {
    return SetUpRepository(db_, skip_role_restrictions, Options());
  }

  // Opens the store, failing the test when it does not open.
  Repository& Store() {
    if (!repo_) {
      auto r = Open();
      EXPECT_TRUE(r) << r.error().Message();
      if (r) repo_ = r->Repo;
    }
    return *repo_;
  }

  // Closes the store and opens it again on the same data with fresh
  // settings (as a restart does).
  Repository& Restart() {
    if (repo_) repo_->Close();
    repo_.reset();
    settings_ = std::make_unique<serversettings::ServerSettings>();
    db_ = Reconnect();
    return Store();
  }

  int64_t Count(const std::string& query, const sql::Args& args = {}) {
    auto n = sql::QueryInteger(*db_, query, args);
    EXPECT_TRUE(n) << query << ": " << n.error().Message();
    return n ? *n : -1;
  }

  User LocalUser(const std::string& name, const std::string& password = "Secret-pass-1") {
    User u;
    u.Username = name;
    u.Password = password;
    return u;
  }

  // Creates a user and reads it back.
  User Create(User u) {
    const std::string name = u.Username, auth = u.Authenticator.empty() ? "local" : u.Authenticator;
    auto st = Store().CreateUser(std::move(u));
    EXPECT_TRUE(st) << st.error().Message();
    auto back = Store().FindUserByUsernameAuthenticator(name, auth);
    EXPECT_TRUE(back) << back.error().Message();
    return back ? *back : User{};
  }

  struct SharedPeer {
    sql::testsupport::PostgresPeer server;
    std::optional<util::Error> error;
    int databases = 0;
  };
  static SharedPeer& Peer() {
    // Started by the first test that needs it, stopped when the program ends.
    static SharedPeer peer;
    static std::once_flag started;
    std::call_once(started, [] {
      if (auto st = peer.server.Start(); !st) peer.error = st.error();
    });
    return peer;
  }

  testing::TempDir dir_;
  std::string db_name_;
  std::shared_ptr<const domain::StringCrypter> crypter_;
  domain::fake::FakeStore sensor_db_;
  std::unique_ptr<serversettings::ServerSettings> settings_;
  std::shared_ptr<sql::Database> db_;
  std::shared_ptr<Repository> repo_;
};

}  // namespace tavrin::security::datastore::userdb
