// The rebuild of YARA rule sets over a real store in a temporary directory
// and the real build consumer, whose archives are read back; policy updates
// go the no-broker way and are read back from the sensor API's applies.
#include "sensorgraph/yara_rebuild.h"

#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ctx/ctx.h"
#include "domain/batch.h"
#include "domain/services.h"
#include "domain/yarabuild.h"
#include "lib/apidclient/usercontext.h"
#include "lib/graphql/validate.h"
#include "lib/vxsync/pool.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "security/audit/builder.h"
#include "security/session/session.h"
#include "sensordb/testsupport/yara.h"
#include "sensorgraph/yara_fixture_test.h"
#include "sensorgraph/yara_resolvers.h"
#include "testing/archives.h"
#include "testing/testing.h"

namespace tavrin::sensorgraph {
namespace {

using ::testing::HasSubstr;
using yaratest::YaraRebuildTest;
using yaratest::YaraResolversTest;

// Runs the whole path: links in the store, one batch, the running consumer, and an archive that is
// unpacked again. The set mixes sources that qualify with sources that do not, so the members of
// the archive show which ones the collection picked.
TEST_F(YaraRebuildTest, ThreeEligibleSourcesBecomeOneBatchAndOneArchive) {
  auto& consumer = UseConsumer(1, true);
  const int64_t a = SourceWithRules("a", "alpha.yar", "rule alpha { condition: true }");
  // Has a file but is disabled, so its rule must not reach the archive.
  const int64_t off = AddSource("off", "org1", AddFile("yara", "off.yar", "rule off { condition: true }", "org1").ID,
                                /*enabled=*/false);
  // Enabled but without a file: it has nothing to contribute and must be skipped without failing
  // the batch.
  const int64_t bare = AddSource("bare", "org1");
  const int64_t c = SourceWithRules("c", "gamma.yar", "rule gamma { condition: false }");
  const int64_t b = SourceWithRules("b", "beta.yar", "rule beta { condition: true }");
  const int64_t set = AddRuleset("malware", "org1");
  // Link order, not ID order, is the batch's order.
  Link(set, {a, off, bare, c, b});
  EXPECT_FALSE(consumer.GetJobStatus(set).has_value());  // never built here

  ASSERT_TRUE(publishYaraRulesetMessage(User(), To(), set));
  // The build runs in the background, so the test waits for its result, with a bound that turns a
  // stuck build into a failure instead of a hang.
  auto r = consumer.OutputChannel().ReceiveFor(std::chrono::seconds(30));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->Err.has_value()) << r->Err->Message();
  EXPECT_EQ(r->ID, set);
  EXPECT_EQ(r->FileInfo->DesiredFilename, "malware.tar.gz");
  auto members = tavrin::testing::ReadTarGz(tavrin::testing::ReadFile(r->FileInfo->Filepath));
  // Five sources are linked, one is disabled and one has no file: 5 - 2 = 3 rule files, and the
  // manifest makes 4 members.
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].name, "alpha.yar");
  EXPECT_EQ(members[0].content, "rule alpha { condition: true }");
  // Gamma stands before beta, so the members are not sorted by name.
  EXPECT_EQ(members[1].name, "gamma.yar");
  EXPECT_EQ(members[2].name, "beta.yar");
  EXPECT_EQ(members[3].name, "manifest.json");
  // Only the start of the manifest is compared: the rule set's name, then the first file with the
  // namespace of its source.
  EXPECT_THAT(members[3].content, HasSubstr(R"({"name":"malware","files":[{"name":"alpha.yar","namespace":"ns-a")"));
  auto status = consumer.GetJobStatus(set);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->InProgress);
  // One hand-over leaves one run, however many jobs the batch had.
  ASSERT_EQ(status->Runs.size(), 1u);
  EXPECT_TRUE(status->Runs[0]->Successful);
  // A batch went: nothing was told to the policies.
  EXPECT_TRUE(api_.applies.empty());
}

