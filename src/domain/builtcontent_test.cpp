/*
 * Checks how built Suricata and YARA content is stored, with in-memory doubles in place of the
 * sensor database. A test seeds ContentStore, and for Suricata also PolicyDouble, runs
 * ProcessSuricataOutput or ProcessYaraRulesetOutput, and compares the returned policy ids, the
 * maps and the ordered log in `calls`. Archives and rule files are real files in a temporary
 * directory, because storing a YARA archive moves it on disk. The table-driven tests give each
 * case its own copy of the seeded store, so an injected failure can't reach the next case.
 */
#include "domain/builtcontent.h"
#include "domain/errors.h"

#include <fcntl.h>

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/testing.h"
#include "updater/job.h"
#include "updater/suricata/parser.h"

namespace tavrin::domain {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An in-memory sensor database for the operations that storing built
// content uses: it keeps files, rule sets and their one stored error, and
// records the changes asked of it. An operation named in `fail` fails with
// that text.
class ContentStore : public BuiltContentRepo {
 public:
  // Target directory of the YARA archive move. It has to exist for the move to succeed; the "move"
  // case points it at a missing subdirectory to force that failure.
  std::string content_dir;
  std::map<int64_t, FileMgrFile> files;
  std::map<int64_t, YaraRuleset> rulesets;
  std::map<int64_t, std::string> yara_errors;  // present: the stored error
  std::map<int64_t, IDList> yara_policies, suricata_policies;
  std::map<int64_t, std::vector<RulePtr>> suricata_rules;
  // Ordered log of changes, compared as exact text. Reads are not logged, and neither is replacing
  // the YARA error, so that one is checked through yara_errors instead.
  std::vector<std::string> calls;
  // Maps an operation's name to its error text. A key must equal the string the method passes to
  // Failing, otherwise nothing fails. Config and GetYaraRuleset don't consult it.
  std::map<std::string, std::string> fail;
  // Starting at 100 keeps new ids apart from the seeded file 50, and lets tests expect exactly 100
  // for the first file created.
  int64_t next_file = 100;

