/*
 * Exercises the store's Suricata policy operations (add, copy, update, list, single read, lookup
 * through a sensor policy, delete) and checks each result twice where it matters, in the returned
 * record and by counting rows with plain SQL. Tests build records with the fixture's helpers, push
 * them through db_, then look at the policy table, its child tables and the ResourceTenant rows.
 * Much of the checking is about atomicity: a refused or failed call has to leave the row counts as
 * they were. The tests therefore depend on exact counts, so an extra Add in a test shifts the
 * numbers checked after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "domain/suricata.h"
#include "lib/vxjson/codec.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/suricata.h"

namespace tavrin::sensordb::suricata_policy_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Adds row-level views to the shared store fixture, so that a test can compare what is in the
// tables with what the store returns.
class SuricataPolicyTest : public testsupport::SuricataStoreTest {
 protected:
  // The table name is joined into the SQL because a placeholder can bind a value but not an
  // identifier, so pass literals only. Ordering by ID gives insertion order, which the ElementsAre
  // checks rely on.
  std::vector<std::string> Names(const std::string& table, int64_t policy_id) {
    return testsupport::Texts(*db_, "SELECT Name FROM " + table + " WHERE SuricataPolicyID = ? ORDER BY ID",
                              {policy_id});
  }
  int64_t Policies() { return Count("SELECT count(*) FROM SuricataPolicies"); }
  int64_t TenantRows() { return Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'suricata_policy'"); }
  // Settings that do not parse turn into an empty object, so the comparison in the test fails with
  // a readable diff instead of ending in an access to a missing value.
  vxjson::JSONObject Settings(const domain::SuricataPolicy& p) { return p.UnmarshalSettings().value_or(vxjson::JSONObject{}); }
  // Three rules and two modifiers of the policy, as a build and an
  // operator leave them.
  void Content(int64_t id) {
    // The third rule is commented out with '#' but still counts as a stored rule, which is why the
    // tests expect 3 rows per policy. A failing ASSERT here only leaves this helper; the calling
    // test carries on.
    ASSERT_TRUE(db_->ReplaceSuricataRules(
        id, ParseRules("alert ip any any -> any any (msg:\"a\"; sid:1;)\nalert ip any any -> any any (sid:2;)\n"
                       "#drop tcp any any -> any 80 (sid:3;)\n")));
    Exec(
        "INSERT INTO SuricataModifiers (SuricataPolicyID, Action, MatchKey, MatchValue, ChangeKey, ChangeValue, "
        "Comment) VALUES (?, '-', 'sid', '1', '', '', 'off'), (?, '+', 'sid', '3', '', '', '')",
        {id, id});
  }
};

TEST_F(SuricataPolicyTest, ANewPolicyIsCompletedFromTheDefaults) {
  auto rec = Record("web");
  rec.Settings.text = R"({"suricata.eve":false,"suricata.x":1})";
  // An ID of 0 has to end up as NULL in the column, not as a reference to a file numbered 0. The
  // record and the raw row are both checked below.
  rec.RulesFileID = 0;
  const int64_t id = Add(rec);
  const auto p = Get(id);
  EXPECT_EQ(p.TenantID, "t1");
  EXPECT_FALSE(p.RulesFileID) << "a file ID of 0 is no file";
  EXPECT_EQ(Count("SELECT count(*) FROM SuricataPolicies WHERE RulesFileID IS NULL AND ID = ?", {id}), 1);
  // Defaults fill only the keys that are absent. The caller's false for suricata.eve survives
  // although the default is true, the unknown key suricata.x is kept, and external_net is added.
  EXPECT_EQ(Settings(p), vxjson::JSONObject({{"suricata.address_groups.external_net", "!$HOME_NET"},
                                             {"suricata.eve", false},
                                             {"suricata.x", vxjson::JSONValue::Number("1")}}));
  EXPECT_EQ(p.Config.EnableFlowbits, false);
  EXPECT_EQ(p.Config.DeleteDisabledRules, false);
  ASSERT_EQ(p.ModifierFiles.size(), 3u);
  for (const auto& f : p.ModifierFiles) {
    EXPECT_FALSE(f.Enabled) << f.Name;
    EXPECT_EQ(f.Status, "empty") << f.Name;
  }
  EXPECT_THAT(Names("SuricataModifierFiles", id), ElementsAre("disable.conf", "enable.conf", "modify.conf"));
  EXPECT_THAT(Names("SuricataSources", id), ElementsAre("Vantrel Feed", "ET Open"));
  for (const auto& s : p.Sources) EXPECT_FALSE(s.Enabled) << s.Name;
  EXPECT_EQ(p.CreatedBy, "maker");

  auto own = Record("own");
  // Sources given by the caller take the place of the default ones rather than joining them, so
  // "local" is the only name left.
  own.Sources = {FileSource("local", AddFile("suricata", "local.rules", "alert ip any any -> any any (sid:9;)\n", "t1").ID)};
  const int64_t own_id = Add(own);
  EXPECT_THAT(Names("SuricataSources", own_id), ElementsAre("local"));
}

TEST_F(SuricataPolicyTest, ARefusedAddLeavesNothing) {
  // The baseline for the counts in the loop: one policy, one tenant row and two default sources.
  // Each refused add has to leave exactly 1, 1 and 2.
  Add(Record("Web"));
  const auto other = AddFile("suricata-classification", "classification.config", "c", "t2");
  const auto theirs = AddFile("suricata", "theirs.rules", "alert ip any any -> any any (sid:1;)\n", "t2");
  const auto mine = AddFile("suricata", "mine.rules", "alert ip any any -> any any (sid:1;)\n", "t1");
  struct Case {
    std::string name;
    domain::SuricataPolicy rec;
    std::string error;
    bool conflict = false;
  };
  // Differs from the stored "Web" in letter case only, so it shows that policy names are unique
  // regardless of case.
  auto dup = Record("wEB");
  auto foreign_file = Record("a");
  foreign_file.ClassificationFileID = other.ID;
  auto foreign_source = Record("b");
  foreign_source.Sources = {FileSource("theirs", theirs.ID)};
  // The file belongs to t1, the tenant that a plain record gets, yet a shared policy may not refer
  // to it.
  auto shared_with_own_file = Record("c", "shared");
  shared_with_own_file.Sources = {FileSource("mine", mine.ID)};
  auto no_tenant = Record("d");
  no_tenant.TenantID.reset();
  auto bad_mirror = Record("e");
  auto m = ModifierFile("enable.conf", mine.ID);
  m.URL = "ftp://example/enable.conf";
  bad_mirror.ModifierFiles = {m};
  const Case cases[] = {
      // A taken name is the caller's conflict, as the API answers it (409).
      {"a name taken in another case", dup, "adding suricata policy: ", true},
      {"another tenant's configuration file", foreign_file, "has a conflict", true},
      {"another tenant's source file", foreign_source, "has a conflict", true},
      {"a shared policy with a tenant's file", shared_with_own_file, "has a conflict", true},
      {"no tenant", no_tenant, "tenant id is required", false},
      {"a mirror that cannot be written", bad_mirror, R"(mirror suricata files: mirroring "enable.conf": )", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = c.rec;
    auto st = db_->AddSuricataPolicy(rec);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
    // Separates errors the caller can resolve, a taken name or a file of the wrong tenant, from
    // the last two cases, which must not be reported as conflicts.
    EXPECT_EQ(st.error().Is(domain::ErrConflict), c.conflict);
    EXPECT_EQ(Policies(), 1);
    EXPECT_EQ(TenantRows(), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM SuricataSources"), 2);
  }
}

TEST_F(SuricataPolicyTest, CopiesTakeTheRulesAndModifiersUnlessModifierFilesAreUsed) {
  const int64_t plain = Add(Record("plain"));
  Content(plain);
  auto with_files = Record("files");
  // The only difference from the first policy. Both get the same rules and modifiers, but a copy
  // of this one is expected to have none of either.
  with_files.UseModifierFiles = true;
  const int64_t files = Add(with_files);
  Content(files);

  // With empty options the copy takes the source's name plus "-copy" and stays in the source's
  // tenant.
  auto copy = db_->CopySuricataPolicy(plain, {}, "copier");
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_EQ(copy->Name, "plain-copy");
  EXPECT_EQ(copy->CreatedBy, "copier");
  EXPECT_EQ(Count("SELECT count(*) FROM SuricataRules WHERE SuricataPolicyID = ? AND CreatedBy = 'copier'",
                  {copy->ID}),
            3);
  // Pairs the rules of source and copy by SID. SIDs 1, 2 and 3 occur once in each policy, so 3
  // matches mean that all rules kept their text and creation time; a single changed timestamp
  // would give 2. Only CreatedBy is rewritten, as the count above shows.
  EXPECT_EQ(Count("SELECT count(*) FROM SuricataRules a JOIN SuricataRules b ON a.SID = b.SID AND "
                  "a.CreatedAt = b.CreatedAt AND a.RawRule = b.RawRule WHERE a.SuricataPolicyID = ? AND "
                  "b.SuricataPolicyID = ?",
                  {plain, copy->ID}),
            3);
  EXPECT_THAT(testsupport::Texts(*db_, "SELECT Comment FROM SuricataModifiers WHERE SuricataPolicyID = ? ORDER BY ID",
                                 {copy->ID}),
              ElementsAre("off", ""));
  EXPECT_THAT(Names("SuricataSources", copy->ID), ElementsAre("Vantrel Feed", "ET Open"));
  EXPECT_EQ(Get(copy->ID).TenantID, "t1");

  // The default name is "plain-copy" again and is already taken, so the copy fails at the creation
  // step. The message carries the ID of the source, not of a new policy.
  auto again = db_->CopySuricataPolicy(plain, {}, "copier");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), HasSubstr(util::Sprintf("cloning suricata policy %d failed creating => ", plain)));

  auto named = db_->CopySuricataPolicy(files, {.Name = "mine", .Description = "d", .TenantID = "shared"}, "copier");
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(Get(named->ID).TenantID, "shared");
  EXPECT_EQ(Get(named->ID).Description, "d");
  EXPECT_EQ(Count("SELECT count(*) FROM SuricataRules WHERE SuricataPolicyID = ?", {named->ID}), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM SuricataModifiers WHERE SuricataPolicyID = ?", {named->ID}), 0);
}

TEST_F(SuricataPolicyTest, AFailedCopyLeavesNoHalfCopy) {
  const int64_t id = Add(Record("src"));
  Content(id);
  struct Case {
    std::string table, error;
  };
  // Each round makes one of the two child tables refuse the copy, so the clean-up is checked for a
  // failure at either step.
  for (const Case& c : {Case{"SuricataRules", util::Sprintf("unable to clone srm for %d: ", id)},
                        Case{"SuricataModifiers", util::Sprintf("unable to clone srm modifiers for %d: ", id)}}) {
    SCOPED_TRACE(c.table);
    // The trigger spares rows of the source policy and aborts inserts for any other, so only the
    // copying breaks. The ID is formatted into the text because SQLite does not accept bound
    // parameters inside a trigger.
    Exec(util::Sprintf("CREATE TRIGGER refuse_copy BEFORE INSERT ON %s WHEN NEW.SuricataPolicyID != %d "
                       "BEGIN SELECT RAISE(ABORT, 'copy refused'); END",
                       c.table, id));
    auto copy = db_->CopySuricataPolicy(id, {}, "copier");
    ASSERT_FALSE(copy);
    EXPECT_THAT(copy.error().Message(), HasSubstr(c.error));
    EXPECT_EQ(Policies(), 1) << "the copy is deleted again";
    EXPECT_EQ(TenantRows(), 1);
    // Only the source's 3 rules may remain. Had rules already copied stayed behind when the
    // modifiers failed, there would be 6.
    EXPECT_EQ(Count("SELECT count(*) FROM SuricataRules"), 3);
    // Frees the trigger name for the next round and lets the final copy go through.
    Exec("DROP TRIGGER refuse_copy");
  }
  EXPECT_TRUE(db_->CopySuricataPolicy(id, {}, "copier")) << "the name is free again";
}

TEST_F(SuricataPolicyTest, UpdatesMergeSettingsPatchSwitchesAndReplaceChildren) {
  auto rec = Record("p");
  rec.Settings.text = R"({"suricata.a":"1","suricata.b":"2"})";
  rec.Config.EnableFlowbits = true;
  rec.RulesFileID = AddFile("suricata", "suricata.rules", "alert ip any any -> any any (sid:1;)\n", "t1").ID;
  const int64_t id = Add(rec);
  const auto stored = Get(id);

  auto change = stored;
  // Covers the three merge cases: suricata.a is left out and keeps "1", suricata.b changes from
  // "2" to "3", and suricata.c is stored as an explicit null rather than removed.
  change.Settings.text = R"({"suricata.b":"3","suricata.c":null})";
  change.Config = {};
  change.UpdatedBy = "editor";
  change.RulesAutomation = false;
  // Unlike settings, children are not merged: the list passed in becomes the whole set, so the
  // second default source disappears.
  change.Sources = {change.Sources[0]};
  ASSERT_TRUE(db_->UpdateSuricataPolicy(change));
  auto p = Get(id);
  EXPECT_EQ(Settings(p), vxjson::JSONObject({{"suricata.a", "1"},
                                             {"suricata.address_groups.external_net", "!$HOME_NET"},
                                             {"suricata.b", "3"},
                                             {"suricata.c", nullptr},
                                             {"suricata.eve", true}}));
  EXPECT_EQ(p.Config.EnableFlowbits, true) << "an unset switch keeps the stored one";
  EXPECT_EQ(p.RulesFileID, rec.RulesFileID) << "without automation the rules file stays";
  EXPECT_EQ(p.UpdatedBy, "editor");
  EXPECT_EQ(p.CreatedBy, "maker");
  ASSERT_EQ(p.Sources.size(), 1u);
  EXPECT_NE(p.Sources[0].ID, stored.Sources[0].ID) << "children are replaced with new rows";
  EXPECT_EQ(p.Sources[0].UpdatedBy, "editor");
  EXPECT_EQ(p.ModifierFiles.size(), 3u);

  change = p;
  // Only this switch differs from the stored policy. With automation on and no source enabled, the
  // update clears the rules file reference that the previous update had kept.
  change.RulesAutomation = true;  // and every source disabled
  ASSERT_TRUE(db_->UpdateSuricataPolicy(change));
  EXPECT_FALSE(Get(id).RulesFileID);

  auto missing = p;
  missing.ID = id + 10;
  auto st = db_->UpdateSuricataPolicy(missing);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(sql::ErrNoRows));

  auto moved = p;
  // A policy may not go from one tenant to another, and the refusal leaves t1 in place. Moving the
  // same policy from t1 to shared is allowed.
  moved.TenantID = "t2";
  st = db_->UpdateSuricataPolicy(moved);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(domain::ErrForbidden));
  EXPECT_EQ(Get(id).TenantID, "t1");
  moved.TenantID = "shared";
  ASSERT_TRUE(db_->UpdateSuricataPolicy(moved));
  EXPECT_EQ(Get(id).TenantID, "shared");
}

TEST_F(SuricataPolicyTest, ReadsListsAndTheSensorPolicysSuricataPolicy) {
  const int64_t a = Add(Record("a", "t1"));
  const int64_t b = Add(Record("b", "t2"));
  const int64_t c = Add(Record("c", "shared"));
  // Written past the store so that the two ways of reading can be told apart: the list reports a
  // bare "{}", while the single read adds the defaults.
  Exec("UPDATE SuricataPolicies SET Settings = '' WHERE ID = ?", {c});
  auto names = [&](const domain::TenantFilter& tenant) {
    std::vector<std::string> out;
    auto list = db_->GetSuricataPolicies(tenant);
    EXPECT_TRUE(list) << list.error().Message();
    for (const auto& p : list.value_or(std::vector<domain::SuricataPolicy>{})) out.push_back(p.Name);
    return out;
  };
  // A tenant filter returns the tenant's own policies plus the shared ones; no filter returns
  // those of all tenants.
  EXPECT_THAT(names("t1"), UnorderedElementsAre("a", "c"));
  EXPECT_THAT(names(std::nullopt), UnorderedElementsAre("a", "b", "c"));
  auto all = db_->GetSuricataPolicies(std::nullopt);
  ASSERT_TRUE(all);
  for (const auto& p : *all)
    if (p.ID == c) {
      EXPECT_EQ(p.Settings.text, "{}") << "the list shows what is stored";
    }
  EXPECT_TRUE(Settings(Get(c)).Contains("suricata.eve")) << "a single read fills in the defaults";

  const int64_t global = SensorPolicy("global", a);
  const int64_t group = SensorPolicy("group", b);
  const int64_t bare = SensorPolicy("bare");
  struct Case {
    int64_t first, second;
    std::string want;
  };
  // The first sensor policy that has a Suricata policy wins. With both set the result is "a"; when
  // the first has none, or its ID is 0, the second decides and gives "b"; when neither has one,
  // the lookup ends in ErrNoRows.
  for (const Case& k : {Case{global, group, "a"}, Case{bare, group, "b"}, Case{0, group, "b"}, Case{bare, 0, ""}}) {
    auto p = db_->getSuricataPolicyFromPolicy(*db_, k.first, k.second);
    if (k.want.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), sql::ErrNoRows.Message()) << "unwrapped";
    } else {
      ASSERT_TRUE(p) << p.error().Message();
      EXPECT_EQ(p->Name, k.want);
      EXPECT_TRUE(p->Sources.empty()) << "the row only";
    }
  }
}

TEST_F(SuricataPolicyTest, DeletionIsRefusedWhileASensorPolicyUsesIt) {
  const int64_t a = Add(Record("a"));
  const int64_t b = Add(Record("b"));
  const int64_t c = Add(Record("c"));
  SensorPolicy("uses b", b);
  const int64_t vlan_only = SensorPolicy("vlan");
  // Ties c to a sensor policy only through a VLAN tenant. That does not count as use: c can be
  // deleted below, and this row is removed with it.
  Exec("INSERT INTO SuricataTenants (VLAN, Name, PolicyID, SuricataPolicyID) VALUES ('[1]', 't', ?, ?)",
       {vlan_only, c});

  EXPECT_EQ(db_->SuricataPolicyInUse(b).value_or(false), true);
  // Only b is in use, but it blocks the whole list, including a, which comes before it. The error
  // carries b's ID as text, so a caller can tell which entry stopped the deletion.
  auto st = db_->DeleteSuricataPolicies({a, b, c});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to remove SuricataPolicy: resource in use");
  const auto* in_use = st.error().As<domain::ResourceInUseError>();
  ASSERT_NE(in_use, nullptr);
  EXPECT_EQ(in_use->ResourceID, std::to_string(b));
  EXPECT_EQ(Policies(), 3) << "none of the list goes";
  EXPECT_EQ(TenantRows(), 3);
  EXPECT_FALSE(db_->DeleteSuricataPolicy(b));

  ASSERT_TRUE(db_->DeleteSuricataPolicies({}));
  ASSERT_TRUE(db_->DeleteSuricataPolicies({a, c}));
  EXPECT_EQ(Policies(), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM SuricataTenants"), 0) << "the VLAN tenant goes with its Suricata policy";
  // The two sources left are those of b, so the children of a and c went with their policies.
  EXPECT_EQ(Count("SELECT count(*) FROM SuricataSources"), 2);
  EXPECT_TRUE(db_->DeleteSuricataPolicy(a + 100)) << "an unknown ID is no error";

  // Deleting an organisation's resources has to take its Suricata policies along, so the read
  // afterwards fails.
  const int64_t org = Add(Record("org", "acme"));
  ASSERT_TRUE(db_->DeleteOrgResources("acme"));
  EXPECT_FALSE(db_->GetSuricataPolicy(org));
}

}  // namespace
}  // namespace tavrin::sensordb::suricata_policy_test