// Looks at the jobs themselves, before a build consumes them: each must carry what the build needs
// to find, name and check its file without asking the store again.
TEST_F(YaraRebuildTest, TheBatchCarriesTheRulesetAndTheStoredFiles) {
  // Not started: the batch stays on the input queue to be looked at.
  auto& consumer = UseConsumer(1, false);
  const int64_t a = SourceWithRules("a", "alpha.yar", "rule alpha { condition: true }");
  const int64_t b = SourceWithRules("b", "beta.yar", "rule beta { condition: true }");
  const int64_t c = SourceWithRules("c", "gamma.yar", "rule gamma { condition: true }");
  const int64_t set = AddRuleset("trio", "org1");
  // The sources were created as a, b, c but are linked as c, a, b, so the order expected at the
  // end can come only from the links.
  Link(set, {c, a, b});
  ASSERT_TRUE(publishYaraRulesetMessage(User(), To(), set));
  // No waiting is needed: a successful return means that the batch is already on the queue.
  auto batch = consumer.InputChannel().TryReceive();
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 3u);
  std::vector<std::string> names;
  for (const auto& job : *batch) {
    // The job's ID is the rule set's, not the source's, so the three jobs of this batch share it;
    // results and status are looked up by it.
    EXPECT_EQ(job.ID, set);
    EXPECT_TRUE(job.FileURL.empty());
    EXPECT_TRUE(job.DesiredFilename.empty());
    EXPECT_FALSE(job.Priority);
    const auto& f = std::any_cast<const domain::ProcessorFile&>(job.Meta);
    EXPECT_EQ(f.RulesetID, set);
    EXPECT_EQ(f.RulesetName, "trio");
    // Content lies in the content directory under its hash; the name "alpha.yar" is only what the
    // file is called in the archive.
    EXPECT_EQ(f.Filepath, (ContentDir() / f.Hash).string());
    const std::string content = tavrin::testing::ReadFile(f.Filepath);
    // Cutting the 4 characters of ".yar" gives back the rule's name: "alpha.yar" has 9, the first
    // 5 are "alpha", and the expected text is "rule alpha { condition: true }", whose size is 30.
    EXPECT_EQ(content, "rule " + f.Name.substr(0, f.Name.size() - 4) + " { condition: true }");
    EXPECT_EQ(f.Size, static_cast<int64_t>(content.size()));
    // Name and namespace are joined so that one comparison covers the order and the pairing, as in
    // "gamma.yar/ns-c".
    names.push_back(f.Name + "/" + f.Namespace);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"gamma.yar/ns-c", "alpha.yar/ns-a", "beta.yar/ns-b"}));
}