  LocalFileStoreConfig Config() override {
    LocalFileStoreConfig c;
    c.FileContentPath = content_dir;
    return c;
  }
  util::Result<FileMgrFile> CreateFile(const FileStoreName& store, const std::string& name,
                                       const std::string& description, const std::string& user,
                                       const std::string& tenant, const FileMgrContent& content) override {
    // Checked before an id is taken, so a failed creation leaves no record, no log entry and no
    // gap in the ids.
    if (auto e = Failing("CreateFile")) return std::unexpected(*e);
    FileMgrFile f;
    f.ID = next_file++;
    f.Name = name;
    f.Desc = description;
    f.CreatedBy = user;
    // An empty tenant leaves TenantID unset instead of storing an empty string.
    if (!tenant.empty()) f.TenantID = tenant;
    f.SizeBytes = content.SizeBytes;
    f.Hash = content.Hash;
    calls.push_back("CreateFile " + store + " " + name + " by " + user + " tenant " + tenant);
    files[f.ID] = f;
    return f;
  }
  util::Result<FileMgrFile> GetFileInfo(int64_t id) override {
    if (auto e = Failing("GetFileInfo")) return std::unexpected(*e);
    auto it = files.find(id);
    if (it == files.end()) return util::Fail(ErrNotFound);
    return it->second;
  }
  util::Result<FileMgrFile> UpdateFile(int64_t id, const std::string& user, const std::optional<std::string>& name,
                                       const std::optional<std::string>& description) override {
    // Logged before the failure check, so an attempt shows up in the log even when it is made to
    // fail. CreateFile and UpdateYaraRuleset log only after passing that check.
    calls.push_back("UpdateFile " + std::to_string(id) + " by " + user + ": " + name.value_or("") + " / " +
                    description.value_or(""));
    if (auto e = Failing("UpdateFile")) return std::unexpected(*e);
    // The new name and description are not applied to the record; tests see them only in the log
    // line. An unknown id would add an empty record here.
    return files[id];
  }
  util::Result<IDList> GetPolicyIDsFromSuricataPolicy(int64_t id) override {
    if (auto e = Failing("GetPolicyIDsFromSuricataPolicy")) return std::unexpected(*e);
    // An id that was not seeded gives an empty list, not an error.
    return suricata_policies[id];
  }
  util::Status ReplaceSuricataErrors(int64_t id, const ErrMap& modifier_errors, const ErrMap& source_errors,
                                     const std::vector<util::Error>& output_errors) override {
    // Only sizes are logged. For the two maps that is the number of keys, not of errors: one
    // source error under "9" gives "ReplaceSuricataErrors 2: 0 1 0".
    calls.push_back(util::Sprintf("ReplaceSuricataErrors %d: %d %d %d", id, modifier_errors.size(),
                                  source_errors.size(), output_errors.size()));
    if (auto e = Failing("ReplaceSuricataErrors")) return std::unexpected(*e);
    return util::Ok();
  }
  util::Status ReplaceSuricataRules(int64_t id, const std::vector<RulePtr>& rules) override {
    calls.push_back(util::Sprintf("ReplaceSuricataRules %d: %d", id, rules.size()));
    if (auto e = Failing("ReplaceSuricataRules")) return std::unexpected(*e);
    suricata_rules[id] = rules;
    return util::Ok();
  }
  util::Result<IDList> GetSensorPolicyIDsFromYaraRuleset(int64_t id) override {
    if (auto e = Failing("GetSensorPolicyIDsFromYaraRuleset")) return std::unexpected(*e);
    return yara_policies[id];
  }
  util::Result<YaraRuleset> GetYaraRuleset(int64_t id) override {
    auto it = rulesets.find(id);
    if (it == rulesets.end()) return util::Fail(ErrNotFound);
    return it->second;
  }
  util::Status ReplaceYaraRulesetErrors(int64_t id, const std::optional<util::Error>& error) override {
    if (auto e = Failing("ReplaceYaraRulesetErrors")) return std::unexpected(*e);
    // An absent error erases the entry, so a test can tell "cleared" from "stored" with
    // contains().
    if (error)
      yara_errors[id] = error->Message();
    else
      yara_errors.erase(id);
    return util::Ok();
  }
  util::Status UpdateYaraRuleset(const YaraRuleset& ruleset) override {
    if (auto e = Failing("UpdateYaraRuleset")) return std::unexpected(*e);
    calls.push_back("UpdateYaraRuleset " + std::to_string(ruleset.ID));
    rulesets[ruleset.ID] = ruleset;
    return util::Ok();
  }

 private:
  // Looks up the injected failure for an operation; nullopt lets the caller carry on normally.
  std::optional<util::Error> Failing(const std::string& op) {
    auto it = fail.find(op);
    if (it == fail.end()) return std::nullopt;
    return util::Error(it->second);
  }
};

// ---- YARA ---------------------------------------------------------------------

class YaraOutputTest : public ::testing::Test {
 protected:
  // Rule set 7 starts without a FileID, so the first successful build has nothing to compare with
  // and counts as changed. Sensor policies 3 and 4 are the ids expected back.
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "content");
    db_.content_dir = (tmp_ / "content").string();
    YaraRuleset rs;
    rs.ID = 7;
    rs.Name = "malware";
    rs.Description = "all of it";
    rs.TenantID = "t1";
    db_.rulesets[7] = rs;
    db_.yara_policies[7] = {3, 4};
  }

  // A successful build result whose archive lies in the output directory.
  FileProcessingResult Built(const std::string& hash, const std::string& bytes = "archive bytes") {
    FileProcessingResult r;
    r.ID = 7;
    auto path = tmp_.Write("out/yara-ruleset-" + hash + ".tar.gz", bytes);
    // The hash is whatever the test passes and is not computed from the bytes. That lets a test
    // present different bytes under an unchanged hash.
    r.FileInfo = std::make_shared<FileOutput>(FileOutput{7, path.string(), "malware.tar.gz", hash});
    return r;
  }

  testing::TempDir tmp_;
  ContentStore db_;
};

