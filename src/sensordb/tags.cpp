// The tag catalogue: named, coloured labels of sensors and groups, each
// owned by a tenant through its ResourceTenant row ("tag").

#include <fmt/core.h>

#include "domain/errors.h"
#include "domain/records.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

// The columns of every tag list, the tenant third.
constexpr std::string_view kTagListColumns =
    "SELECT t.ID, t.Name, rt.TenantID, t.Description, t.ColorCode, t.CreatedAt, t.UpdatedAt, t.CreatedBy, "
    "t.UpdatedBy FROM Tag AS t JOIN ResourceTenant AS rt ON rt.ResourceType = 'tag' AND rt.ResourceID = "
    "CAST(t.ID AS TEXT)";

// Columns are read by position, so this order has to match kTagListColumns, with TenantID third. A
// column added to one must be added to the other at the same place.
util::Status ScanListedTag(sql::SQLQueryResult& r, domain::Tag& t) {
  return r.Scan(t.ID, t.Name, t.TenantID, t.Description, t.ColorCode, t.CreatedAt, t.UpdatedAt, t.CreatedBy,
                t.UpdatedBy);
}

// The query has to start with kTagListColumns, as the row reader expects those nine columns.
util::Result<std::vector<domain::Tag>> ListTags(sql::DBAccess& access, const std::string& query,
                                                const sql::Args& args) {
  return CollectRows<domain::Tag>(access, query, args, ScanListedTag);
}

// One statement whose single affected row is the tag: none is the no-rows
// error.
util::Status ExecOnOneTag(sql::DBAccess& access, std::string_view statement, const sql::Args& args) {
  auto r = access.ExecRC(statement, args);
  if (!r) {
    logctl::Errorf("Failed exec statement: %v", r.error());
    return util::Fail(r.error());
  }
  auto n = r->RowsAffected();
  if (!n) {
    logctl::Errorf("Failed rows affected call: %v", n.error());
    return util::Fail(n.error());
  }
  // An update or delete by ID that matches no row succeeds in SQL, so the count is what tells an
  // unknown tag from a changed one.
  if (*n != 1) return util::Fail(sql::ErrNoRows);
  return util::Ok();
}

}  // namespace

// A failure is raised through sql::RaiseError instead of returned, unlike in the group versions
// below, so a caller that wants a status has to recover it. The inner join on ResourceTenant
// leaves out a linked tag that has no tenant row.
std::vector<domain::Tag> getSensorTagsBySensorID(sql::DBAccess& access, int64_t sensor_id) {
  auto tags = ListTags(
      access, fmt::format("{} JOIN SensorTags AS link ON link.TagID = t.ID WHERE link.ParentID = ?", kTagListColumns),
      {sensor_id});
  if (!tags) sql::RaiseError(tags.error());
  return std::move(*tags);
}

util::Result<std::vector<domain::Tag>> getGroupTagsByGroupID(sql::DBAccess& access, int64_t group_id) {
  return ListTags(
      access,
      fmt::format("{} JOIN SensorGroupTags AS link ON link.TagID = t.ID WHERE link.ParentID = ?", kTagListColumns),
      {group_id});
}

// Loads the tags of several groups with one query shape instead of one query per group. The
// statement ends at IN because the ID list is supplied from group_ids by CollectRowsByIDs.
util::Result<std::map<int64_t, std::vector<domain::Tag>>> getGroupTagsByGroupIDs(sql::DBAccess& access,
                                                                               const std::vector<int64_t>& group_ids) {
  auto rows = CollectRowsByIDs<std::pair<int64_t, domain::Tag>>(
      access,
      "SELECT link.ParentID, t.ID, t.Name, rt.TenantID, t.Description, t.ColorCode, t.CreatedAt, t.UpdatedAt, "
      "t.CreatedBy, t.UpdatedBy FROM Tag AS t JOIN ResourceTenant AS rt ON rt.ResourceType = 'tag' AND rt.ResourceID = "
      "CAST(t.ID AS TEXT) JOIN SensorGroupTags AS link ON link.TagID = t.ID WHERE link.ParentID IN",
      group_ids, [](sql::SQLQueryResult& r, std::pair<int64_t, domain::Tag>& row) {
        auto& t = row.second;
        return r.Scan(row.first, t.ID, t.Name, t.TenantID, t.Description, t.ColorCode, t.CreatedAt, t.UpdatedAt,
                      t.CreatedBy, t.UpdatedBy);
      });
  if (!rows) return util::Fail(rows.error());
  std::map<int64_t, std::vector<domain::Tag>> out;
  // A tag linked to two groups comes back as two rows: (1, tag 7) and (2, tag 7) give out[1] and
  // out[2] one copy each. A group without tags gets no key, so callers must not expect an entry
  // for each ID they passed.
  for (auto& [parent, tag] : *rows) out[parent].push_back(std::move(tag));
  return out;
}

