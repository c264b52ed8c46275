/*
 * Maps settings rows to and from the server_settings table, one row per key. Reading turns each
 * row into a StoredSetting, and writing upserts a batch inside a transaction. CreateTable has to
 * succeed on the database first, because neither of the other methods creates the table. Values
 * pass through as plain text columns, so sealing and parsing are left to the layer above.
 */
#include "serversettings/sqlstore.h"

namespace tavrin::serversettings {

util::Status SQLSettingsStore::CreateTable(sql::DBAccess& db) {
  auto r = db.ExecRC(
      "CREATE TABLE IF NOT EXISTS server_settings ("
      " key TEXT PRIMARY KEY NOT NULL,"
      " value TEXT NOT NULL,"
      " type INTEGER NOT NULL,"
      " public INTEGER NOT NULL DEFAULT 0)");
  if (!r) return util::Fail(util::Error::Wrap(r.error(), "creating server_settings"));
  return util::Ok();
}

util::Result<std::vector<StoredSetting>> SQLSettingsStore::ReadAll() {
  auto rows = db_.QueryRC("SELECT key, value, type, public FROM server_settings ORDER BY key");
  if (!rows) return util::Fail(util::Error::Wrap(rows.error(), "reading server_settings"));
  std::vector<StoredSetting> out;
  while (rows->Next()) {
    StoredSetting s;
    int64_t type = 0;
    if (auto st = rows->Scan(s.key, s.value, type, s.is_public); !st) return util::Fail(st.error());
    // The range is checked on the raw integer before the cast, so a number outside the two bounds
    // fails the read instead of becoming a JSONType.
    if (type < vxjson::TypeInvalid || type > vxjson::TypeUndefined)
      return util::Fail(util::Sprintf("server setting %q: unknown value type %d", s.key, type));
    s.type = static_cast<vxjson::JSONType>(type);
    out.push_back(std::move(s));
  }
  // Next() also stops on an error, so without this check a read that broke off halfway would pass
  // for a complete list.
  if (auto st = rows->Err(); !st) return util::Fail(util::Error::Wrap(st.error(), "reading server_settings"));
  return out;
}

util::Status SQLSettingsStore::WriteChanged(const std::vector<StoredSetting>& rows) {
  return sql::RunInTx(db_, [&](sql::SmarterTx& tx) -> util::Status {
    for (const auto& row : rows) {
      auto r = tx.ExecRC(
          "INSERT INTO server_settings (key, value, type, public) VALUES (?, ?, ?, ?) "
          "ON CONFLICT(key) DO UPDATE SET value = excluded.value, type = excluded.type, public = excluded.public",
          {row.key, row.value, static_cast<int64_t>(row.type), row.is_public});
      if (!r) return util::Fail(util::Errorf("writing server setting %q: %w", row.key, r.error()));
    }
    // A failed row returns before this point, so the commit is reached only after every row was
    // written.
    return tx.CommitRC();
  });
}

}  // namespace tavrin::serversettings