// Three different ways to an empty batch must end alike: archive and old error cleared, one update
// for the policies, nothing on the build queue. Each rule set starts with an archive and an error,
// as otherwise the clearing could not be seen.
TEST_F(YaraRebuildTest, ARulesetWithNothingToBuildLosesItsArchiveAtOnce) {
  UseConsumer(1, false);
  struct Case {
    std::string name;
    std::function<void(int64_t set)> link;
  };
  // Shared by reference between the cases that add sources, so their names differ: the disabled
  // source becomes "dis1" and the one without a file "nofile2".
  int n = 0;
  const std::vector<Case> cases = {
      {"no source", [](int64_t) {}},
      {"disabled sources only",
       [&](int64_t set) {
         const std::string k = std::to_string(++n);
         const int64_t file = AddFile("yara", "d.yar", "rule d" + k + " { condition: true }", "org1").ID;
         Link(set, {AddSource("dis" + k, "org1", file, false)});
       }},
      {"sources without a file", [&](int64_t set) { Link(set, {AddSource("nofile" + std::to_string(++n), "org1")}); }},
  };
  // The applies pile up over the loop, so the expected number grows by one for each case: 1, 2, 3.
  // A second update for the same rule set would break the count.
  size_t applied = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t archive = AddFile("yara", "old.tar.gz", "old archive " + k.name, "org1").ID;
    const int64_t set = AddRuleset("set " + k.name, "org1", archive);
    k.link(set);
    // Without a stored failure the empty error checked below would prove nothing.
    ASSERT_TRUE(db_->ReplaceYaraRulesetErrors(set, util::Error("old failure")));
    const int64_t p1 = AddPolicy("p1 " + k.name, set);
    const int64_t p2 = AddPolicy("p2 " + k.name, set);
    // Names no rule set, so its ID must be missing from the update.
    AddPolicy("other " + k.name, std::nullopt);

    ASSERT_TRUE(publishYaraRulesetMessage(User(), To(), set));
    EXPECT_EQ(Column("YaraRuleset", set, "FileID"), "NULL");
    // Two names are at work: the store records the clearing under "yara-pipeline", while the
    // policy update goes out as the requesting user, "ann".
    EXPECT_EQ(Column("YaraRuleset", set, "UpdatedBy"), "yara-pipeline");
    EXPECT_EQ(Error(set), "");
    auto applies = api_.Applies(++applied);
    ASSERT_EQ(applies.size(), applied);
    EXPECT_EQ(applies.back().first, "ann");
    // Both policies stand in one entry: the update is sent once with a list, not once for each
    // policy.
    EXPECT_EQ(applies.back().second, (std::vector<int64_t>{p1, p2}));
    EXPECT_EQ(api_.consumer->InputChannel().Size(), 0u);  // no batch sent
  }
  // No policy names it: the archive goes, nobody is told.
  const int64_t lone = AddRuleset("lone", "org1", AddFile("yara", "lone.tar.gz", "lone", "org1").ID);
  ASSERT_TRUE(publishYaraRulesetMessage(User(), To(), lone));
  EXPECT_EQ(Column("YaraRuleset", lone, "FileID"), "NULL");
  pool_.Submit([] {}).wait();  // one thread: the applies queued before have run
  EXPECT_EQ(api_.applies.size(), applied);
}

// Provokes the failures one after another: no consumer, no room on the queue, and a rule set that
// cannot be collected. The first two reach the caller in their bare wording, the last with the
// rule set's ID in front.
TEST_F(YaraRebuildTest, HandOverFailures) {
  const int64_t s = SourceWithRules("s", "s.yar", "rule s { condition: true }");
  const int64_t set = AddRuleset("set", "org1");
  Link(set, {s});
  // No consumer yet (the background processors are not up).
  auto st = publishYaraRulesetMessage(User(), To(), set);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "yara build consumer is not available");
  // A full queue gives up after the bounded wait.
  auto& consumer = UseConsumer(1, false);
  // Takes the only place on the queue. The consumer is not started, so the place stays taken and
  // the next send has to run into its time limit.
  ASSERT_TRUE(publishYaraRulesetMessage(User(), To(), set));
  // A short wait keeps the test quick; the outcome would be the same with a longer one, since
  // nothing empties the queue.
  st = publishYaraRulesetMessage(User(), To(std::chrono::milliseconds(10)), set);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "YARA build queue is full, try again later");
  // The refused batch neither joined nor replaced the one already waiting.
  EXPECT_EQ(consumer.InputChannel().Size(), 1u);
  // A rule set the store does not have.
  st = publishYaraRulesetMessage(User(), To(), 999);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              ::testing::StartsWith("unable to process yara ruleset 999: unable to get yara ruleset 999: "));
}

