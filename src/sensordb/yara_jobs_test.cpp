/*
 * Runs the store's job building and its stored build error against the fixture's store, then reads
 * rows back to see what changed. The fixture's helpers create files, sources, rule sets and links,
 * while Build and StoredError wrap the two store calls that the cases share. The cases cover a
 * rule set with something to build, one with nothing to build, requests that fail, and replacement
 * of the stored error. Where a case checks for side effects, the archive is set before the build,
 * so that an untouched rule set can be told from an emptied one.
 */
#include <any>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/batch.h"
#include "domain/errors.h"
#include "domain/yarabuild.h"
#include "lib/apidclient/usercontext.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/yara.h"

namespace tavrin::sensordb::yara_jobs_test {
namespace {

using ::testing::HasSubstr;

class YaraJobsTest : public testsupport::YaraStoreTest {
 protected:
  util::Result<std::vector<domain::FileProcessingJob>> Build(int64_t ruleset) {
    return db_->BuildYaraRulesetProcessingJobs(apidclient::SimpleRemoteUserContext("", "", "", "", "tester"), ruleset);
  }
  // A failed read is reported without ending the test and yields a marker text no case expects, so
  // it cannot pass for the empty string that means no stored error.
  std::string StoredError(int64_t ruleset) {
    auto e = db_->GetYaraRulesetError(ruleset);
    EXPECT_TRUE(e) << e.error().Message();
    return e.value_or("<failed>");
  }
};

TEST_F(YaraJobsTest, OneJobPerEnabledSourceWithAFile) {
  const int64_t file = RuleFile("t1", "rule a { condition: true }");
  const int64_t archive = RuleFile("t1", "old archive");
  const int64_t set = AddRuleset("set", "t1", archive);
  // "off" has a file but is disabled, and "bare" is enabled but has no file, so each misses one
  // condition. With "used" meeting both, three links must give one job.
  const int64_t off = AddSource("off", "t1", RuleFile("t1", "disabled"), false);
  const int64_t bare = AddSource("bare", "t1");
  const int64_t used = AddSource("used", "t1", file);
  Link(set, {off, bare, used});
  ASSERT_TRUE(db_->ReplaceYaraRulesetErrors(set, util::Error("old failure")));

  auto jobs = Build(set);
  ASSERT_TRUE(jobs) << jobs.error().Message();
  ASSERT_EQ(jobs->size(), 1u);
  const domain::FileProcessingJob& job = jobs->front();
  EXPECT_EQ(job.ID, set);
  EXPECT_TRUE(job.FileURL.empty());
  EXPECT_TRUE(job.DesiredFilename.empty());
  EXPECT_FALSE(job.Priority);
  // The pointer form of any_cast gives null for another type instead of throwing, so a wrong Meta
  // shows up as a failed assertion.
  const auto* meta = std::any_cast<domain::ProcessorFile>(&job.Meta);
  ASSERT_NE(meta, nullptr);
  auto stored = db_->GetFileInfo(file);
  ASSERT_TRUE(stored);
  EXPECT_EQ(meta->Name, stored->Name);
  EXPECT_EQ(meta->Namespace, "ns-used");
  EXPECT_EQ(meta->Hash, stored->Hash);
  EXPECT_EQ(meta->Size, stored->SizeBytes);
  EXPECT_EQ(meta->Filepath, (ContentDir() / stored->Hash).string());
  EXPECT_TRUE(std::filesystem::exists(meta->Filepath)) << "the job names the stored blob";
  EXPECT_EQ(meta->RulesetID, set);
  EXPECT_EQ(meta->RulesetName, "set");
  EXPECT_EQ(meta->Reader, nullptr);

  // Jobs change nothing: the pipeline's output does.
  EXPECT_EQ(Column("YaraRuleset", set, "FileID"), std::to_string(archive));
  EXPECT_EQ(StoredError(set), "old failure");
}

TEST_F(YaraJobsTest, NoEligibleSourceEmptiesTheRuleset) {
  struct Case {
    std::string name;
    bool link_disabled;
  };
  for (const Case& c : {Case{"no links", false}, Case{"only disabled sources", true}}) {
    SCOPED_TRACE(c.name);
    const int64_t archive = RuleFile("t1", c.name);
    const int64_t set = AddRuleset(c.name, "t1", archive);
    // The disabled source does have a file, so its flag alone keeps it out of the jobs.
    if (c.link_disabled) Link(set, {AddSource(c.name + " off", "t1", RuleFile("t1", c.name + " src"), false)});
    ASSERT_TRUE(db_->ReplaceYaraRulesetErrors(set, util::Error("stale")));

    auto jobs = Build(set);
    ASSERT_TRUE(jobs) << jobs.error().Message();
    EXPECT_TRUE(jobs->empty());
    EXPECT_EQ(Column("YaraRuleset", set, "FileID"), "NULL");
    EXPECT_EQ(Column("YaraRuleset", set, "UpdatedBy"), "yara-pipeline");
    // Emptying writes the whole rule set back, so the name and tenant must come through unchanged.
    EXPECT_EQ(Column("YaraRuleset", set, "Name"), c.name);
    EXPECT_EQ(TenantOf("yara_ruleset", set), "t1");
    EXPECT_EQ(StoredError(set), "");
  }
}

TEST_F(YaraJobsTest, FailuresReturnNoJobsAndChangeNothing) {
  auto unknown = Build(4242);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().Message(), HasSubstr("unable to get yara ruleset 4242: "));
  EXPECT_TRUE(unknown.error().Is(domain::ErrNotFound));

