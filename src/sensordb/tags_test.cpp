/*
 * Runs the tag calls of SensorDB against a fresh store for each test and checks what can be read
 * back. Tags are built in memory, stored through AddTag, which fills in their ID, and then changed
 * or deleted by that ID. Lists are compared as "name@tenant" strings in any order, which shows in
 * one step which tags a tenant sees. The last test also writes sensor and group links with plain
 * SQL, to show that they go when a tag is deleted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "domain/records.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb {
namespace {

using ::testing::UnorderedElementsAre;

// Leaves ID unset: AddTag assigns it, and tests of UpdateTag set it by hand.
domain::Tag NewTag(std::string name, std::optional<std::string> tenant,
                   std::optional<std::string> description = std::nullopt) {
  domain::Tag t;
  t.Name = std::move(name);
  t.ColorCode = "#a0b1c2";
  t.CreatedBy = t.UpdatedBy = "tester";
  t.Description = std::move(description);
  t.TenantID = std::move(tenant);
  return t;
}

// A tag without a tenant prints as "a@-" and one with an empty tenant as "a@", so the two cases
// stay apart in a comparison.
std::vector<std::string> Names(const std::vector<domain::Tag>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back(t.Name + "@" + t.TenantID.value_or("-"));
  return out;
}

class TagTest : public testsupport::FreshStoreTest {
 protected:
  // Uses EXPECT because the ASSERT macros of GoogleTest need a function that returns void.
  domain::Tag Added(std::string name, std::string tenant, std::optional<std::string> description = std::nullopt) {
    auto t = NewTag(std::move(name), std::move(tenant), std::move(description));
    auto st = db_->AddTag(t);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_NE(t.ID, 0);
    return t;
  }
  std::vector<std::string> Listed(const domain::TenantFilter& tenant) {
    auto tags = db_->GetTags(tenant);
    EXPECT_TRUE(tags) << tags.error().Message();
    return Names(tags.value_or(std::vector<domain::Tag>{}));
  }
};

TEST_F(TagTest, CatalogueAndDescriptions) {
  auto t = Added("dmz", "acme");
  auto got = db_->GetTag(t.ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Description, std::optional<std::string>(""));
  EXPECT_EQ(got->TenantID, std::optional<std::string>("acme"));
  EXPECT_EQ(got->ColorCode, "#a0b1c2");

  // No tenant is given, which asks UpdateTag to leave the owner alone.
  auto changed = NewTag("DMZ-east", std::nullopt, "edge sensors");
  changed.ID = t.ID;
  ASSERT_TRUE(db_->UpdateTag(changed));
  // The second update carries no description but a new colour, so the first update's text must
  // survive while the colour changes.
  changed.Description.reset();
  changed.ColorCode = "#000000";
  ASSERT_TRUE(db_->UpdateTag(changed));
  got = db_->GetTag(t.ID);
  EXPECT_EQ(got->Name, "DMZ-east");
  EXPECT_EQ(got->Description, std::optional<std::string>("edge sensors")) << "kept when none is given";
  EXPECT_EQ(got->ColorCode, "#000000");

  auto dup = NewTag("dmz-EAST", "acme");
  EXPECT_FALSE(db_->AddTag(dup)) << "names are unique whatever their case";
  // The same rule has to hold on an update: "lab" may not take the name "DMZ-east" in another
  // case.
  auto other = Added("lab", "acme");
  other.Name = "dmz-east";
  EXPECT_FALSE(db_->UpdateTag(other));

  auto unknown = NewTag("x", std::nullopt);
  unknown.ID = 4242;
  EXPECT_TRUE(db_->GetTag(4242).error().Is(sql::ErrNoRows));
  EXPECT_TRUE(db_->UpdateTag(unknown).error().Is(sql::ErrNoRows));
  EXPECT_TRUE(db_->DeleteTag(4242).error().Is(sql::ErrNoRows));
}

// One tag for each kind of owner: two organisations, "shared" and "ALL". The filter "acme" must
// give three of the five tags, its own two and the shared one.
TEST_F(TagTest, TenantsOfListsAndChanges) {
  Added("a", "acme");
  Added("b", "other");
  auto shared = Added("c", "shared");
  Added("d", "ALL");
  auto mine = Added("e", "acme");
  EXPECT_THAT(Listed(std::string("acme")), UnorderedElementsAre("a@acme", "c@shared", "e@acme"));
  EXPECT_THAT(Listed(std::nullopt), UnorderedElementsAre("a@acme", "b@other", "c@shared", "d@ALL", "e@acme"));

  // Naming the current tenant and naming none both ask for no change of owner, so both pass for a
  // shared tag.
  for (std::optional<std::string> tenant : {std::optional<std::string>("shared"), std::optional<std::string>()}) {
    auto t = shared;
    t.TenantID = tenant;
    EXPECT_TRUE(db_->UpdateTag(t));
  }
  // Moving a shared tag back to an organisation is forbidden. The new name is sent along to show
  // that the row update made before the tenant check is undone.
  auto back = shared;
  back.TenantID = "acme";
  back.Name = "renamed";
  auto refused = db_->UpdateTag(back);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(domain::ErrForbidden));
  EXPECT_EQ(db_->GetTag(shared.ID)->Name, "c") << "nothing of a refused update is written";

  // Once promoted, "e" also shows up for a tenant that never owned it.
  mine.TenantID = "shared";
  ASSERT_TRUE(db_->UpdateTag(mine));
  EXPECT_THAT(Listed(std::string("other")), UnorderedElementsAre("b@other", "c@shared", "e@shared"));
}

TEST_F(TagTest, DeletingDetachesEverywhere) {
  auto a = Added("a", "");
  auto b = Added("b", "");
  auto c = Added("c", "");
  Exec("INSERT INTO Sensor (UID) VALUES ('s-1')");
  Exec("INSERT INTO SensorGroup (Name) VALUES ('g')");
  const int64_t sensor = Count("SELECT ID FROM Sensor WHERE UID = 's-1'");
  const int64_t group = Count("SELECT ID FROM SensorGroup WHERE Name = 'g'");
  // Tags a and b are linked to both a sensor and a group; c stays unlinked.
  for (int64_t tag : {a.ID, b.ID}) {
    Exec("INSERT INTO SensorTags (ParentID, TagID) VALUES (?, ?)", {sensor, tag});
    Exec("INSERT INTO SensorGroupTags (ParentID, TagID) VALUES (?, ?)", {group, tag});
  }
  EXPECT_THAT(Names(getSensorTagsBySensorID(*db_, sensor)), UnorderedElementsAre("a@", "b@"));

  ASSERT_TRUE(db_->DeleteTag(a.ID));
  EXPECT_THAT(Names(getSensorTagsBySensorID(*db_, sensor)), UnorderedElementsAre("b@"));
  auto group_tags = getGroupTagsByGroupID(*db_, group);
  ASSERT_TRUE(group_tags);
  EXPECT_THAT(Names(*group_tags), UnorderedElementsAre("b@"));

  EXPECT_TRUE(db_->DeleteTags({}));
  // The unknown ID stands between two real ones, so a stop at 4242 would leave c behind and fail
  // the checks below.
  ASSERT_TRUE(db_->DeleteTags({b.ID, 4242, c.ID}));
  EXPECT_TRUE(Listed(std::nullopt).empty());
  EXPECT_EQ(Count("SELECT count(*) FROM SensorGroupTags"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM ResourceTenant WHERE ResourceType = 'tag'"), 0);
}

}  // namespace
}  // namespace tavrin::sensordb