// Shows both sides of the loop over a source's rule sets: where it stops when one of them fails,
// and that it reaches all of them when there is room.
TEST_F(YaraRebuildTest, TheRulesetsOfASourceAreRebuiltInTurnUpToTheFirstFailure) {
  // One place on the queue and nothing taking batches: the first rule set
  // gets in, the second cannot, the third is never tried.
  auto& consumer = UseConsumer(1, false);
  // A shared source, held by rule sets of two tenants and a shared one.
  const int64_t s = AddSource("s", "shared", AddFile("yara", "s.yar", "rule s { condition: true }", "shared").ID);
  const int64_t r1 = AddRuleset("r1", "org1");
  const int64_t r2 = AddRuleset("r2", "org2");
  const int64_t r3 = AddRuleset("r3", "shared");
  // The links are made in the order r1, r2, r3, which is also the order in which the error message
  // lists them.
  for (int64_t r : {r1, r2, r3}) Link(r, {s});
  auto st = publishYaraSourceMessage(User(), To(std::chrono::milliseconds(10)), s);
  ASSERT_FALSE(st);
  // The message names the rule set that failed and then the full list. With the IDs 1, 2 and 3 it
  // reads "failed to process yara ruleset 2 from associated yara rulesets [1 2 3]".
  EXPECT_EQ(st.error().Message(),
            util::Sprintf("yara source %d failed to process yara ruleset %d from associated yara rulesets [%d %d %d]: "
                          "YARA build queue is full, try again later",
                          s, r2, r1, r2, r3));
  // The call failed as a whole, yet the first batch is not taken back.
  auto batch = consumer.InputChannel().TryReceive();
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->front().ID, r1);
  // Neither r2 nor r3 left anything on the queue.
  EXPECT_FALSE(consumer.InputChannel().TryReceive().has_value());

  // With room, every rule set of the source goes, whatever its tenant.
  auto& running = UseConsumer(3, true);
  // Three places for three batches, and a consumer that takes them: no send can time out for lack
  // of room.
  ASSERT_TRUE(publishYaraSourceMessage(User(), To(), s));
  // Gathered in a set because the test does not depend on the order in which the builds finish.
  std::set<int64_t> built;
  for (int i = 0; i < 3; ++i) {
    auto r = running.OutputChannel().ReceiveFor(std::chrono::seconds(30));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->Err.has_value());
    built.insert(r->ID);
  }
  EXPECT_EQ(built, (std::set<int64_t>{r1, r2, r3}));
  // A source no rule set holds needs nothing.
  EXPECT_TRUE(publishYaraSourceMessage(User(), To(), SourceWithRules("lone", "l.yar", "rule l { condition: true }")));
}

// Catches a build midway, which needs a build that cannot finish by itself. Blocking the result
// queue holds it there until the test makes room, so the state in progress can be read without
// racing the build.
TEST_F(YaraRebuildTest, TheStatusShowsABuildInProgress) {
  auto& consumer = UseConsumer(1, true);
  // The result queue is full, so the build of a rule file that has gone
  // from the content directory stops while reporting its failure: it is
  // still in progress then.
  domain::FileProcessingResult filler;
  ASSERT_TRUE(consumer.OutputChannel().TryOffer(std::move(filler)));
  const auto file = AddFile("yara", "gone.yar", "rule gone { condition: true }", "org1");
  const int64_t set = AddRuleset("slow", "org1");
  Link(set, {AddSource("gone", "org1", file.ID)});
  // The file goes only after the source is linked: the store still knows it, so the batch is not
  // empty and the build itself meets the missing content. The removal has to come before the
  // hand-over, or the build might still read the file.
  std::filesystem::remove(ContentDir() / file.Hash);
  ASSERT_TRUE(publishYaraRulesetMessage(User(), To(), set));
  // The consumer picks the batch up on its own time, so there may be no status yet right after the
  // hand-over; the check of `st` covers that.
  ASSERT_TRUE(tavrin::testing::Eventually([&] {
    auto st = consumer.GetJobStatus(set);
    return st && st->InProgress;
  }));
  auto st = consumer.GetJobStatus(set);
  ASSERT_EQ(st->Runs.size(), 1u);
  // A run that is going has a start but the default time as its end. The status query relies on
  // this to answer a null endTime.
  EXPECT_NE(st->Runs[0]->StartTime, util::TimePoint{});
  EXPECT_EQ(st->Runs[0]->EndTime, util::TimePoint{});
  EXPECT_FALSE(st->Runs[0]->Successful);
  // Room again: the build ends as failed.
  ASSERT_TRUE(consumer.OutputChannel().TryReceive().has_value());
  // The filler was taken out first, so the next result is that of the blocked build.
  auto r = consumer.OutputChannel().ReceiveFor(std::chrono::seconds(30));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Err.has_value());
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return !consumer.GetJobStatus(set)->InProgress; }));
  EXPECT_FALSE(consumer.GetJobStatus(set)->Runs[0]->Successful);
}

