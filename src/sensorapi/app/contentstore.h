// The sensor database as the storing of built content sees it
// (domain/builtcontent.h): the repository and, one per Suricata build, the
// policy record that the build's rule file is attached to.
#pragma once

#include <cstdint>
#include <optional>

#include "domain/builtcontent.h"
#include "domain/repo.h"
#include "domain/suricata.h"

namespace tavrin::sensorapi::app {

// Hands each call to the repository with its arguments unchanged and returns the repository's
// result or error as it is, so code that stores built content sees only the part of DBRepo it
// needs. It adds no transaction: replacing a policy's errors and then its rules are two separate
// calls, and a failure of the second does not undo the first here.
class StoredContent final : public domain::BuiltContentRepo {
 public:
  explicit StoredContent(domain::DBRepo& db) : db_(db) {}
  domain::LocalFileStoreConfig Config() override { return db_.Config(); }
  util::Result<domain::FileMgrFile> CreateFile(const domain::FileStoreName& store, const std::string& name,
                                               const std::string& description, const std::string& user,
                                               const std::string& tenant,
                                               const domain::FileMgrContent& content) override {
    return db_.CreateFile(store, name, description, user, tenant, content);
  }
  util::Result<domain::FileMgrFile> GetFileInfo(int64_t file_id) override { return db_.GetFileInfo(file_id); }
  util::Result<domain::FileMgrFile> UpdateFile(int64_t file_id, const std::string& user,
                                               const std::optional<std::string>& name,
                                               const std::optional<std::string>& description) override {
    return db_.UpdateFile(file_id, user, name, description);
  }
  util::Result<domain::IDList> GetPolicyIDsFromSuricataPolicy(int64_t id) override {
    return db_.GetPolicyIDsFromSuricataPolicy(id);
  }
  util::Status ReplaceSuricataErrors(int64_t id, const domain::ErrMap& modifier_errors,
                                     const domain::ErrMap& source_errors,
                                     const std::vector<util::Error>& output_errors) override {
    return db_.ReplaceSuricataErrors(id, modifier_errors, source_errors, output_errors);
  }
  util::Status ReplaceSuricataRules(int64_t id, const std::vector<domain::RulePtr>& rules) override {
    return db_.ReplaceSuricataRules(id, rules);
  }
  util::Result<domain::IDList> GetSensorPolicyIDsFromYaraRuleset(int64_t id) override {
    return db_.GetSensorPolicyIDsFromYaraRuleset(id);
  }
  util::Result<domain::YaraRuleset> GetYaraRuleset(int64_t id) override { return db_.GetYaraRuleset(id); }
  util::Status ReplaceYaraRulesetErrors(int64_t id, const std::optional<util::Error>& error) override {
    return db_.ReplaceYaraRulesetErrors(id, error);
  }
  util::Status UpdateYaraRuleset(const domain::YaraRuleset& ruleset) override {
    return db_.UpdateYaraRuleset(ruleset);
  }

 private:
  // Not owned: the repository must outlive this object.
  domain::DBRepo& db_;
};

// One build's Suricata policy: loaded once, stored back with its new rule
// file.
class StoredSuricataPolicy final : public domain::SuricataBuildPolicy {
 public:
  // Starts without a policy, so a successful Load has to come before StoreRulesFile.
  explicit StoredSuricataPolicy(domain::DBRepo& db) : db_(db) {}
  // Keeps the whole record and returns only its rule file and tenant. When the read fails, a
  // record loaded earlier stays as it was.
  util::Result<Ref> Load(int64_t id) override;
  // Works from the id it is given, so it needs no Load before it and leaves the loaded record
  // alone.
  util::Result<bool> HasStoredRules(int64_t id) override;
  // Fails when no policy is loaded. The kept record takes the new file ID only after the database
  // has accepted it, so after a failed write it still names the old file.
  util::Status StoreRulesFile(int64_t file_id) override;

 private:
  domain::DBRepo& db_;
  // Empty until the first successful Load, and the source of the policy ID that StoreRulesFile
  // writes to.
  std::optional<domain::SuricataPolicy> policy_;
};

}  // namespace tavrin::sensorapi::app
