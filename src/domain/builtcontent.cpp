/*
 * Stores the outcome of finished rule builds and returns the IDs of the policies that use the new
 * file, an empty list meaning that none has to change. The handler for Suricata and the one for
 * YARA share a course: turn down failed builds, compare the hash with the file in use, and only
 * for new content create a file, link it and look up the policies. They differ in reporting: the
 * first returns errors to its caller, the second stores them as the rule set's build error and
 * returns an empty list.
 */
#include "domain/builtcontent.h"

#include "lib/fileapi/fileapi.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "updater/job.h"

namespace tavrin::domain {

// Fails only when the policy cannot be loaded, the file cannot be created or linked, or the
// related policies cannot be fetched. Errors found by the build itself are no failure of this
// call: they are stored and give an empty list.
util::Result<IDList> ProcessSuricataOutput(BuiltContentRepo& db, SuricataBuildPolicy& policy,
                                           const updater::Output& output, const FileMgrContent& content) {
  const int64_t id = output.PolicyID;
  auto ref = policy.Load(id);
  if (!ref) return std::unexpected(ref.error());

  // Comes before the returns below, so that a rejected build leaves its errors in the database
  // too. A failed write is logged and the output is still processed.
  if (auto st = db.ReplaceSuricataErrors(id, output.ModifierErrs, output.SourceErrs, output.SuricataErrs); !st)
    logctl::Errorf("updating suricata policy %d's errors: %v", id, st.error());

  if (!output.SuricataErrs.empty()) {
    logctl::Warnf("suricata errors %v", output.SuricataErrs);
    return IDList{};
  }
  if (!output.ModifierErrs.empty()) {
    logctl::Warnf("modifier errors %v", output.ModifierErrs);
    return IDList{};
  }
  // Source errors alone do not reject a build: with one failed source and 500 rules from the
  // others it goes on, with no rules at all it ends here and the stored rules stay.
  if (!output.SourceErrs.empty() && output.Rules.empty()) {
    logctl::Warnf("source errors with 0 rules => %v", output.SourceErrs);
    return IDList{};
  }

  const std::string name = "suricata.rules";
  const std::string description = "generated Suricata rule set";
  std::optional<FileMgrFile> current;
  // A missing ID and 0 both mean that there is no file yet. If the lookup fails, `current` stays
  // empty as well, so the output counts as new content.
  if (ref->RulesFileID && *ref->RulesFileID != 0) {
    auto info = db.GetFileInfo(*ref->RulesFileID);
    if (info)
      current = std::move(*info);
    else
      logctl::Warnf("retrieving file info: %v", info.error());
  }

  // Same content: the file is kept and only its name and description are refreshed. The empty list
  // keeps policies from being reported for a rule set that did not change.
  if (current && current->Hash == output.SuricataSHA256) {
    logctl::Infof("suricata policy %d's rules set is unchanged", id);
    if (auto st = db.UpdateFile(current->ID, "updater", name, description); !st)
      logctl::Warnf("updating file %d info: %v", current->ID, st.error());
    auto has = policy.HasStoredRules(id);
    // A failed check counts as "no rules stored", so the rules are written again rather than left
    // missing.
    if (!has || !*has) {
      if (auto st = db.ReplaceSuricataRules(id, output.Rules); !st)
        logctl::Errorf("updating suricata policy %d's rules: %v", id, st.error());
    }
    return IDList{};
  }

  if (auto st = db.ReplaceSuricataRules(id, output.Rules); !st)
    logctl::Errorf("updating suricata policy %d's rules: %v", id, st.error());
  // Without this part of the output the rules are stored, but no file is made and the policy keeps
  // the one it has.
  if (!output.Suricata) return IDList{};

  auto file = db.CreateFile("suricata", name, description, "updater", ref->TenantID.value_or(""), content);
  if (!file) return util::Fail(util::Errorf("uploading suricata policy %d rule set: %w", id, file.error()));
  // Needs the ID of the file just created, and comes before the policies are fetched, so that they
  // are reported only once the new file is linked.
  if (auto st = policy.StoreRulesFile(file->ID); !st)
    return util::Fail(util::Errorf("updating suricata policy %d: %w", id, st.error()));
  auto ids = db.GetPolicyIDsFromSuricataPolicy(id);
  if (!ids)
    return util::Fail(util::Errorf("updating suricata policy %d, fetching related policies: %w", id, ids.error()));
  logctl::Infof("suricata policy %d's rule set updated with file %v", id, file->ID);
  return *ids;
}

namespace builtcontent_detail {

// Makes `err` the rule set's one stored build error.
IDList StoreYaraError(BuiltContentRepo& db, int64_t id, const util::Error& err) {
  // A failed write is only logged. The empty list lets callers return this call directly, as there
  // is nothing to hand on after an error.
  if (auto st = db.ReplaceYaraRulesetErrors(id, err); !st)
    logctl::Errorf("could not replace yara ruleset error: %v", st.error());
  return IDList{};
}

}  // namespace builtcontent_detail

// Has no error return: every failure on the way ends in StoreYaraError, so it shows on the rule
// set itself.
IDList ProcessYaraRulesetOutput(BuiltContentRepo& db, const FileProcessingResult& result) {
  using builtcontent_detail::StoreYaraError;
  const int64_t id = result.ID;
  logctl::Debugf("yara ruleset output received for %d", id);
  // Checked first, because a failed job needs neither the rule set nor the file information.
  if (result.Err) return StoreYaraError(db, id, *result.Err);

  auto ruleset = db.GetYaraRuleset(id);
  if (!ruleset) {
    logctl::Errorf("unable to fetch yara ruleset %d while processing output %v", id, ruleset.error());
    return StoreYaraError(db, id,
                          util::Error(util::Sprintf("unable to load yara ruleset %d while processing result", id)));
  }
  if (!result.FileInfo) {
    logctl::Errorf("yara ruleset %d output did not have file information: %v", id, "<nil>");
    return StoreYaraError(db, id,
                          util::Error(util::Sprintf("yara ruleset %d output did not have file information", id)));
  }
  const FileOutput& out = *result.FileInfo;
  // Every successful result clears the stored errors: a success after a
  // failure must not keep showing the failure, unchanged archive or not.
  auto clear_errors = [&] {
    // An absent error clears the list. If that fails it is only logged, since the build itself
    // succeeded.
    if (auto st = db.ReplaceYaraRulesetErrors(id, std::nullopt); !st)
      logctl::Warnf("yara ruleset %d successfully processed output but failed to clear existing errors: %v", id,
                    st.error());
  };

  // A rule set without a file is at its first build and skips the comparison. Unlike in the
  // Suricata handler, a previous file that cannot be loaded ends the processing.
  if (ruleset->FileID) {
    auto previous = db.GetFileInfo(*ruleset->FileID);
    if (!previous) {
      logctl::Errorf("yara ruleset %d output failed to load previous file %d: %v", id, *ruleset->FileID,
                     previous.error());
      return StoreYaraError(
          db, id, util::Errorf("yara ruleset %d output failed to load previous file: %w", id, previous.error()));
    }
    if (previous->Hash == out.Hash) {
      logctl::Infof("yara ruleset %d output file hash %q matched previous file hash", id, out.Hash);
      clear_errors();
      return IDList{};
    }
  }

  // Must come before the rename: afterwards nothing is left at this path, and the size is needed
  // for the file record.
  auto stat = fileapi::Default()->Stat(out.Filepath);
  if (!stat) {
    logctl::Errorf("yara ruleset %d output failed to open output file %q: %v", id, out.Filepath, stat.error());
    return StoreYaraError(
        db, id,
        util::Errorf("yara ruleset %d output failed to open output file %q: %w", id, out.Filepath, stat.error()));
  }
  // The file is named by its hash: with a content path of "/data" and the hash "ab12" it becomes
  // "/data/ab12".
  std::string dest = db.Config().FileContentPath + "/" + out.Hash;
  if (auto st = fileapi::Default()->Rename(out.Filepath, dest); !st) {
    logctl::Errorf("yara ruleset %d output failed to move from %q to %q: %v", id, out.Filepath, dest, st.error());
    return StoreYaraError(
        db, id,
        util::Errorf("yara ruleset %d output failed to move from %q to %q: %w", id, out.Filepath, dest, st.error()));
  }
  // Only the size and the hash are passed on; the bytes were put in place by the rename above, so
  // the record is created for content that is already there.
  FileMgrContent content;
  content.SizeBytes = stat->Size();
  content.Hash = out.Hash;
  auto file = db.CreateFile("yara", out.DesiredFilename, ruleset->Description, "yara-pipeline",
                            ruleset->TenantID.value_or(""), content);
  if (!file) {
    logctl::Errorf("yara ruleset %d output failed to create file manager from output file %q: %v", id, out.Filepath,
                   file.error());
    return StoreYaraError(db, id,
                          util::Errorf("yara ruleset %d output failed to create file manager from output file %q: %w",
                                       id, out.Filepath, file.error()));
  }
  // A copy of the loaded record with only the file ID changed, so the other fields are written
  // back as they were read.
  YaraRuleset updated = *ruleset;
  updated.FileID = file->ID;
  if (auto st = db.UpdateYaraRuleset(updated); !st) {
    logctl::Errorf("yara ruleset %d output failed to updated the ruleset: %v", id, st.error());
    return StoreYaraError(db, id,
                          util::Errorf("yara ruleset %d output failed to updated the ruleset: %w", id, st.error()));
  }
  auto ids = db.GetSensorPolicyIDsFromYaraRuleset(id);
  if (!ids) {
    logctl::Errorf("yara ruleset %d output failed to updated the ruleset, fetching policy ids: %v", id, ids.error());
    return StoreYaraError(
        db, id,
        util::Errorf("yara ruleset %d output failed to updated the ruleset, fetching related policy ids: %w", id,
                     ids.error()));
  }
  logctl::Infof("yara ruleset %d successfully moved to file manager as %d", id, file->ID);
  // Last, after every step has succeeded; cleared earlier, a failure in between would have to be
  // stored again.
  clear_errors();
  return *ids;
}

}  // namespace tavrin::domain