// Follows the link mutation from the request to the batch on the queue, then the requests that
// must leave links and queue as they were: an existing pair, an empty list and a session without
// the edit actions.
TEST_F(YaraResolversTest, AssociatingHandsTheRulesetOver) {
  auto& consumer = UseConsumer(1, false);
  const int64_t a = SourceWithRules("a", "a.yar", "rule a { condition: true }");
  const int64_t b = SourceWithRules("b", "b.yar", "rule b { condition: true }");
  const int64_t set = AddRuleset("set", "org1");
  const std::string assoc = util::Sprintf(
      R"(mutation { associateYaraRulesetToSources(input: {rulesetID: %d, sourceIDs: [%d, %d]}) { message } })", set, a,
      b);
  EXPECT_EQ(Run(assoc),
            util::Sprintf(
                R"({"data":{"associateYaraRulesetToSources":{"message":"Successfully associated %d with [%d %d]"}}})",
                set, a, b));
  // Linking is recorded as an update of YARA data; it has no audit type of its own.
  EXPECT_EQ(audit_->record().Action.Type, security::audit::ActionType::YaraUpdate);
  auto batch = consumer.InputChannel().TryReceive();
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->size(), 2u);

  // An existing pair fails the whole request and links nothing more.
  const int64_t c = SourceWithRules("c", "c.yar", "rule c { condition: true }");
  // The new source c stands before the already linked a, so a store that linked one by one and
  // stopped at the duplicate would leave c behind. The links compared below show that the request
  // is all or nothing.
  const std::string again = util::Sprintf(
      R"(mutation { associateYaraRulesetToSources(input: {rulesetID: %d, sourceIDs: [%d, %d]}) { message } })", set, c,
      a);
  EXPECT_THAT(Run(again), HasSubstr(R"("data":null)"));
  EXPECT_EQ(Links(set), (std::vector<std::string>{std::to_string(a), std::to_string(b)}));
  // A failed link ends the mutation before the rebuild is asked for, so no batch goes out.
  EXPECT_FALSE(consumer.InputChannel().TryReceive().has_value());
  // An empty list fails in the store.
  EXPECT_THAT(
      Run(util::Sprintf(
          R"(mutation { associateYaraRulesetToSources(input: {rulesetID: %d, sourceIDs: []}) { message } })", set)),
      HasSubstr(R"("data":null)"));
  // Without the edit actions: refused before anything is linked.
  EXPECT_THAT(
      Run(util::Sprintf(
              R"(mutation { associateYaraRulesetToSources(input: {rulesetID: %d, sourceIDs: [%d]}) { message } })", set,
              c),
          "list_yara"),
      HasSubstr(R"({"errors":[{"message":"not authorized")"));
  // Still a and b, after the empty list and the refused request as well.
  EXPECT_EQ(Links(set).size(), 2u);
}

// With its last source unlinked the rule set has no jobs, so the mutation itself takes the path
// that drops the archive and informs the policies; no build is involved.
TEST_F(YaraResolversTest, UnlinkingEverySourceClearsTheArchiveAndTellsThePolicies) {
  UseConsumer(1, false);
  const int64_t a = SourceWithRules("a", "a.yar", "rule a { condition: true }");
  const int64_t set = AddRuleset("set", "org1", AddFile("yara", "set.tar.gz", "built", "org1").ID);
  Link(set, {a});
  const int64_t p = AddPolicy("p", set);
  // 77 is not linked to the set. Unlinking it is no error, and the reply repeats the list as it
  // was asked for.
  EXPECT_EQ(
      Run(util::Sprintf(
          R"(mutation { unassociateYaraRulesetFromSources(input: {rulesetID: %d, sourceIDs: [%d, 77]}) { message } })",
          set, a)),
      util::Sprintf(
          R"({"data":{"unassociateYaraRulesetFromSources":{"message":"Successfully unassociated %d from [%d 77]"}}})",
          set, a));
  EXPECT_EQ(Column("YaraRuleset", set, "FileID"), "NULL");
  auto applies = api_.Applies(1);
  ASSERT_EQ(applies.size(), 1u);
  EXPECT_EQ(applies[0].second, std::vector<int64_t>{p});
}

