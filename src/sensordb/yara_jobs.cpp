// The store's side of the YARA build pipeline: the build jobs of a rule set
// (one per enabled linked source with a file) and the error text of its
// last failed build.

#include <filesystem>
#include <map>

#include "domain/batch.h"
#include "domain/yara.h"
#include "domain/yarabuild.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

// Who the store writes as when the pipeline's request empties a rule set.
constexpr std::string_view kYaraPipelineUser = "yara-pipeline";

struct RuleFile {
  std::string name, hash;
  int64_t size = 0;
};

// The stored rule file of every linked source that has one (with its content
// and tenancy rows, as GetFileInfo reads a file), by source ID, in one
// statement: a rule set of hundreds of sources is collected inside the
// request, under the store's write lock.
util::Result<std::map<int64_t, RuleFile>> linkedRuleFiles(sql::DBAccess& access, int64_t ruleset_id) {
  auto rows = access.QueryRC(
      "SELECT l.YaraSourceID, f.Name, c.Hash, c.SizeBytes FROM YaraRuleset_YaraSource l "
      "JOIN YaraSource s ON s.ID = l.YaraSourceID JOIN File f ON f.ID = s.FileID "
      "JOIN FileContent c ON c.ID = f.ContentID "
      // A file without its tenancy row is as unreadable as a missing one.
      "JOIN ResourceTenant t ON t.ResourceType = 'file' AND t.ResourceID = CAST(f.ID AS TEXT) "
      "WHERE l.YaraRulesetID = ?",
      {ruleset_id});
  if (!rows) return util::Fail(rows.error());
  std::map<int64_t, RuleFile> out;
  while (rows->Next()) {
    int64_t source = 0;
    RuleFile f;
    if (auto st = rows->Scan(source, f.name, f.hash, f.size); !st) return util::Fail(st.error());
    out[source] = std::move(f);
  }
  if (auto st = rows->Err(); !st) return util::Fail(st.error());
  return out;
}

}  // namespace

util::Result<std::vector<domain::FileProcessingJob>> SensorDB::BuildYaraRulesetProcessingJobs(
    const apidclient::RemoteUserContext& /*user*/, int64_t ruleset_id) {
  WriteHold hold(lock_);
  auto ruleset = getYaraRuleset(*this, ruleset_id);
  if (!ruleset) return util::Fail(util::Errorf("unable to get yara ruleset %d: %w", ruleset_id, ruleset.error()));
  auto sources = getYaraRulesetSources(*this, ruleset_id);
  if (!sources)
    return util::Fail(util::Errorf("unable to get sources for yara ruleset %d: %w", ruleset_id, sources.error()));

  auto files = linkedRuleFiles(*this, ruleset_id);
  if (!files)
    return util::Fail(util::Errorf("yara ruleset %d job failed to get file info for its yara sources: %w", ruleset_id,
                                   files.error()));

  std::vector<domain::FileProcessingJob> jobs;
  for (const domain::YaraSource& source : *sources) {
    if (!source.Enabled) {
      logctl::Debugf("yara ruleset %d job is skipping yara source %d because it is not enabled", ruleset_id, source.ID);
      continue;
    }
    if (!source.FileID) {
      logctl::Debugf("yara ruleset %d job is skipping yara source %d because it is missing a file", ruleset_id,
                     source.ID);
      continue;
    }
    auto file = files->find(source.ID);
    if (file == files->end())
      return util::Fail(util::Errorf("yara ruleset %d job failed to get file info for yara source %d: %w", ruleset_id,
                                     source.ID, sql::ErrNoRows));
    domain::ProcessorFile meta;
    meta.Name = file->second.name;
    meta.Namespace = source.Namespace;
    meta.Hash = file->second.hash;
    meta.Size = file->second.size;
    meta.Filepath = (std::filesystem::path(config_.FileContentPath) / file->second.hash).string();
    meta.RulesetID = ruleset_id;
    meta.RulesetName = ruleset->Name;
    domain::FileProcessingJob job;
    job.ID = ruleset_id;
    job.Meta = std::move(meta);
    jobs.push_back(std::move(job));
  }
  if (!jobs.empty()) return jobs;

  // Nothing to build: the rule set must not keep delivering the archive of
  // sources it no longer has, nor the errors of builds of them.
  logctl::Debugf("yara ruleset %d job does not have any enabled and eligible yara sources", ruleset_id);
  domain::YaraRuleset emptied = *ruleset;
  emptied.FileID.reset();
  emptied.UpdatedBy = kYaraPipelineUser;
  if (auto st = updateYaraRuleset(emptied, true); !st)
    return util::Fail(
        util::Errorf("yara ruleset %d job has no active intel and was unable to update: %w", ruleset_id, st.error()));
  if (auto st = replaceYaraRulesetErrors(ruleset_id, std::nullopt); !st)
    logctl::Warnf("yara ruleset %d is empty but failed to clear its old errors: %v", ruleset_id, st.error());
  return jobs;
}

util::Status SensorDB::replaceYaraRulesetErrors(int64_t ruleset_id, const std::optional<util::Error>& error) {
  return RunInOwnTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    if (auto r = tx.ExecRC("DELETE FROM YaraRulesetErrors where YaraRulesetID = ?", {ruleset_id}); !r)
      return util::Fail(util::Errorf("unable to remove errors for yara ruleset %d: %w", ruleset_id, r.error()));
    if (error) {
      if (auto r = tx.ExecRC("INSERT INTO YaraRulesetErrors (YaraRulesetID, Error) VALUES (?, ?)",
                             {ruleset_id, error->Message()});
          !r)
        return util::Fail(util::Errorf("unable to insert error for yara ruleset %d: %w", ruleset_id, r.error()));
      logctl::Debugf("successfully added error %q for yara ruleset %d", error->Message(), ruleset_id);
    } else {
      logctl::Debugf("cleaned yara ruleset %d error table", ruleset_id);
    }
    tx.Commit();
    return util::Ok();
  });
}

util::Status SensorDB::ReplaceYaraRulesetErrors(int64_t ruleset_id, const std::optional<util::Error>& error) {
  WriteHold hold(lock_);
  return replaceYaraRulesetErrors(ruleset_id, error);
}

util::Result<std::string> SensorDB::GetYaraRulesetError(int64_t ruleset_id) {
  ReadHold hold(lock_);
  std::string text;
  auto st =
      QueryRow("SELECT Error FROM YaraRulesetErrors where YaraRulesetID = ? ORDER BY ID", {ruleset_id}).Scan(text);
  if (!st) {
    if (st.error().Is(sql::ErrNoRows)) return std::string();
    return util::Fail(util::Errorf("unable to fetch errors for yara ruleset %d: %w", ruleset_id, st.error()));
  }
  return text;
}

}  // namespace tavrin::sensordb