// Runs a failed and then a successful build on the same store, because clearing the error can only
// be seen after one was stored.
TEST_F(YaraOutputTest, AnErrorIsStoredAndTheNextSuccessClearsIt) {
  FileProcessingResult failed;
  failed.ID = 7;
  failed.Err = util::Error("yara processor encountered jobs with mixed ruleset information");
  // The failed result has no FileInfo either. The stored text is the builder's own error, which
  // shows that Err is looked at before the missing file information.
  EXPECT_TRUE(ProcessYaraRulesetOutput(db_, failed).empty());
  EXPECT_EQ(db_.yara_errors[7], "yara processor encountered jobs with mixed ruleset information");
  EXPECT_TRUE(db_.files.empty());
  EXPECT_FALSE(db_.rulesets[7].FileID.has_value());

  auto r = Built("aaaa");
  EXPECT_THAT(ProcessYaraRulesetOutput(db_, r), ElementsAre(3, 4));
  EXPECT_FALSE(db_.yara_errors.contains(7));
  // Moved into the content directory under its hash, recorded in the store
  // "yara" for the rule set's tenant, and referenced by the rule set.
  EXPECT_FALSE(std::filesystem::exists(r.FileInfo->Filepath));
  EXPECT_EQ(testing::ReadFile(tmp_ / "content" / "aaaa"), "archive bytes");
  ASSERT_EQ(db_.rulesets[7].FileID, std::optional<int64_t>(100));
  // "archive bytes" is 13 characters long, so the size comes from the file itself; the build
  // result carries none.
  EXPECT_EQ(db_.files[100].SizeBytes, 13);
  EXPECT_EQ(db_.files[100].Desc, "all of it");
  // The file record has to come first, since the rule set is saved with the id that creating it
  // returned.
  EXPECT_THAT(db_.calls,
              ElementsAre("CreateFile yara malware.tar.gz by yara-pipeline tenant t1", "UpdateYaraRuleset 7"));
}

// The first call stores the archive and sets the rule set's FileID; the second then finds the same
// hash on that file.
TEST_F(YaraOutputTest, AnUnchangedArchiveIsNotStoredButClearsTheError) {
  ASSERT_THAT(ProcessYaraRulesetOutput(db_, Built("same")), ElementsAre(3, 4));
  // Emptying the log and planting an error by hand make the checks below speak for the second call
  // alone.
  db_.calls.clear();
  db_.yara_errors[7] = "an earlier failure";
  // The first archive was moved away, so this writes a new file at the same path. Its bytes
  // differ, which proves that the hash alone decides.
  auto again = Built("same", "other bytes of the same hash");
  EXPECT_TRUE(ProcessYaraRulesetOutput(db_, again).empty());
  EXPECT_TRUE(db_.calls.empty());
  // Left in the output directory for the clean-up.
  EXPECT_TRUE(std::filesystem::exists(again.FileInfo->Filepath));
  EXPECT_FALSE(db_.yara_errors.contains(7));
}