// The details of a rule set change without a rebuild: the policies hear of it directly, and the
// archive reference must come through untouched.
TEST_F(YaraResolversTest, AnUpdateTellsEveryPolicyOnceAndKeepsTheBuiltArchive) {
  const int64_t first = AddFile("yara", "first.tar.gz", "first build", "org1").ID;
  const int64_t set = AddRuleset("set", "org1", first);
  const int64_t p1 = AddPolicy("p1", set);
  const int64_t p2 = AddPolicy("p2", set);
  // A build stores its archive while the update is on its way: the update
  // writes only its own fields.
  const int64_t second = AddFile("yara", "second.tar.gz", "second build", "org1").ID;
  auto built = db_->GetYaraRuleset(set);
  ASSERT_TRUE(built);
  built->FileID = second;
  // This write does store the fileID, as the build does, so the set now refers to the second
  // archive and not to the one it was created with.
  ASSERT_TRUE(db_->UpdateYaraRuleset(*built));
  // The id is sent as a string here and as a number further down; both are read as the same
  // integer. The name is left out of the input and therefore stays "set" in the reply.
  const std::string got = Run(util::Sprintf(
      R"(mutation { updateYaraRuleset(input: {id: "%d", description: "new words"}) { id name description fileID updatedBy } })",
      set));
  EXPECT_EQ(
      got,
      util::Sprintf(
          R"({"data":{"updateYaraRuleset":{"id":%d,"name":"set","description":"new words","fileID":%d,"updatedBy":"ann"}}})",
          set, second));
  auto applies = api_.Applies(1);
  ASSERT_EQ(applies.size(), 1u);  // one update for both policies
  EXPECT_EQ(applies[0].second, (std::vector<int64_t>{p1, p2}));
  // Another tenant the session may not use is refused before the store.
  EXPECT_THAT(Run(util::Sprintf(R"(mutation { updateYaraRuleset(input: {id: %d, tenantID: "org9"}) { id } })", set)),
              HasSubstr(R"("message":"tenant id org9 is not accessible")"));
  // The refused tenant was never written.
  EXPECT_EQ(TenantOf("yara_ruleset", set), "org1");
}

// One deleted source, two rule sets, two outcomes: the set that keeps another source gets a new
// batch, and the set that loses its only source gets its archive cleared and its policy informed.
TEST_F(YaraResolversTest, DeletingSourcesRebuildsTheRulesetsThatHeldThem) {
  auto& consumer = UseConsumer(2, false);
  const int64_t a = SourceWithRules("a", "a.yar", "rule a { condition: true }");
  const int64_t b = SourceWithRules("b", "b.yar", "rule b { condition: true }");
  const int64_t kept = AddRuleset("kept", "org1");  // keeps b: rebuilt without a
  const int64_t emptied = AddRuleset("emptied", "org1", AddFile("yara", "e.tar.gz", "built", "org1").ID);
  Link(kept, {a, b});
  Link(emptied, {a});
  const int64_t p = AddPolicy("p", emptied);
  EXPECT_EQ(Run(util::Sprintf(R"(mutation { deleteYaraSources(ids: [%d]) { message } })", a)),
            util::Sprintf(R"({"data":{"deleteYaraSources":{"message":"Successfully removed yara sources [%d]"}}})", a));
  EXPECT_EQ(audit_->record().Action.Type, security::audit::ActionType::YaraDelete);
  auto batch = consumer.InputChannel().TryReceive();
  ASSERT_TRUE(batch.has_value());
  // The kept set held a and b; after the delete only b is left to build, which shows that the
  // batch was collected after the links of a had gone.
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ(std::any_cast<const domain::ProcessorFile&>(batch->front().Meta).Name, "b.yar");
  EXPECT_EQ(Column("YaraRuleset", emptied, "FileID"), "NULL");
  EXPECT_EQ(api_.Applies(1).back().second, std::vector<int64_t>{p});
  // An empty list deletes nothing and says so.
  EXPECT_EQ(Run(R"(mutation { deleteYaraSources(ids: []) { message } })"),
            R"({"data":{"deleteYaraSources":{"message":"Successfully removed yara sources []"}}})");
  // Reprocessing a source rebuilds its rule sets.
  EXPECT_EQ(
      Run(util::Sprintf(R"(mutation { reprocessYaraSource(id: %d) { message } })", b)),
      util::Sprintf(
          R"({"data":{"reprocessYaraSource":{"message":"Successfully triggered yara source %d for processing"}}})", b));
  // The batch of the deletion was taken off earlier, so this one comes from the reprocess. Source
  // b is held by the kept set alone.
  EXPECT_EQ(consumer.InputChannel().TryReceive()->front().ID, kept);
}