  // A source whose file record cannot be read stops the request rather
  // than being skipped.
  const int64_t archive = RuleFile("t1", "archive");
  const int64_t file = RuleFile("t1", "rules");
  const int64_t set = AddRuleset("set", "t1", archive);
  const int64_t source = AddSource("src", "t1", file);
  Link(set, {source});
  // The source keeps its FileID, but the join on the tenancy row now drops it from the collected
  // files. The build therefore gets past the check for a missing file and fails at the lookup.
  Exec("DELETE FROM ResourceTenant WHERE ResourceType = 'file' AND ResourceID = ?", {std::to_string(file)});
  auto broken = Build(set);
  ASSERT_FALSE(broken);
  EXPECT_THAT(
      broken.error().Message(),
      HasSubstr(util::Sprintf("yara ruleset %d job failed to get file info for yara source %d: ", set, source)));
  EXPECT_EQ(Column("YaraRuleset", set, "FileID"), std::to_string(archive));
}

TEST_F(YaraJobsTest, AtMostOneStoredError) {
  // The second rule set shows that replacing one set's error leaves another's row alone.
  const int64_t set = AddRuleset("set", "t1"), other = AddRuleset("other", "t1");
  EXPECT_EQ(StoredError(set), "");
  ASSERT_TRUE(db_->ReplaceYaraRulesetErrors(other, util::Error("other's")));
  struct Step {
    std::optional<util::Error> error;
    std::string want;
  };
  // The steps run in order on one rule set: the first inserts, the second must replace rather than
  // add, and the third clears, giving row counts of 1, 1 and 0.
  for (const Step& s : {Step{util::Error("compile failed"), "compile failed"},
                        Step{util::Error("second failure"), "second failure"}, Step{std::nullopt, ""}}) {
    SCOPED_TRACE(s.want);
    ASSERT_TRUE(db_->ReplaceYaraRulesetErrors(set, s.error));
    EXPECT_EQ(Count("SELECT count(*) FROM YaraRulesetErrors WHERE YaraRulesetID = ?", {set}), s.error ? 1 : 0);
    EXPECT_EQ(StoredError(set), s.want);
  }
  EXPECT_EQ(StoredError(other), "other's");
}

}  // namespace
}  // namespace tavrin::sensordb::yara_jobs_test
