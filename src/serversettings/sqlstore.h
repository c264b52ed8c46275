// The server settings in an SQL table: one row per key with the value's text
// form, its JSON type and the public mark.
#pragma once

#include "lib/sql/sql.h"
#include "serversettings/store.h"

namespace tavrin::serversettings {

// Table "server_settings" (key TEXT PRIMARY KEY, value TEXT, type INTEGER,
// public INTEGER).
class SQLSettingsStore final : public SettingsStore {
 public:
  explicit SQLSettingsStore(sql::Database& db) : db_(db) {}

  // Creates the table when missing.
  static util::Status CreateTable(sql::DBAccess& db);

  util::Result<std::vector<StoredSetting>> ReadAll() override;
  // Inserts or replaces the rows in one transaction.
  util::Status WriteChanged(const std::vector<StoredSetting>& rows) override;

 private:
  sql::Database& db_;
};

}  // namespace tavrin::serversettings