// Reads the build history at each stage: an error without a consumer, null before the first build,
// and a finished run after it. The tenant checks of both operations come last.
TEST_F(YaraResolversTest, ReprocessAndTheBuildStatus) {
  const int64_t set = AddRuleset("set", "org1");
  Link(set, {SourceWithRules("a", "a.yar", "rule a { condition: true }")});
  const std::string reprocess = util::Sprintf(R"(mutation { reprocessYaraRuleset(id: %d) { message } })", set);
  const std::string history =
      util::Sprintf(R"(query { yaraRulesetStatusHistory(id: %d) { inProgress runs { endTime successful } } })", set);
  // Before the background processors are up.
  EXPECT_THAT(Run(reprocess), HasSubstr(R"("message":"yara build consumer is not available")"));
  EXPECT_THAT(Run(history),
              HasSubstr(util::Sprintf(R"("message":"Unable to fetch status history for yara ruleset %d")", set)));

  auto& consumer = UseConsumer(1, true);
  // A rule set without a build is a valid answer of null, unlike the missing consumer above, which
  // is an error.
  EXPECT_EQ(Run(history), R"({"data":{"yaraRulesetStatusHistory":null}})");  // never built
  EXPECT_EQ(
      Run(reprocess),
      util::Sprintf(
          R"({"data":{"reprocessYaraRuleset":{"message":"Successfully triggered yara ruleset %d for processing"}}})",
          set));
  // The history is read only after the build has given out its result.
  ASSERT_TRUE(consumer.OutputChannel().ReceiveFor(std::chrono::seconds(30)).has_value());
  const std::string got = Run(history);
  // The end time cannot be foreseen, so the reply is compared in two pieces, the text before it
  // and the text after it.
  EXPECT_THAT(got, HasSubstr(R"({"data":{"yaraRulesetStatusHistory":{"inProgress":false,"runs":[{"endTime":")"));
  EXPECT_THAT(got, HasSubstr(R"("successful":true}]}}})"));
  // Another tenant's rule set is not reachable; an unknown one is not found.
  const int64_t theirs = AddRuleset("theirs", "org2");
  // The two refusals differ: a rule set of another tenant exists but is "not accessible", while an
  // unknown ID is "not found". Both end before a rebuild or a status lookup.
  EXPECT_THAT(Run(util::Sprintf(R"(mutation { reprocessYaraRuleset(id: %d) { message } })", theirs)),
              HasSubstr(util::Sprintf(R"("message":"yara_ruleset %d is not accessible")", theirs)));
  EXPECT_THAT(Run(R"(query { yaraRulesetStatusHistory(id: 999) { inProgress } })"),
              HasSubstr(R"("message":"Resource yara_ruleset not found 999")"));
}

}  // namespace
}  // namespace tavrin::sensorgraph
