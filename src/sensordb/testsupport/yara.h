// A fresh store with helpers that make YARA sources, rule sets, their rule
// files and the policies that name them, and read back the rows the tests
// look at.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/yara.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/testsupport.h"

#include <gtest/gtest.h>

namespace tavrin::sensordb::testsupport {

// One list request of sources or rule sets: the names it must return in
// order, and the count of the same request.
template <class Order>
struct YaraListCase {
  std::string name;
  domain::TenantFilter tenant;
  std::optional<std::string> search;
  std::optional<Order> order;
  std::optional<domain::Pagination> page;
  std::vector<std::string> want;
  int64_t count = 0;
};

// Runs every case through the list (GetYaraSources or GetYaraRulesets) and
// the count.
template <class Order, class ListFn, class CountFn>
void ExpectLists(const std::vector<YaraListCase<Order>>& cases, ListFn list, CountFn count) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = list(c.tenant, c.search, c.order, c.page);
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> names;
    for (const auto& item : *got) names.push_back(item.Name);
    EXPECT_EQ(names, c.want);
    auto n = count(c.tenant, c.search, c.order, c.page);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, c.count);
  }
}

class YaraStoreTest : public FreshStoreTest {
 protected:
  // A rule file of the store "yara" owned by the tenant.
  int64_t RuleFile(const std::string& tenant, const std::string& bytes) {
    return AddFile("yara", bytes + ".yar", bytes, tenant).ID;
  }
  static domain::YaraSource SourceRecord(const std::string& name, const std::string& tenant,
                                         std::optional<int64_t> file = std::nullopt, bool enabled = true) {
    domain::YaraSource s;
    s.Name = name;
    s.Description = name + " rules";
    s.TenantID = tenant;
    s.Namespace = "ns-" + name;
    s.Enabled = enabled;
    s.FileID = file;
    s.CreatedBy = s.UpdatedBy = "maker";
    return s;
  }
  int64_t AddSource(const std::string& name, const std::string& tenant, std::optional<int64_t> file = std::nullopt,
                    bool enabled = true) {
    auto s = SourceRecord(name, tenant, file, enabled);
    auto st = db_->AddYaraSource(s);
    EXPECT_TRUE(st) << name << ": " << st.error().Message();
    return s.ID;
  }
  static domain::YaraRuleset RulesetRecord(const std::string& name, const std::string& tenant,
                                           std::optional<int64_t> file = std::nullopt) {
    domain::YaraRuleset r;
    r.Name = name;
    r.Description = name + " set";
    r.TenantID = tenant;
    r.FileID = file;
    r.CreatedBy = r.UpdatedBy = "maker";
    return r;
  }
  int64_t AddRuleset(const std::string& name, const std::string& tenant, std::optional<int64_t> file = std::nullopt) {
    auto r = RulesetRecord(name, tenant, file);
    auto st = db_->AddYaraRuleset(r);
    EXPECT_TRUE(st) << name << ": " << st.error().Message();
    return r.ID;
  }
  void Link(int64_t ruleset, const domain::IDList& sources) {
    auto st = db_->AssociateYaraRulesetToSources(ruleset, sources);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // A policy naming the rule set (none: NULL).
  int64_t AddPolicy(const std::string& name, std::optional<int64_t> ruleset) {
    auto r = db_->DB().ExecRC("INSERT INTO Policy (Name, YaraRulesetID) VALUES (?, ?)", {name, ruleset});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->LastInsertId().value_or(0) : 0;
  }
  // "<none>" without a tenant row.
  std::string TenantOf(const std::string& type, int64_t id) {
    auto t = Texts(*db_, "SELECT TenantID FROM ResourceTenant WHERE ResourceType = ? AND ResourceID = ?",
                   {type, std::to_string(id)});
    return t.empty() ? "<none>" : t.front();
  }
  // The linked source IDs of the rule set, in link order.
  std::vector<std::string> Links(int64_t ruleset) {
    return Texts(*db_, "SELECT YaraSourceID FROM YaraRuleset_YaraSource WHERE YaraRulesetID = ? ORDER BY ID",
                 {ruleset});
  }
  // A column of one row as text ("NULL" for NULL, "<none>" without a row).
  std::string Column(const std::string& table, int64_t id, const std::string& column) {
    auto v = Texts(*db_, util::Sprintf("SELECT IFNULL(%s, 'NULL') FROM %s WHERE ID = ?", column, table), {id});
    return v.empty() ? "<none>" : v.front();
  }
};

}  // namespace tavrin::sensordb::testsupport
