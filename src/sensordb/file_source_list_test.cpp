/*
 * Checks which file sources a query lists, in what order, and that the count agrees with the list.
 * The fixture stores five sources that differ in tenant, type, connector and enabled state, four
 * of which can be listed. Tests send queries through Aliases and Counted, which report a store
 * error as a test failure and still return a value. Expected results rest on this fixed set, so a
 * source added to the set-up changes many of them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/errors.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/filecontent.h"

namespace tavrin::sensordb {
namespace file_source_list_test {  // named: the test sources share unity batches

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class SourceListTest : public testsupport::FileContentStoreTest {
 protected:
  // An override replaces the base's set-up, so that has to be called explicitly, before the
  // helpers that write to the store.
  void SetUp() override {
    FileContentStoreTest::SetUp();
    connector_ = Connector("conn", "shared");
    Source({.alias = "ACME-Feed", .name = "a.dat", .type = "intel", .tenant = "acme", .connector = connector_});
    Source({.alias = "shared_list", .name = "s.dat", .type = "input", .tenant = "shared"});
    Source({.alias = "beta feed", .name = "b.dat", .type = "intel", .tenant = "beta", .connector = connector_});
    // This source names no tenant and is found by the query for the empty tenant, together with
    // the shared one.
    Source({.alias = "local", .name = "l.dat", .type = "input", .enabled = false});
    // A source without a tenant row is never listed.
    const int64_t orphan = Source({.alias = "orphan", .name = "o.dat"});
    // Only the tenant row goes; the source itself stays in FileSource. ResourceID holds text,
    // hence the ID as a string.
    Exec("DELETE FROM ResourceTenant WHERE ResourceType = 'file_source' AND ResourceID = ?", {std::to_string(orphan)});
  }
  // ASSERT macros cannot be used in a function that returns a value, so a failed query is recorded
  // by EXPECT and yields an empty list.
  std::vector<std::string> Aliases(const domain::FileSourceQuery& q) {
    auto sources = db_->GetFileSources(q);
    EXPECT_TRUE(sources) << sources.error().Message();
    std::vector<std::string> out;
    for (const auto& s : sources.value_or(std::vector<domain::FileSource>{})) out.push_back(s.Alias);
    return out;
  }
  // A failed count gives -1, which no expected count equals.
  int64_t Counted(const domain::FileSourceQuery& q) {
    auto n = db_->CountFileSources(q);
    EXPECT_TRUE(n) << n.error().Message();
    return n.value_or(-1);
  }

  int64_t connector_ = 0;
};

TEST_F(SourceListTest, Filters) {
  // Conditions are joined by AND. For tenant "acme" with the search "feed", the tenant allows
  // ACME-Feed and shared_list, the search matches ACME-Feed and beta feed, and only ACME-Feed
  // meets both.
  struct Case {
    std::string name;
    domain::FileSourceQuery query;
    std::vector<std::string> want;  // in any order
  } cases[] = {
      {"an empty query: every tenant", {}, {"ACME-Feed", "shared_list", "beta feed", "local"}},
      {"the scheduler's ask", {.Enabled = true, .HasConnector = true}, {"ACME-Feed", "beta feed"}},
      {"the empty tenant", {.TenantID = ""}, {"shared_list", "local"}},
      {"one tenant", {.TenantID = "acme"}, {"ACME-Feed", "shared_list"}},
      {"a tenant and a search matching another tenant's", {.TenantID = "acme", .Search = "feed"}, {"ACME-Feed"}},
      {"a search folds the case", {.Search = "me-f"}, {"ACME-Feed"}},
      {"an underscore matches any one character", {.Search = "d_l"}, {"shared_list"}},
      {"a search of the name", {.Search = "b.dat"}, {"beta feed"}},
      {"a type", {.Type = "input"}, {"shared_list", "local"}},
      {"disabled only", {.Enabled = false}, {"local"}},
      {"without a connector", {.HasConnector = false}, {"shared_list", "local"}},
      {"one connector", {.ConnectorID = connector_}, {"ACME-Feed", "beta feed"}},
      {"no connector and a connector", {.HasConnector = false, .ConnectorID = connector_}, {}},
      {"nothing matches", {.Search = "zzz"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Aliases(c.query), ::testing::UnorderedElementsAreArray(c.want));
    // The total shown beside a page must use the same filter as the page, so each case checks
    // both.
    EXPECT_EQ(Counted(c.query), static_cast<int64_t>(c.want.size()));
  }
}

TEST_F(SourceListTest, TheTenantIsRead) {
  auto sources = db_->GetFileSources({.TenantID = "acme"});
  ASSERT_TRUE(sources) << sources.error().Message();
  std::vector<std::string> tenants;
  // The shared source must come back with its own tenant, not with the one asked for.
  for (const auto& s : *sources) tenants.push_back(s.Alias + ":" + s.TenantID.value_or("<none>"));
  EXPECT_THAT(tenants, UnorderedElementsAre("ACME-Feed:acme", "shared_list:shared"));
}

TEST_F(SourceListTest, OrderAndPages) {
  // Two digits with a leading zero make the order of the text equal to the order of the numbers.
  for (int i = 0; i < 20; ++i) Source({.alias = util::Sprintf("page-%02d", i), .name = "p.dat", .tenant = "pages"});
  // A tenant's query also returns shared sources, so the search is what keeps shared_list out of
  // the 20.
  domain::FileSourceQuery q{.TenantID = "pages", .Search = "page-"};
  q.Order = domain::FileSourceOrder{.Alias = "DESC"};
  // Skips 10 rows and takes 5: descending from page-19, the first ten end at page-10 and the page
  // runs from page-09 to page-05.
  q.Pagination = domain::Pagination{10, 5};
  EXPECT_THAT(Aliases(q), ElementsAre("page-09", "page-08", "page-07", "page-06", "page-05"));
  // The count ignores the page and gives the full total.
  EXPECT_EQ(Counted(q), 20);
  // Lower case is accepted as a direction too.
  q.Order->Alias = "asc";
  EXPECT_THAT(Aliases(q), ElementsAre("page-10", "page-11", "page-12", "page-13", "page-14"));

  // Only Enabled set: the rows come unsorted, in the database's order.
  q.Pagination.reset();
  q.Order = domain::FileSourceOrder{.Enabled = "DESC"};
  std::vector<std::string> inserted;
  for (int i = 0; i < 20; ++i) inserted.push_back(util::Sprintf("page-%02d", i));
  EXPECT_THAT(Aliases(q), ElementsAreArray(inserted));
}

TEST_F(SourceListTest, ADirectionIsAKeyword) {
  // A direction becomes part of the statement's text and cannot be bound as an argument, so other
  // words are refused, and so is a direction that is set but empty.
  for (std::string direction : {"ASC, fs.ID", "DESC; DELETE FROM FileSource", "up", ""}) {
    SCOPED_TRACE(direction);
    domain::FileSourceQuery q;
    q.Order = domain::FileSourceOrder{.Name = direction};
    auto refused = db_->GetFileSources(q);
    ASSERT_FALSE(refused);
    // The bad-request error must still be found through the text that the listing wraps around it.
    EXPECT_TRUE(refused.error().Is(domain::ErrBadRequest));
    EXPECT_EQ(Counted(q), 4);  // the count ignores the order
  }
  // Five rows, with the orphan that the listing's four leave out, show that the DELETE in a
  // direction never ran.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM FileSource"), 5);
}

TEST_F(SourceListTest, AnEmptyStore) {
  Exec("DELETE FROM FileSource");
  EXPECT_THAT(Aliases({}), IsEmpty());
  EXPECT_EQ(Counted({}), 0);
}

}  // namespace file_source_list_test
}  // namespace tavrin::sensordb