// Breaks one step of the chain per case. Each must return no policy ids and leave its message as
// the rule set's stored error.
TEST_F(YaraOutputTest, FailuresBecomeTheStoredError) {
  struct Case {
    std::string name;
    std::function<void(ContentStore&, FileProcessingResult&)> setup;
    std::string error;
  } cases[] = {
      {"unknown rule set", [](ContentStore&, FileProcessingResult& r) { r.ID = 5; },
       "unable to load yara ruleset 5 while processing result"},
      {"no file information", [](ContentStore&, FileProcessingResult& r) { r.FileInfo.reset(); },
       "yara ruleset 7 output did not have file information"},
      {"previous file", [](ContentStore& db, FileProcessingResult&) { db.rulesets[7].FileID = 55; },
       "yara ruleset 7 output failed to load previous file: not found"},
      {"output file gone",
       [](ContentStore&, FileProcessingResult& r) { std::filesystem::remove(r.FileInfo->Filepath); },
       "yara ruleset 7 output failed to open output file"},
      {"move", [](ContentStore& db, FileProcessingResult&) { db.content_dir += "/missing"; },
       "yara ruleset 7 output failed to move from"},
      {"create", [](ContentStore& db, FileProcessingResult&) { db.fail["CreateFile"] = "disk full"; },
       "yara ruleset 7 output failed to create file manager from output file"},
      {"update", [](ContentStore& db, FileProcessingResult&) { db.fail["UpdateYaraRuleset"] = "locked"; },
       "yara ruleset 7 output failed to updated the ruleset: locked"},
      {"policy ids",
       [](ContentStore& db, FileProcessingResult&) { db.fail["GetSensorPolicyIDsFromYaraRuleset"] = "gone"; },
       "yara ruleset 7 output failed to updated the ruleset, fetching related policy ids: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies the records only. The directories on disk are shared by the cases, which is why the
    // next line gives each one its own hash.
    ContentStore db = db_;
    auto r = Built("h-" + c.name);
    // Has to follow Built, because some cases change the result, remove the archive or drop its
    // file information.
    c.setup(db, r);
    EXPECT_TRUE(ProcessYaraRulesetOutput(db, r).empty());
    // Uses r.ID rather than 7: the "unknown rule set" case expects its error under id 5, although
    // no such rule set is seeded.
    ASSERT_TRUE(db.yara_errors.contains(r.ID));
    // A substring is enough, as some messages go on with paths or system error text.
    EXPECT_THAT(db.yara_errors[r.ID], HasSubstr(c.error));
  }
}

// ---- Suricata -----------------------------------------------------------------

// The policy of one build, with its rules-file reference.
class PolicyDouble : public SuricataBuildPolicy {
 public:
  // Without a value Load fails. The default is a policy that has no rules file yet; its tenant
  // "t2" must reappear in the CreateFile log line.
  std::optional<Ref> ref = Ref{std::nullopt, "t2"};
  std::optional<bool> has_rules = false;  // none: the query fails
  // File ids saved as the policy's rules file, in order; empty means the reference was never
  // changed.
  std::vector<int64_t> stored;
  std::optional<std::string> fail_store;

  util::Result<Ref> Load(int64_t) override {
    if (!ref) return util::Fail(ErrNotFound);
    return *ref;
  }
  util::Result<bool> HasStoredRules(int64_t) override {
    if (!has_rules) return util::Fail("query failed");
    return *has_rules;
  }
  util::Status StoreRulesFile(int64_t file_id) override {
    if (fail_store) return util::Fail(*fail_store);
    stored.push_back(file_id);
    // Keeps the new reference for a later build in the same test. It needs `ref` to be set, which
    // holds when Load has succeeded before.
    ref->RulesFileID = file_id;
    return util::Ok();
  }
};

class SuricataOutputTest : public ::testing::Test {
 protected:
  // Policy 2 is used by sensor policies 11 and 12. File 50 stands ready as the earlier rules file,
  // but counts only once a test points the policy's RulesFileID at it.
  void SetUp() override {
    db_.suricata_policies[2] = {11, 12};
    db_.files[50] = FileMgrFile{};
    db_.files[50].ID = 50;
    db_.files[50].Hash = "oldhash";
    content_.SizeBytes = 10;
    content_.Hash = "newhash";
  }

  // Makes a build output for policy 2 with sids counted from 1, so two rules get sid 1 and 2. The
  // hash is taken as given, so the test decides whether the build looks changed.
  updater::Output Build(int rules, bool with_file, const std::string& sha = "newhash") {
    updater::Output out;
    out.PolicyID = 2;
    std::string text;
    for (int i = 0; i < rules; ++i)
      text += "alert tcp any any -> any any (msg:\"r\"; sid:" + std::to_string(i + 1) + "; rev:1;)\n";
    updater::suricata::Rules parsed;
    // Rules go through the real parser; an error here means the generated text is broken, not the
    // code under test.
    EXPECT_TRUE(updater::suricata::ParseInput("built.rules", text, parsed).empty());
    for (const auto& r : parsed.List) out.Rules.push_back(r);
    if (with_file) {
      // The counter gives each build its own file, so a later one doesn't overwrite an earlier one
      // within a test.
      auto path = tmp_.Write("suricata-" + std::to_string(++n_) + ".rules", text);
      out.Suricata = std::make_shared<updater::RuleFileStream>(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
    }
    out.SuricataSHA256 = sha;
    return out;
  }

  testing::TempDir tmp_;
  ContentStore db_;
  PolicyDouble policy_;
  FileMgrContent content_;
  int n_ = 0;
};

// `stops` marks the errors that end processing once they are stored. Source errors do so only when
// no rule was built; with rules left, the build is stored as usual.
TEST_F(SuricataOutputTest, BuildErrorsStoreTheErrorsAndNothingElse) {
  struct Case {
    std::string name;
    std::function<void(updater::Output&)> add;
    bool stops;
  } cases[] = {
      {"rule-file errors", [](updater::Output& o) { o.SuricataErrs.push_back(util::Error("write failed")); }, true},
      {"modifier errors", [](updater::Output& o) { o.ModifierErrs["4"].push_back(util::Error("bad line")); }, true},
      {"source errors without rules",
       [](updater::Output& o) {
         // Only the parsed rules are removed and the rules file stays attached, so it is the empty
         // rule list that makes this case stop.
         o.Rules.clear();
         o.SourceErrs["9"].push_back(util::Error("404"));
       },
       true},
      {"source errors with rules", [](updater::Output& o) { o.SourceErrs["9"].push_back(util::Error("404")); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContentStore db = db_;
    PolicyDouble policy;
    auto out = Build(2, true);
    c.add(out);
    auto ids = ProcessSuricataOutput(db, policy, out, content_);
    ASSERT_TRUE(ids.has_value()) << ids.error().Message();
    ASSERT_FALSE(db.calls.empty());
    // Errors are stored first, so they are kept even when nothing else follows.
    EXPECT_THAT(db.calls[0], HasSubstr("ReplaceSuricataErrors 2"));
    if (c.stops) {
      EXPECT_TRUE(ids->empty());
      EXPECT_EQ(db.calls.size(), 1u);
      EXPECT_TRUE(policy.stored.empty());
    } else {
      // The fresh policy has no rules file, so this build counts as changed and both sensor
      // policies need an update.
      EXPECT_THAT(*ids, ElementsAre(11, 12));
    }
  }
}

// The policy refers to file 50, and the build carries that file's hash.
TEST_F(SuricataOutputTest, AnUnchangedRuleFileIsRenamedOnly) {
  policy_.ref->RulesFileID = 50;
  // Stored rules present, absent, and a failing query, in that order.
  for (std::optional<bool> had_rules : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
    db_.calls.clear();
    policy_.has_rules = had_rules;
    // content_ still says "newhash". The result is nevertheless "unchanged", so the comparison
    // uses the output's own SHA-256.
    auto ids = ProcessSuricataOutput(db_, policy_, Build(3, true, "oldhash"), content_);
    ASSERT_TRUE(ids.has_value());
    // No ids means that the caller has no policy update to publish.
    EXPECT_TRUE(ids->empty());
    EXPECT_TRUE(policy_.stored.empty());
    std::vector<std::string> want{"ReplaceSuricataErrors 2: 0 0 0",
                                  "UpdateFile 50 by updater: suricata.rules / generated Suricata rule set"};
    // The parsed rules are stored only when the policy had none (or they
    // could not be read).
    if (!had_rules.value_or(false)) want.push_back("ReplaceSuricataRules 2: 3");
    EXPECT_EQ(db_.calls, want);
  }
}

TEST_F(SuricataOutputTest, AChangedBuildStoresTheNewFile) {
  policy_.ref->RulesFileID = 50;
  auto ids = ProcessSuricataOutput(db_, policy_, Build(3, true), content_);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  EXPECT_THAT(*ids, ElementsAre(11, 12));
  // The parsed rules are replaced before the file is created. The old file 50 is not renamed or
  // otherwise touched.
  EXPECT_THAT(db_.calls, ElementsAre("ReplaceSuricataErrors 2: 0 0 0", "ReplaceSuricataRules 2: 3",
                                     "CreateFile suricata suricata.rules by updater tenant t2"));
  EXPECT_THAT(policy_.stored, ElementsAre(100));
  EXPECT_EQ(db_.files[100].Hash, "newhash");
  EXPECT_EQ(db_.files[100].Desc, "generated Suricata rule set");

  // No rules file and no error: the parsed rules are deleted and the
  // reference stays.
  db_.calls.clear();
  // Reuses the state from above, where the policy now refers to file 100.
  auto empty = ProcessSuricataOutput(db_, policy_, Build(0, false, ""), content_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_THAT(db_.calls, ElementsAre("ReplaceSuricataErrors 2: 0 0 0", "ReplaceSuricataRules 2: 0"));
  EXPECT_EQ(policy_.ref->RulesFileID, std::optional<int64_t>(100));
}

// An empty `error` marks steps whose failure is passed over; those builds must still return both
// sensor policies.
TEST_F(SuricataOutputTest, FailuresOfTheNewFilesChainAreReturned) {
  struct Case {
    std::string name;
    std::function<void(ContentStore&, PolicyDouble&)> setup;
    std::string error;  // "" when the build still succeeds
  } cases[] = {
      {"policy", [](ContentStore&, PolicyDouble& p) { p.ref.reset(); }, "not found"},
      {"create", [](ContentStore& db, PolicyDouble&) { db.fail["CreateFile"] = "disk full"; },
       "uploading suricata policy 2 rule set: disk full"},
      {"store", [](ContentStore&, PolicyDouble& p) { p.fail_store = "locked"; }, "updating suricata policy 2: locked"},
      {"policy ids", [](ContentStore& db, PolicyDouble&) { db.fail["GetPolicyIDsFromSuricataPolicy"] = "gone"; },
       "updating suricata policy 2, fetching related policies: gone"},
      // Logged and passed over.
      {"errors", [](ContentStore& db, PolicyDouble&) { db.fail["ReplaceSuricataErrors"] = "x"; }, ""},
      {"rules", [](ContentStore& db, PolicyDouble&) { db.fail["ReplaceSuricataRules"] = "x"; }, ""},
      {"file info",
       [](ContentStore& db, PolicyDouble& p) {
         // The stored file is looked up only if the policy has one, so the reference is needed to
         // reach the injected failure. The build is then treated as changed.
         p.ref->RulesFileID = 50;
         db.fail["GetFileInfo"] = "x";
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContentStore db = db_;
    PolicyDouble policy;
    c.setup(db, policy);
    auto ids = ProcessSuricataOutput(db, policy, Build(1, true), content_);
    if (c.error.empty()) {
      ASSERT_TRUE(ids.has_value()) << ids.error().Message();
      EXPECT_THAT(*ids, ElementsAre(11, 12));
    } else {
      ASSERT_FALSE(ids.has_value());
      // Compared in full, so both the added context and the underlying cause are fixed here.
      EXPECT_EQ(ids.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tavrin::domain
