/*
 * Runs the storage of YARA sources through SensorDB's calls and then looks at the tables behind
 * them, so that a refused change is also shown to leave nothing behind. The fixture supplies the
 * database as db_ and the helpers that build records, insert rule files and read single columns,
 * counts and tenants. Tests with many variants keep them in a table of cases, and SCOPED_TRACE
 * names the failing one. Within a test the steps build on each other: later counts and updates
 * rely on the rows that earlier steps left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "domain/yara.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/yara.h"

namespace tavrin::sensordb::yara_sources_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Adds nothing to its base class; it gives these tests a suite name of their own.
class YaraSourceTest : public testsupport::YaraStoreTest {};

TEST_F(YaraSourceTest, NamesAreUniqueWithCase) {
  ASSERT_NE(AddSource("Rules", "t1"), 0);
  struct Case {
    std::string name;
    bool ok;
  };
  // The first source belongs to t1 and these to t2, so the refusal of a second "Rules" shows that
  // names are unique across tenants, not within one. Names that differ in case count as different,
  // and an empty name is refused.
  for (const Case& c : {Case{"", false}, Case{"Rules", false}, Case{"rules", true}, Case{"RULES", true}}) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    auto s = SourceRecord(c.name, "t2");
    auto st = db_->AddYaraSource(s);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!st) {
      // The text is that of the failed INSERT, so the refusal came from the source's own row and
      // not from the later tenant step.
      EXPECT_THAT(st.error().Message(), HasSubstr("adding yara source \"" + c.name + "\" failed: "));
    }
  }
  // "Rules" from the start plus "rules" and "RULES"; the two refused names add no source.
  EXPECT_EQ(Count("SELECT count(*) FROM YaraSource"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'yara'"), 3) << "no tenant row is left";
}

TEST_F(YaraSourceTest, TheFileFollowsTheSourcesTenancy) {
  struct Case {
    std::string name;
    std::string source_tenant;
    std::string file_tenant;
    bool ok;
    std::string file_tenant_after;
  };
  // The last column is the file's tenant after the add. It differs from the one before in the
  // third case alone, where a shared source makes its file shared as well.
  const Case cases[] = {
      {"own file", "t1", "t1", true, "t1"},
      {"shared file", "t1", "shared", true, "shared"},
      {"a shared source shares its file", "shared", "t1", true, "shared"},
      {"a third tenant's file", "t1", "t2", false, "t2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t file = RuleFile(c.file_tenant, c.name);
    auto s = SourceRecord(c.name, c.source_tenant, file);
    auto st = db_->AddYaraSource(s);
    ASSERT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().Message());
    // Checked for the refused case too: a failed add must not move the other tenant's file.
    EXPECT_EQ(TenantOf("file", file), c.file_tenant_after);
    if (c.ok) {
      EXPECT_EQ(TenantOf("yara", s.ID), c.source_tenant);
      continue;
    }
    // The file is checked after the source was inserted, so the conflict has to undo that insert;
    // the count by name shows that it did.
    EXPECT_TRUE(st.error().Is(domain::ErrConflict));
    EXPECT_EQ(Count("SELECT count(*) FROM YaraSource WHERE Name = ?", {c.name}), 0) << "the source is rolled back";
  }
  // One row for each of the three accepted cases.
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'yara'"), 3);

  // No file, or an ID that names none, is stored as NULL and not checked.
  for (int64_t none : {int64_t{0}, int64_t{-4}}) {
    auto s = SourceRecord("no file " + std::to_string(none), "t1", none);
    ASSERT_TRUE(db_->AddYaraSource(s));
    // Column returns text, in which an SQL NULL reads "NULL".
    EXPECT_EQ(Column("YaraSource", s.ID, "FileID"), "NULL");
  }
}

TEST_F(YaraSourceTest, ReadUpdateAndPromotion) {
  const int64_t file = RuleFile("t1", "one");
  // Stored as disabled and, below, with an interval, so that the read back and the later update
  // have set values to prove themselves on.
  auto rec = SourceRecord("one", "t1", file, false);
  rec.Interval = 3600;
  ASSERT_TRUE(db_->AddYaraSource(rec));

  auto got = db_->GetYaraSource(rec.ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Name, "one");
  EXPECT_EQ(got->Description, "one rules");
  EXPECT_EQ(got->Namespace, "ns-one");
  EXPECT_FALSE(got->Enabled);
  EXPECT_EQ(got->FileID, file);
  EXPECT_EQ(got->Interval, 3600);
  EXPECT_EQ(got->TenantID, "t1");
  EXPECT_EQ(got->CreatedBy, "maker");
  // Nobody has updated the source yet; the add stores the creator in this column.
  EXPECT_EQ(got->UpdatedBy, "maker");

  // Far above the few IDs that this test creates.
  EXPECT_TRUE(db_->GetYaraSource(rec.ID + 100).error().Is(domain::ErrNotFound));
  // Without its tenant row a source is not found.
  const int64_t orphan = AddSource("orphan", "t1");
  Exec("DELETE FROM ResourceTenant WHERE ResourceType = 'yara' AND ResourceID = ?", {std::to_string(orphan)});
  EXPECT_TRUE(db_->GetYaraSource(orphan).error().Is(domain::ErrNotFound));

  // An update rewrites every column but the creator, and the store stamps
  // the time.
  Exec("UPDATE YaraSource SET UpdatedAt = '2001-01-01 00:00:00' WHERE ID = ?", {rec.ID});
  // Starts from the stored record and so keeps its ID and tenant t1. The later steps go on using
  // this same record, so each of them sets again the fields it depends on.
  domain::YaraSource change = *got;
  change.Name = "one-renamed";
  change.Description = "";
  change.Namespace = "other";
  change.Enabled = true;
  change.Interval.reset();
  change.FileID.reset();
  change.UpdatedBy = "editor";
  ASSERT_TRUE(db_->UpdateYaraSource(change));
  auto after = db_->GetYaraSource(rec.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Name, "one-renamed");
  EXPECT_EQ(after->Namespace, "other");
  EXPECT_TRUE(after->Enabled);
  EXPECT_FALSE(after->Interval);
  EXPECT_FALSE(after->FileID);
  EXPECT_EQ(after->UpdatedBy, "editor");
  EXPECT_EQ(after->CreatedBy, "maker");
  // The time was set back to 2001 before the update, so a new stamp shows even if the update falls
  // in the same second as the insert. The UPDATE statement itself names no UpdatedAt.
  EXPECT_NE(Column("YaraSource", rec.ID, "UpdatedAt"), "2001-01-01 00:00:00");

  // A new file of another tenant is refused, and the update with it.
  change.FileID = RuleFile("t2", "theirs");
  // A new name goes along with the refused file, so that the stored name can show whether the
  // update was undone.
  change.Name = "taken over";
  auto foreign = db_->UpdateYaraSource(change);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(domain::ErrConflict)) << foreign.error().Message();
  EXPECT_EQ(Column("YaraSource", rec.ID, "Name"), "one-renamed");

  // The tenant may become "shared" only, carrying the file along.
  change.FileID = file;
  change.Name = "one";
  // The file is the source's own again, so the refusal can only concern the move from t1 to t2.
  change.TenantID = "t2";
  auto moved = db_->UpdateYaraSource(change);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Is(domain::ErrForbidden));
  change.TenantID = "shared";
  ASSERT_TRUE(db_->UpdateYaraSource(change));
  EXPECT_EQ(TenantOf("yara", rec.ID), "shared");
  // The file belonged to t1 until here; sharing the source moved both.
  EXPECT_EQ(TenantOf("file", file), "shared");

  change.ID = rec.ID + 100;
  change.Name = "ghost";
  // The UPDATE matches no row and does not fail by that; the error comes from the tenancy step
  // after it.
  EXPECT_TRUE(db_->UpdateYaraSource(change).error().Is(domain::ErrNotFound));
}

TEST_F(YaraSourceTest, Deletes) {
  const int64_t a = AddSource("a", "t1"), b = AddSource("b", "t1"), c = AddSource("c", "t1");
  const int64_t set = AddRuleset("set", "t1");
  // Source c stays without a link, so the deletions below cover linked and unlinked sources.
  Link(set, {a, b});
  Exec("INSERT INTO YaraSourceErrors (YaraSourceID, Error) VALUES (?, 'bad rule')", {a});

  ASSERT_TRUE(db_->DeleteYaraSource(a));
  EXPECT_THAT(Links(set), ElementsAre(std::to_string(b))) << "its links go with it";
  // The error row of a was inserted above by hand; deleting the source removes it without a call
  // for it.
  EXPECT_EQ(Count("SELECT count(*) FROM YaraSourceErrors"), 0);
  EXPECT_EQ(TenantOf("yara", a), "<none>");
  EXPECT_TRUE(db_->DeleteYaraSource(a)) << "an unknown ID is no error";

  ASSERT_TRUE(db_->DeleteYaraSources({}));
  // Three were added and one deleted; the empty list took none of the rest.
  EXPECT_EQ(Count("SELECT count(*) FROM YaraSource"), 2);
  // Source b is still linked to the set, and the link does not hold the deletion back.
  ASSERT_TRUE(db_->DeleteYaraSources({b, c}));
  EXPECT_EQ(Count("SELECT count(*) FROM YaraSource"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'yara'"), 0);
}

TEST_F(YaraSourceTest, ListSearchOrderAndPage) {
  // A failed ASSERT in here leaves just this lambda, not the test; a source missing for that
  // reason shows up in the lists below.
  auto add = [&](const std::string& name, const std::string& tenant, const std::string& description,
                 const std::string& name_space) {
    auto s = SourceRecord(name, tenant);
    s.Description = description;
    s.Namespace = name_space;
    ASSERT_TRUE(db_->AddYaraSource(s));
  };
  add("bravo", "t1", "malware rules", "apt");
  add("alpha", "shared", "", "malware");
  add("delta", "t2", "malware too", "x");
  add("charlie", "t1", "phishing", "x_y");
  // Same names in another order of update time: only the name decides.
  Exec("UPDATE YaraSource SET UpdatedAt = '2030-01-01 00:00:00' WHERE Name = 'delta'");

  // Two keys are set on purpose. Delta has the latest update time, so it would come first if the
  // time led; the expected order starts with alpha.
  domain::YaraSourceOrder by_name;
  by_name.Name = "ASC";
  by_name.UpdatedAt = "DESC";
  domain::YaraSourceOrder by_name_desc;
  by_name_desc.Name = "desc";
  domain::YaraSourceOrder by_namespace;
  by_namespace.Namespace = "ASC";
  // Each case gives tenant, search, order and page, then the names expected in order and the
  // total. "malware" finds bravo by its description and alpha by its namespace, while delta
  // matches too but belongs to t2. The page {1, 2} skips alpha and takes two, yet the total stays
  // 4.
  const std::vector<testsupport::YaraListCase<domain::YaraSourceOrder>> cases = {
      {"all by name", std::nullopt, std::nullopt, by_name, std::nullopt, {"alpha", "bravo", "charlie", "delta"}, 4},
      {"tenant and shared", "t1", std::nullopt, by_name, std::nullopt, {"alpha", "bravo", "charlie"}, 3},
      {"search name, description or namespace", "t1", "malware", by_name, std::nullopt, {"alpha", "bravo"}, 2},
      {"wildcards in the text", std::nullopt, "x_", by_name, std::nullopt, {"charlie"}, 1},
      {"descending in any case", "t1", std::nullopt, by_name_desc, std::nullopt, {"charlie", "bravo", "alpha"}, 3},
      {"by namespace",
       std::nullopt,
       std::nullopt,
       by_namespace,
       std::nullopt,
       {"bravo", "alpha", "delta", "charlie"},
       4},
      {"a page", std::nullopt, std::nullopt, by_name, domain::Pagination{1, 2}, {"bravo", "charlie"}, 4},
  };
  // List and count get the same arguments, so the two are checked to agree on the filter.
  testsupport::ExpectLists(
      cases, [&](const auto&... a) { return db_->GetYaraSources(a...); },
      [&](const auto&... a) { return db_->CountYaraSources(a...); });

  // Nothing but ASC or DESC reaches the statement.
  domain::YaraSourceOrder injected;
  injected.Name = "ASC; DROP TABLE YaraSource";
  auto refused = db_->GetYaraSources(std::nullopt, std::nullopt, injected, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrBadRequest));
  // The four sources are still there, so the refused text did not run.
  EXPECT_EQ(Count("SELECT count(*) FROM YaraSource"), 4);
}

TEST_F(YaraSourceTest, InternalResourcesAreTheFile) {
  const int64_t file = RuleFile("t1", "f");
  const int64_t with = AddSource("with", "t1", file), without = AddSource("without", "t1");
  struct Case {
    std::string id;
    std::vector<std::string> want;
  };
  // A source with a file gives one reference; a source without one and an unknown ID both give an
  // empty list and no error.
  for (const Case& c : {Case{std::to_string(with), {"file:" + std::to_string(file)}}, Case{std::to_string(without), {}},
                        Case{"999", {}}}) {
    SCOPED_TRACE(c.id);
    // Called through the lookup by resource type, so this also checks that "yara" leads to the
    // source's own query.
    auto refs = db_->getInternalSourcesByType(*db_, "yara", c.id);
    ASSERT_TRUE(refs) << refs.error().Message();
    std::vector<std::string> got;
    for (const auto& r : *refs) got.push_back(r.ResourceType + ":" + r.ResourceID);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace tavrin::sensordb::yara_sources_test
