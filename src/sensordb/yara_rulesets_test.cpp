/*
 * Runs the store's YARA rule set operations against a database and checks both the returned
 * results and the rows left behind. Each test builds its rule sets, sources, rule files and
 * policies through the fixture's helpers, calls db_, then compares error kinds, message parts,
 * table counts and single columns. The tenants t1, t2 and shared recur because many outcomes hang
 * on one rule: a tenant's rule set may use its own and shared resources, while a shared one may
 * use shared resources only. Refusals are mostly followed by a look at the tables, since a refused
 * call must leave nothing half done. Within a test the steps build on each other's rows, so
 * reordering them changes the expected counts and links.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "domain/yara.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/yara.h"

namespace tavrin::sensordb::yara_rulesets_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Adds helpers that flatten results into string lists, so that a test can match content and order
// in one ElementsAre. They return values, which rules out the ASSERT macros; a failed call is
// recorded with EXPECT and yields an empty list, and the test goes on.
class YaraRulesetTest : public testsupport::YaraStoreTest {
 protected:
  // Renders each internal resource as type and ID, for example "file:7", in the order the store
  // returns them. An error fails the test even where the caller expects an empty list.
  std::vector<std::string> Refs(int64_t ruleset) {
    auto refs = db_->getInternalSourcesByType(*db_, "yara_ruleset", std::to_string(ruleset));
    EXPECT_TRUE(refs) << refs.error().Message();
    std::vector<std::string> out;
    if (refs)
      for (const auto& r : *refs) out.push_back(r.ResourceType + ":" + r.ResourceID);
    return out;
  }
  // Works for any listing whose items have a Name, so rule sets and sources share it.
  template <class T>
  std::vector<std::string> Names(const util::Result<std::vector<T>>& list) {
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> out;
    if (list)
      for (const auto& item : *list) out.push_back(item.Name);
    return out;
  }
  static std::string S(int64_t id) { return std::to_string(id); }
};

TEST_F(YaraRulesetTest, CreateChecksNameAndArchive) {
  // This row takes the name "Set" before the cases run. It makes the t2 case fail, so names are
  // unique across tenants, while "set" passes, so the comparison respects case.
  ASSERT_NE(AddRuleset("Set", "t1"), 0);
  // One archive for each relation to t1: its own, a shared one and one of another tenant.
  const int64_t own = RuleFile("t1", "own"), shared = RuleFile("shared", "shared"), theirs = RuleFile("t2", "theirs");
  struct Case {
    std::string name;
    std::string tenant;
    std::optional<int64_t> file;
    std::string error;  // empty: created
  };
  const Case cases[] = {
      {"", "t1", std::nullopt, "adding yara ruleset \"\" failed)"},
      {"Set", "t2", std::nullopt, "adding yara ruleset \"Set\" failed)"},
      {"set", "t2", std::nullopt, ""},
      {"own archive", "t1", own, ""},
      {"shared archive", "t1", shared, ""},
      {"a third tenant's archive", "t1", theirs, "has a conflict"},
      {"a shared set with a tenant's archive", "shared", own, "has a conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RulesetRecord(c.name, c.tenant, c.file);
    auto st = db_->AddYaraRuleset(r);
    if (c.error.empty()) {
      // An ASSERT leaves the whole test, not just this case, so the cases after it would not run.
      ASSERT_TRUE(st) << st.error().Message();
      // The ID is read from the record that was passed in: AddYaraRuleset fills it on success.
      EXPECT_EQ(TenantOf("yara_ruleset", r.ID), c.tenant);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
  }
  // "Set" plus the three accepted cases make 4. The four refused ones must add neither a rule set
  // nor, as the next count shows, a tenant row.
  EXPECT_EQ(Count("SELECT count(*) FROM YaraRuleset"), 4);
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'yara_ruleset'"), 4);
  EXPECT_EQ(TenantOf("file", own), "t1") << "a new rule set never changes its archive's tenant";
}

TEST_F(YaraRulesetTest, ReadAndUpdate) {
  const int64_t archive = RuleFile("t1", "archive");
  const int64_t id = AddRuleset("set", "t1", archive);
  auto got = db_->GetYaraRuleset(id);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Name, "set");
  EXPECT_EQ(got->Description, "set set");
  EXPECT_EQ(got->FileID, archive);
  EXPECT_EQ(got->TenantID, "t1");
  EXPECT_EQ(got->CreatedBy, "maker");
  // The table holds a single rule set here, so the next ID belongs to none.
  EXPECT_TRUE(db_->GetYaraRuleset(id + 1).error().Is(domain::ErrNotFound));

  domain::YaraRuleset change = *got;
  // A record without a tenant is a plain edit that asks for no move;
  // PromotionToSharedCarriesItsResources covers updates that name one.
  change.TenantID.reset();
  change.Name = "renamed";
  change.FileID = 0;
  change.UpdatedBy = "editor";
  ASSERT_TRUE(db_->UpdateYaraRuleset(change));
  EXPECT_EQ(Column("YaraRuleset", id, "FileID"), "NULL") << "0 is no archive";
  EXPECT_EQ(Column("YaraRuleset", id, "Name"), "renamed");
  EXPECT_EQ(Column("YaraRuleset", id, "UpdatedBy"), "editor");

  // A new archive of a third tenant is checked even without links.
  change.FileID = RuleFile("t2", "theirs");
  // The new name is a marker: if the column still reads "renamed" afterwards, the refusal stopped
  // the entire update and not only the archive change.
  change.Name = "hijacked";
  auto foreign = db_->UpdateYaraRuleset(change);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(domain::ErrConflict)) << foreign.error().Message();
  EXPECT_EQ(Column("YaraRuleset", id, "Name"), "renamed");

  change.ID = id + 1;
  // Drops the foreign archive, so that the missing row is the one thing left to fail on and
  // ErrNotFound cannot be hidden by a conflict.
  change.FileID.reset();
  EXPECT_TRUE(db_->UpdateYaraRuleset(change).error().Is(domain::ErrNotFound));
}

TEST_F(YaraRulesetTest, ADetailsUpdateKeepsTheArchiveABuildStoredMeanwhile) {
  const int64_t id = AddRuleset("set", "t1", RuleFile("t1", "first build"));
  auto loaded = db_->GetYaraRuleset(id);
  ASSERT_TRUE(loaded);
  // A build stores its archive between the API's load and its write-back.
  domain::YaraRuleset built = *loaded;
  built.FileID = RuleFile("t1", "second build");
  built.UpdatedBy = "yara-pipeline";
  ASSERT_TRUE(db_->UpdateYaraRuleset(built));

  // Starts from the copy loaded before the build, so it still carries the first build's FileID.
  // The details update has to ignore that field; writing it would bring the old archive back.
  domain::YaraRuleset change = *loaded;
  change.Description = "new words";
  change.UpdatedBy = "editor";
  ASSERT_TRUE(db_->UpdateYaraRulesetDetails(change));
  EXPECT_EQ(Column("YaraRuleset", id, "FileID"), std::to_string(*built.FileID));
  EXPECT_EQ(Column("YaraRuleset", id, "Description"), "new words");
  EXPECT_EQ(Column("YaraRuleset", id, "UpdatedBy"), "editor");
  // A cleared archive stays cleared too.
  built.FileID.reset();
  // The stale record used next still names the first archive, so a NULL column shows that the
  // details update does not write FileID even when the stored one is empty.
  ASSERT_TRUE(db_->UpdateYaraRuleset(built));
  ASSERT_TRUE(db_->UpdateYaraRulesetDetails(change));
  EXPECT_EQ(Column("YaraRuleset", id, "FileID"), "NULL");

  change.ID = id + 1;
  EXPECT_TRUE(db_->UpdateYaraRulesetDetails(change).error().Is(domain::ErrNotFound));
}

TEST_F(YaraRulesetTest, PromotionToSharedCarriesItsResources) {
  const int64_t archive = RuleFile("t1", "archive"), file = RuleFile("t1", "source");
  const int64_t lone = AddRuleset("lone", "t1", archive);
  // Name and archive match the stored row, which leaves the move from t1 to t2 as the reason for
  // the refusal. A move between two tenants is forbidden, whereas the move to shared below is
  // accepted.
  auto rec = RulesetRecord("lone", "t2", archive);
  rec.ID = lone;
  auto refused = db_->UpdateYaraRuleset(rec);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrForbidden));

  // Without links the archive still goes along.
  rec.TenantID = "shared";
  ASSERT_TRUE(db_->UpdateYaraRuleset(rec));
  EXPECT_EQ(TenantOf("yara_ruleset", lone), "shared");
  EXPECT_EQ(TenantOf("file", archive), "shared");

  const int64_t source = AddSource("src", "t1", file);
  const int64_t linked = AddRuleset("linked", "t1");
  Link(linked, {source});
  auto l = RulesetRecord("linked", "shared");
  l.ID = linked;
  // The promotion has to reach two steps down, from the rule set to its linked source and from
  // there to the source's rule file. Left with t1, either would break the rule that shared sets
  // use shared resources only.
  ASSERT_TRUE(db_->UpdateYaraRuleset(l));
  EXPECT_EQ(TenantOf("yara", source), "shared");
  EXPECT_EQ(TenantOf("file", file), "shared");
}

TEST_F(YaraRulesetTest, InternalResourcesListTheArchiveThenEachSourceAndFile) {
  const int64_t archive = RuleFile("t1", "archive"), f1 = RuleFile("t1", "one"), f2 = RuleFile("t1", "two");
  const int64_t set = AddRuleset("set", "t1", archive);
  // With no links yet, the archive alone is listed.
  EXPECT_THAT(Refs(set), ElementsAre("file:" + S(archive)));
  // Source b has no file, so it must add one entry where a and c add two.
  const int64_t a = AddSource("a", "t1", f1), b = AddSource("b", "t1"), c = AddSource("c", "t1", f2);
  Link(set, {a, b, c});
  // Each source is followed directly by its own file, in link order: archive, a, f1, b, c, f2.
  // Grouping all sources before all files would fail here.
  EXPECT_THAT(Refs(set), ElementsAre("file:" + S(archive), "yara:" + S(a), "file:" + S(f1), "yara:" + S(b),
                                     "yara:" + S(c), "file:" + S(f2)));
  // An unknown rule set gives an empty list and no error, since Refs would record an error as a
  // failure.
  EXPECT_TRUE(Refs(999).empty());
}

TEST_F(YaraRulesetTest, DeletesRefuseRulesetsInUse) {
  // The three differ in what hangs on them: a gets a source link and an error row, b is used by a
  // policy, and c stays bare.
  const int64_t a = AddRuleset("a", "t1"), b = AddRuleset("b", "t1"), c = AddRuleset("c", "t1");
  const int64_t source = AddSource("s", "t1");
  Link(a, {source});
  Exec("INSERT INTO YaraRulesetErrors (YaraRulesetID, Error) VALUES (?, 'old')", {a});
  AddPolicy("uses b", b);

  auto one = db_->DeleteYaraRuleset(b);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Message(), "unable to remove yara ruleset " + S(b) + " since it is in-use");
  // The free rule set a stands before the used b, so deleting one by one until the first refusal
  // would already have lost a. The call has to refuse the list as a whole.
  auto many = db_->DeleteYaraRulesets({a, b});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "unable to remove yara ruleset " + S(b) + " since it is in-use");
  EXPECT_EQ(Count("SELECT count(*) FROM YaraRuleset"), 3) << "neither is deleted";
  EXPECT_EQ(TenantOf("yara_ruleset", a), "t1");

  // An empty list succeeds and deletes nothing; the count of 1 after the next call fits three sets
  // less a and c.
  ASSERT_TRUE(db_->DeleteYaraRulesets({}));
  ASSERT_TRUE(db_->DeleteYaraRulesets({a, c}));
  EXPECT_EQ(Count("SELECT count(*) FROM YaraRuleset"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM YaraRuleset_YaraSource"), 0) << "links go with the rule set";
  EXPECT_EQ(Count("SELECT count(*) FROM YaraRulesetErrors"), 0);
  EXPECT_EQ(TenantOf("yara_ruleset", a), "<none>");
  EXPECT_EQ(Count("SELECT count(*) FROM YaraSource"), 1) << "sources stay";

  // Once no policy refers to b, the same delete that was refused above goes through.
  Exec("UPDATE Policy SET YaraRulesetID = NULL");
  ASSERT_TRUE(db_->DeleteYaraRuleset(b));
  EXPECT_EQ(TenantOf("yara_ruleset", b), "<none>");
}

TEST_F(YaraRulesetTest, InUseTestsAndPolicies) {
  const int64_t set = AddRuleset("set", "t1"), idle = AddRuleset("idle", "t1");
  const int64_t linked = AddSource("linked", "t1"), loose = AddSource("loose", "t1");
  Link(set, {linked});
  const int64_t p1 = AddPolicy("p1", set), p2 = AddPolicy("p2", set);
  // A policy without a rule set must not turn up in the policy IDs looked up below.
  AddPolicy("p3", std::nullopt);
  struct Case {
    std::string name;
    util::Result<bool> got;
    bool want;
  };
  // All four lookups run while the list is built, before the first trace is set; the loop only
  // compares their stored results.
  for (const Case& c : {Case{"used set", db_->CheckYaraRulesetInUse(set), true},
                        Case{"idle set", db_->CheckYaraRulesetInUse(idle), false},
                        Case{"linked source", db_->CheckYaraSourceInUse(linked), true},
                        Case{"loose source", db_->CheckYaraSourceInUse(loose), false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got) << c.got.error().Message();
    EXPECT_EQ(*c.got, c.want);
  }
  auto ids = db_->GetSensorPolicyIDsFromYaraRuleset(set);
  ASSERT_TRUE(ids);
  // Matched in any order, so the test does not depend on how the policy IDs are sorted.
  EXPECT_THAT(*ids, ::testing::UnorderedElementsAre(p1, p2));
  auto none = db_->GetSensorPolicyIDsFromYaraRuleset(idle);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(YaraRulesetTest, LinksFromBothSidesKeepToTheTenancyRule) {
  const int64_t t1_set = AddRuleset("t1 set", "t1"), shared_set = AddRuleset("shared set", "shared");
  const int64_t mine = AddSource("mine", "t1"), common = AddSource("common", "shared"),
                theirs = AddSource("theirs", "t2");

  struct Case {
    std::string name;
    int64_t set;
    domain::IDList sources;
    std::string error;  // empty: linked
  };
  // The order of the cases matters, as links stay from one to the next. The third needs "mine"
  // linked by the second, and its error is the one for linking although "theirs" belongs to t2. In
  // the first case "mine" alone would be allowed, yet it must stay unlinked because its neighbour
  // is refused.
  const Case cases[] = {
      {"a third tenant's source links none", t1_set, {mine, theirs}, "has a conflict"},
      {"own and shared sources", t1_set, {mine, common}, ""},
      {"a pair already linked links none", t1_set, {theirs, mine}, "unable to associate ruleset"},
      {"a shared set takes no tenant's source", shared_set, {common, mine}, "has a conflict"},
      {"a shared set takes shared sources", shared_set, {common}, ""},
      {"an empty list", t1_set, {}, "unable to associate ruleset " + S(t1_set) + " with []"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because earlier cases have added links. Comparing with it after a
    // refusal shows that no part of the list was linked.
    const auto before = Links(c.set);
    auto st = db_->AssociateYaraRulesetToSources(c.set, c.sources);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
    EXPECT_EQ(Links(c.set), before);
  }
  EXPECT_THAT(Links(t1_set), ElementsAre(S(mine), S(common)));
  EXPECT_THAT(Names(db_->GetYaraRulesetSources(t1_set)), ElementsAre("mine", "common"));
  // Both sets hold the shared source, and the lookup from its side lists sets of different
  // tenants.
  EXPECT_THAT(Names(db_->GetYaraSourceRulesets(common)), ElementsAre("t1 set", "shared set"));
  auto with_tenant = db_->GetYaraRulesetSources(t1_set);
  ASSERT_TRUE(with_tenant);
  // Index 1 is "common": listed sources carry their own tenant, not that of the rule set.
  EXPECT_EQ(with_tenant->at(1).TenantID, "shared");

  // From the source's side the whole rule set is checked with the new link.
  const int64_t file = RuleFile("t2", "theirs");
  const int64_t t2_with_file = AddSource("t2 with file", "t2", file);
  auto refused = db_->AssociateYaraSourceToRuleset(t2_with_file, t1_set);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrConflict));
  EXPECT_THAT(Links(t1_set), ElementsAre(S(mine), S(common)));
  const int64_t more = AddSource("more", "t1");
  ASSERT_TRUE(db_->AssociateYaraSourceToRuleset(more, t1_set));
  EXPECT_THAT(Links(t1_set), ElementsAre(S(mine), S(common), S(more)));
  // Linking a pair twice is an error, unlike unlinking a pair that is not there, which succeeds
  // below.
  auto twice = db_->AssociateYaraSourceToRuleset(more, t1_set);
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().Message(),
              HasSubstr(util::Sprintf("associating yara source %d to yara ruleset %d: ", more, t1_set)));

  // Unlinking passes over what is not linked.
  ASSERT_TRUE(db_->UnassociateYaraRulesetFromSources(t1_set, {}));
  // One ID is a real source without a link to this set, the other no source at all. Both are
  // ignored, and the three links remain.
  ASSERT_TRUE(db_->UnassociateYaraRulesetFromSources(t1_set, {theirs, 999}));
  EXPECT_EQ(Links(t1_set).size(), 3u);
  ASSERT_TRUE(db_->UnassociateYaraRulesetFromSources(t1_set, {mine, more}));
  EXPECT_THAT(Links(t1_set), ElementsAre(S(common)));
  // The unlinking is bound to one rule set, so the other keeps its link.
  EXPECT_THAT(Links(shared_set), ElementsAre(S(common)));
}

TEST_F(YaraRulesetTest, CopyKeepsLinksAndArchiveOrLeavesNothing) {
  const int64_t archive = RuleFile("t1", "archive");
  const int64_t original = AddRuleset("original", "t1", archive);
  const int64_t a = AddSource("a", "t1"), b = AddSource("b", "shared"), c = AddSource("c", "t1");
  // Linked in an order that differs from the order of creation, so that the copy's links show
  // whether link order is kept or IDs were sorted.
  Link(original, {c, a, b});
  // Moves the original's times far back; a copy that took them over could then be told from one
  // with times of its own.
  Exec("UPDATE YaraRuleset SET CreatedAt = '2001-01-01 00:00:00', UpdatedAt = '2001-01-01 00:00:00'");

  auto copy = db_->CopyYaraRuleset({original, "copy", "t1", "copier"});
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_NE(copy->ID, original);
  EXPECT_EQ(copy->Name, "copy");
  EXPECT_EQ(copy->Description, "original set");
  EXPECT_EQ(copy->FileID, archive);
  EXPECT_EQ(copy->TenantID, "t1");
  EXPECT_EQ(copy->CreatedBy, "copier");
  EXPECT_EQ(copy->UpdatedBy, "copier");
  EXPECT_THAT(Links(copy->ID), ElementsAre(S(c), S(a), S(b)));
  auto stored = db_->GetYaraRuleset(copy->ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(copy->CreatedAt, stored->CreatedAt) << "the copy's own times";
  EXPECT_EQ(copy->UpdatedAt, stored->UpdatedAt);
  EXPECT_NE(Column("YaraRuleset", copy->ID, "CreatedAt"), "2001-01-01 00:00:00");

  struct Case {
    std::string name;
    domain::CopyParams params;
    std::string error;
    // Null where only the message is checked, as for the taken name.
    const util::Error* kind;
  };
  const Case cases[] = {
      {"unknown rule set", {original + 100, "x", "t1", "u"}, "not found", &domain::ErrNotFound},
      {"a taken name", {original, "copy", "t1", "u"}, "adding yara ruleset \"copy\" failed)", nullptr},
      {"the archive is not the new tenant's", {original, "for t2", "t2", "u"}, "has a conflict", &domain::ErrConflict},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = db_->CopyYaraRuleset(k.params);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(k.error));
    if (k.kind) {
      EXPECT_TRUE(r.error().Is(*k.kind));
    }
  }
  // Only the original and the first copy exist; none of the refused copies left a row.
  EXPECT_EQ(Count("SELECT count(*) FROM YaraRuleset"), 2);

  // The archive is fine for t2 once shared, but t1's sources are not: the
  // new rule set is removed again.
  Exec("UPDATE ResourceTenant SET TenantID = 'shared' WHERE ResourceType = 'file'");
  auto unlinkable = db_->CopyYaraRuleset({original, "for t2", "t2", "u"});
  ASSERT_FALSE(unlinkable);
  EXPECT_TRUE(unlinkable.error().Is(domain::ErrConflict)) << unlinkable.error().Message();
  EXPECT_EQ(Count("SELECT count(*) FROM YaraRuleset WHERE Name = 'for t2'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'yara_ruleset'"), 2);
  // Three links each for the original and the first copy; the removed rule set left none.
  EXPECT_EQ(Count("SELECT count(*) FROM YaraRuleset_YaraSource"), 6);

  // A source row that cannot be read fails the copy after its creation:
  // the new rule set goes again too.
  Exec("UPDATE YaraSource SET CreatedAt = 'not a time' WHERE ID = ?", {a});
  auto unreadable = db_->CopyYaraRuleset({original, "unreadable", "t1", "u"});
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().Message(), HasSubstr(util::Sprintf("scanning yara ruleset %d association", original)));
  EXPECT_EQ(Count("SELECT count(*) FROM YaraRuleset WHERE Name = 'unreadable'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'yara_ruleset'"), 2);
  Exec("UPDATE YaraSource SET CreatedAt = CURRENT_TIMESTAMP WHERE ID = ?", {a});

  // Without links a copy is the row alone.
  const int64_t bare = AddRuleset("bare", "t2");
  auto bare_copy = db_->CopyYaraRuleset({bare, "bare copy", "shared", "u"});
  ASSERT_TRUE(bare_copy) << bare_copy.error().Message();
  EXPECT_TRUE(Links(bare_copy->ID).empty());
  EXPECT_EQ(TenantOf("yara_ruleset", bare_copy->ID), "shared");
}

TEST_F(YaraRulesetTest, ListSearchOrderAndCount) {
  // The ASSERT inside returns from the lambda only, so the test itself goes on after a failed
  // insert.
  auto add = [&](const std::string& name, const std::string& tenant, const std::string& description) {
    auto r = RulesetRecord(name, tenant);
    r.Description = description;
    ASSERT_TRUE(db_->AddYaraRuleset(r));
  };
  add("bravo", "t1", "edr");
  add("alpha", "shared", "edr and mail");
  add("charlie", "t2", "edr");
  add("delta", "t1", "mail");
  // Sets alpha's creator apart from the others, so that sorting by creator in descending order can
  // put it first.
  Exec("UPDATE YaraRuleset SET CreatedBy = 'zed' WHERE Name = 'alpha'");

  // Two fields are set, but only the name is to count; the second must not change the order.
  domain::YaraRulesetOrder by_name;
  by_name.Name = "ASC";
  by_name.CreatedBy = "DESC";
  domain::YaraRulesetOrder by_creator;
  by_creator.CreatedBy = "DESC";
  by_creator.UpdatedBy = "ASC";
  // The last two values are the expected names and the expected total. The total ignores the page:
  // sorted by name, four sets match, the page {2, 5} skips two and returns charlie and delta, and
  // the count is still 4. In the second case charlie also matches "edr" but belongs to t2, so it
  // is left out of both.
  const std::vector<testsupport::YaraListCase<domain::YaraRulesetOrder>> cases = {
      {"tenant and shared", "t1", std::nullopt, by_name, std::nullopt, {"alpha", "bravo", "delta"}, 3},
      {"search in name or description", "t1", "edr", by_name, std::nullopt, {"alpha", "bravo"}, 2},
      {"search in the name", std::nullopt, "lph", by_name, std::nullopt, {"alpha"}, 1},
      {"the first present order field decides", "t1", "mail", by_creator, std::nullopt, {"alpha", "delta"}, 2},
      {"a page", std::nullopt, std::nullopt, by_name, domain::Pagination{2, 5}, {"charlie", "delta"}, 4},
  };
  testsupport::ExpectLists(
      cases, [&](const auto&... a) { return db_->GetYaraRulesets(a...); },
      [&](const auto&... a) { return db_->CountYaraRulesets(a...); });
  domain::YaraRulesetOrder bad;
  // A direction the store does not know is refused as a bad request, not replaced by a default
  // order.
  bad.Description = "sideways";
  EXPECT_TRUE(db_->GetYaraRulesets(std::nullopt, std::nullopt, bad, std::nullopt).error().Is(domain::ErrBadRequest));
}

TEST_F(YaraRulesetTest, TheGlobalPolicysRulesetComesFirst) {
  const int64_t four = AddRuleset("four", "t1"), nine = AddRuleset("nine", "t1");
  const int64_t global = AddPolicy("global", four), group = AddPolicy("group", nine);
  const int64_t global_none = AddPolicy("global none", std::nullopt),
                group_none = AddPolicy("group none", std::nullopt);
  struct Case {
    std::string name;
    int64_t first, second;
    std::string want;  // the rule set's name, or the error text
  };
  // The ID 0 stands for no policy. An existing global policy without a rule set lets the group's
  // one through, but a missing policy such as 4242 ends the lookup with an error even though the
  // group has a rule set.
  const Case cases[] = {
      {"global first", global, group, "four"},
      {"group when the global has none", global_none, group, "nine"},
      {"global without a group", global, 0, "four"},
      {"no policies", 0, 0, "sql: no rows in result set"},
      {"neither has one", global_none, group_none, "sql: no rows in result set"},
      {"a missing policy", 4242, group, "retrieving yara ruleset from policy ID 4242: sql: no rows in result set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = getYaraRulesetFromPolicy(*db_, c.first, c.second);
    if (r) {
      // If a case meant to fail succeeds, this comparison catches it, because want then holds the
      // error text and not a name.
      EXPECT_EQ(r->Name, c.want);
      EXPECT_EQ(r->TenantID, "t1");
      continue;
    }
    EXPECT_EQ(r.error().Message(), c.want);
    // Holds for the message with the policy ID in front as well, so callers can test for ErrNoRows
    // without reading the text.
    EXPECT_TRUE(r.error().Is(sql::ErrNoRows));
  }
}

TEST_F(YaraRulesetTest, AnOrganisationsYaraContentGoesWithIt) {
  const int64_t file = RuleFile("acme", "acme rules");
  // The second source belongs to another organisation and shows that the deletion keeps to one
  // tenant.
  const int64_t source = AddSource("acme source", "acme", file), kept = AddSource("other source", "other");
  const int64_t set = AddRuleset("acme set", "acme");
  Link(set, {source});
  ASSERT_TRUE(db_->DeleteOrgResources("acme"));
  EXPECT_EQ(Count("SELECT count(*) FROM YaraRuleset"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM YaraSource WHERE ID = ?", {source}), 0);
  // Covers the rule file, the source and the rule set together, as each had a tenant row for acme.
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE TenantID = 'acme'"), 0);
  EXPECT_EQ(TenantOf("yara", kept), "other");
}

}  // namespace
}  // namespace tavrin::sensordb::yara_rulesets_test
