// Storing what the two background builders produce: the Suricata rule-set
// builder's output per policy build and the YARA build processor's result
// per rule-set build. Each operation records the outcome in the sensor
// database (build errors, parsed rules, the new content file and the
// policy's or rule set's reference to it) and returns the ids of the sensor
// policies that use the changed content, for which the caller publishes one
// policy update. An unchanged build (same SHA-256 as the stored file) stores
// no new file. Results of one builder are handled one after another by its
// loop; nothing here holds a lock between store calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/batch.h"
#include "domain/config.h"
#include "domain/files.h"
#include "domain/repo.h"
#include "domain/yara.h"

namespace tavrin::updater {
struct Output;
}

namespace tavrin::domain {

// The store operations used here, under the names and with the meaning of
// DBRepo's (the sensor database implements this beside DBRepo; a holder of
// DBRepo gets it from the same object).
class BuiltContentRepo {
 public:
  virtual ~BuiltContentRepo() = default;
  virtual LocalFileStoreConfig Config() = 0;
  virtual util::Result<FileMgrFile> CreateFile(const FileStoreName& store, const std::string& name,
                                               const std::string& description, const std::string& user,
                                               const std::string& tenant, const FileMgrContent& content) = 0;
  virtual util::Result<FileMgrFile> GetFileInfo(int64_t file_id) = 0;
  virtual util::Result<FileMgrFile> UpdateFile(int64_t file_id, const std::string& user,
                                               const std::optional<std::string>& name,
                                               const std::optional<std::string>& description) = 0;
  virtual util::Result<IDList> GetPolicyIDsFromSuricataPolicy(int64_t suricata_policy_id) = 0;
  virtual util::Status ReplaceSuricataErrors(int64_t suricata_policy_id, const ErrMap& modifier_errors,
                                             const ErrMap& source_errors,
                                             const std::vector<util::Error>& output_errors) = 0;
  virtual util::Status ReplaceSuricataRules(int64_t suricata_policy_id, const std::vector<RulePtr>& rules) = 0;
  virtual util::Result<IDList> GetSensorPolicyIDsFromYaraRuleset(int64_t ruleset_id) = 0;
  virtual util::Result<YaraRuleset> GetYaraRuleset(int64_t id) = 0;
  virtual util::Status ReplaceYaraRulesetErrors(int64_t ruleset_id, const std::optional<util::Error>& error) = 0;
  virtual util::Status UpdateYaraRuleset(const YaraRuleset& ruleset) = 0;
};

// The Suricata policy of one build as storing it needs it: loaded once
// (GetSuricataPolicy), asked whether parsed rules are stored
// (GetSuricataRules, unpaged, no search; a failure counts as none), and
// stored back with a new rules file (its RulesFileID set, UpdateSuricataPolicy).
class SuricataBuildPolicy {
 public:
  struct Ref {
    std::optional<int64_t> RulesFileID;
    std::optional<std::string> TenantID;
  };
  virtual ~SuricataBuildPolicy() = default;
  virtual util::Result<Ref> Load(int64_t id) = 0;
  virtual util::Result<bool> HasStoredRules(int64_t id) = 0;
  virtual util::Status StoreRulesFile(int64_t file_id) = 0;
};

// `content` is the builder's rules file as the caller saved it (store
// "suricata", name "suricata.rules"); it is used only when the output
// carries a rules file. Failures before the file record exists (loading
// the policy) and of the new file's chain are returned; the others are
// logged and processing goes on.
util::Result<IDList> ProcessSuricataOutput(BuiltContentRepo& db, SuricataBuildPolicy& policy,
                                           const updater::Output& output, const FileMgrContent& content);

// Every failure becomes the rule set's one stored build error and nothing
// is returned; every successful result clears the stored errors, also when
// the archive is unchanged.
IDList ProcessYaraRulesetOutput(BuiltContentRepo& db, const FileProcessingResult& result);

}  // namespace tavrin::domain