// Writes the Tag row and its ResourceTenant row in one transaction, since the list queries join
// the two and would not show a tag without a tenant row. A missing description is stored as '' and
// a missing tenant as "".
util::Status SensorDB::AddTag(domain::Tag& tag) {
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    auto r = tx.ExecRC(
        "INSERT INTO Tag (Name, Description, ColorCode, CreatedBy, UpdatedBy) VALUES (?, IFNULL(?, ''), ?, ?, ?)",
        {tag.Name, tag.Description, tag.ColorCode, tag.CreatedBy, tag.UpdatedBy});
    if (!r) {
      // Tag names are unique: a taken one is the caller's conflict.
      auto err = NameTakenError(r.error(), util::Sprintf("tag %q", tag.Name));
      // A taken name is an ordinary answer to the caller, so only other failures are logged.
      if (!err.Is(domain::ErrConflict)) logctl::Errorf("Failed exec statement: %v", r.error());
      return util::Fail(err);
    }
    auto id = r->LastInsertId();
    if (!id) return util::Fail(id.error());
    // The tenant table keys resources by text. The decimal form of the ID written here is what
    // CAST(t.ID AS TEXT) in the list queries is compared with.
    if (auto st = addResourceTenant("tag", std::to_string(*id), tag.TenantID.value_or(""), tx); !st) return st;
    tx.Commit();
    // The caller's object receives its ID after the commit, so a failed insert or tenant row
    // leaves tag.ID as it was.
    tag.ID = *id;
    return util::Ok();
  });
}

// Reads the tag and then its tenant under one read hold. An unknown ID fails with sql::ErrNoRows
// from the first query, while a tag without a tenant row fails with domain::ErrNotFound from the
// second.
util::Result<domain::Tag> SensorDB::GetTag(int64_t id) {
  ReadHold hold(lock_);
  domain::Tag t;
  auto st = QueryRow(
                "SELECT ID, Name, Description, ColorCode, CreatedAt, UpdatedAt, CreatedBy, UpdatedBy FROM Tag WHERE "
                "ID = ?",
                {id})
                .Scan(t.ID, t.Name, t.Description, t.ColorCode, t.CreatedAt, t.UpdatedAt, t.CreatedBy, t.UpdatedBy);
  if (!st) return util::Fail(st.error());
  auto tenant = getResourceTenantID(*this, "tag", std::to_string(id));
  if (!tenant) return util::Fail(tenant.error());
  t.TenantID = *tenant;
  return t;
}

util::Result<std::vector<domain::Tag>> SensorDB::GetTags(const domain::TenantFilter& tenant) {
  std::string query(kTagListColumns);
  sql::Args args;
  // Without a filter the tags of all tenants are listed. With "acme" the list holds the tags of
  // "acme" and of "shared", but not those of "ALL".
  if (tenant) {
    query += " WHERE rt.TenantID IN (?, 'shared')";
    args.emplace_back(*tenant);
  }
  ReadHold hold(lock_);
  return ListTags(*this, query, args);
}

// A null Description keeps the stored text, while an empty string overwrites it. An unknown ID
// keeps its sql::ErrNoRows, because NameTakenError changes nothing but unique and primary key
// failures.
util::Status SensorDB::UpdateTag(const domain::Tag& tag) {
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    if (auto st = ExecOnOneTag(tx,
                               "UPDATE Tag AS t SET Name=?, Description=IFNULL(?, t.Description), ColorCode=?, "
                               "UpdatedBy=?, UpdatedAt=CURRENT_TIMESTAMP WHERE ID=?",
                               {tag.Name, tag.Description, tag.ColorCode, tag.UpdatedBy, tag.ID});
        !st)
      return util::Fail(NameTakenError(st.error(), util::Sprintf("tag %q", tag.Name)));
    // Runs before the commit, so a refused tenant change also drops the new name, description and
    // colour written above.
    if (auto st = promoteResourceToShared(tx, "tag", std::to_string(tag.ID), tag.TenantID); !st) return st;
    tx.Commit();
    return util::Ok();
  });
}

// Takes no hold on lock_ itself; DeleteTag takes the write hold first. Tag row and tenant row go
// in one transaction, and an unknown ID ends it with sql::ErrNoRows before the tenant row is
// touched.
util::Status SensorDB::deleteTag(int64_t id) {
  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    if (auto st = ExecOnOneTag(tx, "DELETE FROM Tag WHERE ID = ?", {id}); !st) return st;
    if (auto st = deleteResourceTenant("tag", std::to_string(id), tx); !st) return st;
    tx.Commit();
    return util::Ok();
  });
}

util::Status SensorDB::DeleteTag(int64_t id) {
  WriteHold hold(lock_);
  return deleteTag(id);
}

// Unlike DeleteTag, this accepts unknown IDs: the affected rows are not counted, so {1, 4242, 3}
// deletes 1 and 3 and succeeds. A failing statement returns before the commit, so the list is not
// deleted in part.
util::Status SensorDB::DeleteTags(const domain::IDList& ids) {
  if (ids.empty()) return util::Ok();
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    sql::Stmt del = tx.Prepare("DELETE FROM Tag WHERE ID = ?");
    for (int64_t id : ids) {
      if (auto r = del.Exec({id}); !r) {
        logctl::Errorf("Failed exec statement: %v", r.error());
        return util::Fail(r.error());
      }
      if (auto st = deleteResourceTenant("tag", std::to_string(id), tx); !st) return st;
    }
    tx.Commit();
    return util::Ok();
  });
}

}  // namespace tavrin::sensordb
