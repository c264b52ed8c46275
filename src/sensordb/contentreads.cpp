// Reads of content rows that the policy side, the tenancy checks and the
// content operations share: one file source, and what a Suricata policy, a
// YARA rule set or a file collection refers to. The reference lists decide
// tenancy checks, so every failed read or unreadable row is returned: a
// resource that was not listed would pass a check it should fail.

#include "domain/errors.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

using ContentRefs = std::vector<domain::ResourceTypeID>;

void AddReference(ContentRefs& out, std::string_view type, const std::optional<int64_t>& id) {
  if (id) out.push_back({std::string(type), std::to_string(*id)});
}

// Appends ("file", ID) for the one column of every row of the query.
util::Status AppendFileColumn(sql::DBAccess& access, std::string_view query, const std::string& id,
                              ContentRefs& out) {
  auto rows = access.QueryRC(query, {id});
  if (!rows) return util::Fail(rows.error());
  while (rows->Next()) {
    std::optional<int64_t> file;
    if (auto st = rows->Scan(file); !st) return util::Fail(st.error());
    AddReference(out, "file", file);
  }
  return rows->Err();
}

}  // namespace

util::Result<domain::FileSource> getFileSource(sql::DBAccess& access, int64_t id) {
  const std::string query = util::Sprintf(
      "SELECT %s FROM FileSource fs JOIN ResourceTenant rt ON rt.ResourceType = 'file_source' AND "
      "rt.ResourceID = CAST(fs.ID AS TEXT) WHERE fs.ID = ?",
      kFileSourceReadColumns);
  sql::Row row = access.QueryRow(query, {id});
  domain::FileSource source;
  if (auto st = scanFileSource(row, source); !st) {
    if (st.error().Is(sql::ErrNoRows)) return util::Fail(domain::ErrNotFound);
    return util::Fail(util::Errorf("querying file source %d: %w", id, st.error()));
  }
  return source;
}

util::Result<ContentRefs> getSuricataPolicyInternalResources(sql::DBAccess& access, const std::string& id) {
  auto fail = [&](const util::Error& e) {
    return util::Fail(util::Errorf("querying getSuricataPolicyInternalResources ID %s failed => %w", id, e));
  };
  ContentRefs out;
  std::optional<int64_t> classification, config, threshold, reference, rules;
  auto st = access
                .QueryRow(
                    "SELECT ClassificationFileID, ConfigFileID, ThresholdFileID, ReferenceFileID, RulesFileID "
                    "FROM SuricataPolicies WHERE ID = ?",
                    {id})
                .Scan(classification, config, threshold, reference, rules);
  if (!st && !st.error().Is(sql::ErrNoRows)) return fail(st.error());
  for (const auto& file : {classification, config, threshold, reference, rules}) AddReference(out, "file", file);
  if (auto s = AppendFileColumn(
          access, "SELECT FileID from SuricataSources WHERE EntityType='file' and SuricataPolicyID =? ORDER BY ID", id,
          out);
      !s)
    return fail(s.error());
  if (auto s = AppendFileColumn(
          access, "SELECT FileID from SuricataModifierFiles Where FileID>0 and SuricataPolicyID = ? ORDER BY ID", id,
          out);
      !s)
    return fail(s.error());
  return out;
}

// The archive comes from the rule set's own row, whatever it links: listed
// only beside links, a rule set without sources would keep its archive
// private when it is made "shared", and a new archive would go unchecked.
util::Result<ContentRefs> getYaraRulesetInternalResources(sql::DBAccess& access, const std::string& id) {
  auto fail = [&](const util::Error& e) {
    return util::Fail(util::Errorf("querying getYaraRulesetInternalResources ID %s failed => %w", id, e));
  };
  ContentRefs out;
  std::optional<int64_t> archive;
  if (auto st = access.QueryRow("SELECT FileID FROM YaraRuleset WHERE ID = ?", {id}).Scan(archive); !st) {
    if (st.error().Is(sql::ErrNoRows)) return out;
    return fail(st.error());
  }
  AddReference(out, "file", archive);
  auto rows = access.QueryRC(
      "SELECT s.ID, s.FileID FROM YaraRuleset_YaraSource AS l JOIN YaraSource AS s ON s.ID = l.YaraSourceID "
      "WHERE l.YaraRulesetID = ? ORDER BY l.ID",
      {id});
  if (!rows) return fail(rows.error());
  while (rows->Next()) {
    int64_t source = 0;
    std::optional<int64_t> file;
    if (auto st = rows->Scan(source, file); !st) return fail(st.error());
    out.push_back({"yara", std::to_string(source)});
    AddReference(out, "file", file);
  }
  if (auto st = rows->Err(); !st) return fail(st.error());
  return out;
}

util::Result<ContentRefs> getFileCollectionInternalSources(sql::DBAccess& access, const std::string& id) {
  auto rows = access.QueryRC(
      "SELECT fs.ID, fs.FileID, fs.ConnectorID FROM FileCollection_FileSource AS m "
      "JOIN FileSource AS fs ON fs.ID = m.FileSourceID WHERE m.FileCollectionID = ? ORDER BY m.ID",
      {id});
  auto failed_query = [&](const util::Error& e) {
    return util::Fail(util::Errorf("querying FileCollection_FileSource collectionID %s failed => %w", id, e));
  };
  if (!rows) return failed_query(rows.error());
  ContentRefs out;
  while (rows->Next()) {
    int64_t source = 0;
    std::optional<int64_t> file, connector;
    if (auto st = rows->Scan(source, file, connector); !st) return util::Fail(st.error());
    out.push_back({"file_source", std::to_string(source)});
    AddReference(out, "file", file);
    AddReference(out, "connector", connector);
  }
  if (auto st = rows->Err(); !st) return failed_query(st.error());
  return out;
}

}  // namespace tavrin::sensordb
