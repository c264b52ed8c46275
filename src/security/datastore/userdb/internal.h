// What the store's operations share: stored time texts, user ids, the
// translation of failures, and the context of one running transaction.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/sql/sql.h"
#include "lib/util/error.h"
#include "security/datastore/userdb/records.h"
#include "security/datastore/userdb/userdb.h"

namespace tavrin::security::datastore::userdb {

// "2026-12-17 07:30:00.123456" in UTC: ordered as text on SQLite and read
// as a timestamp by PostgreSQL.
std::string TimeText(TimePoint t);
// Reads that form, with 'T' for the blank, any fraction and an optional
// trailing zone ("Z", "+00:00"), as PostgreSQL and earlier versions wrote it.
util::Result<TimePoint> ParseTimeText(std::string_view text);
// A column that may be NULL.
util::Result<std::optional<TimePoint>> ScanTime(const sql::Value& v);
TimePoint Now();

std::string NewUUID();
bool IsZeroUUID(std::string_view id);

// The organisation ids of a comma-separated list, blanks around each
// removed; an empty list or piece is the default organisation ''.
std::vector<std::string> SplitTenantIDs(std::string_view list);

// Whether a failure is a unique or other constraint violation.
bool IsConstraintViolation(const util::Error& err);
// The translation of an insert failure: constraint violations become
// ErrDuplicateKey, the user-name window ErrUserCreationFailed, anything else
// ErrQueryFailed, each with the context.
util::Error TranslateInsertError(const util::Error& err, std::string_view context);

// One running transaction of the store with what the rules read.
struct Session {
  sql::DBAccess& db;
  sql::Dialect dialect;
  std::shared_ptr<const serversettings::PropertySet> settings;
  std::shared_ptr<const domain::StringCrypter> crypter;  // null without the sensor database
  bool single_sensor_mode = false;
};

struct Repository::Internals {
  static Session NewSession(Repository& repo, sql::DBAccess& db);
  static std::shared_ptr<const domain::StringCrypter> Crypter(Repository& repo);
};

// Rules of the user record inside a transaction (users.cpp).
util::Status InsertUser(Session& s, User& user);
util::Status SaveUser(Session& s, User& user, bool all_columns);
util::Result<std::optional<User>> LoadUser(Session& s, std::string_view where, const sql::Args& args);
util::Result<std::vector<User>> LoadUsers(Session& s, std::string_view where, const sql::Args& args);
util::Status WritePasswordLockout(Session& s, User& user);
util::Status ResetUser2FAInSession(Session& s, const std::string& user_id);

// Roles (roles.cpp).
util::Result<std::vector<Role>> LoadRoles(Session& s, std::string_view where, const sql::Args& args);
void ApplyRoleReadRule(Role& role, bool single_sensor_mode);

// Settings rows (settings.cpp): the live row of a key, set or inserted.
util::Result<int64_t> UpsertServerSettingRow(Session& s, const ServerSetting& row);
util::Status UpsertUserSettingRow(Session& s, const UserSetting& row);

}  // namespace tavrin::security::datastore::userdb
