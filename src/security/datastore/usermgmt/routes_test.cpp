// The route table as the running chain serves it: which rows exist, and
// the guard of every registered row with real sessions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "lib/util/gofmt.h"
#include "security/datastore/usermgmt/testsupport/mgmtserver.h"

namespace tavrin::security::datastore::usermgmt {
namespace {

using ::testing::ElementsAreArray;
using testsupport::ErrorBody;
using testsupport::MgmtTest;
using userdb::Backend;

TEST(RouteTable, RowsInOrderWithTheirGuards) {
  const auto& rows = RouteTable();
  ASSERT_EQ(rows.size(), 38u);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].No, static_cast<int>(i) + 1);
  // The rows whose action type the route sets before its guard runs.
  std::map<int, audit::ActionType> setters;
  for (const auto& r : rows)
    if (r.Setter) setters[r.No] = *r.Setter;
  using audit::ActionType;
  EXPECT_EQ(setters, (std::map<int, ActionType>{{7, ActionType::RoleCreate},
                                                 {10, ActionType::RoleUpdate},
                                                 {11, ActionType::RoleUpdate},
                                                 {12, ActionType::RoleDelete},
                                                 {13, ActionType::RoleDelete},
                                                 {19, ActionType::UserUpdate},
                                                 {24, ActionType::TenantCreate},
                                                 {25, ActionType::TenantUpdate},
                                                 {26, ActionType::TenantUpdate},
                                                 {27, ActionType::TenantDelete},
                                                 {28, ActionType::TenantUpdate},
                                                 {31, ActionType::GlobalSettingsUpdate}}));
  EXPECT_TRUE(rows[8].Guard.empty()) << "the catalogue is open to every session";
  EXPECT_EQ(rows[24].Handler, rows[25].Handler) << "both organisation paths reach one handler";
  for (const auto& r : rows) EXPECT_FALSE(r.Tag.empty() || r.Statuses.empty()) << r.Path;
}

class Routes : public MgmtTest {};

// The rows of the OAuth2 server stay out of the group without its
// manager: their paths answer as unknown routes.
TEST_P(Routes, OnlyBoundRowsAreRegistered) {
  Start();
  std::vector<int> bound;
  for (int no = 1; no <= 38; ++no)
    if (no < 3 || no > 6) bound.push_back(no);
  EXPECT_THAT(mgmt_->RegisteredRows(), ElementsAreArray(bound));
  const std::string admin = Administrator();
  for (const auto& row : RouteTable()) {
    if (std::find(bound.begin(), bound.end(), row.No) != bound.end()) continue;
    std::string path(row.Path);
    for (std::string_view p : {":id", ":client_id", ":key"})
      if (auto at = path.find(p); at != std::string::npos) path.replace(at, p.size(), "x");
    auto r = API(row.Method, path, admin, row.Method == "GET" ? "" : "{}");
    EXPECT_TRUE(r.status == 404 || r.status == 405) << row.No << " " << row.Method << " " << path << ": " << r.status;
  }
}

// Every registered row: refused without a session, refused for a session
// lacking its actions (unless it ends in "get_user_myself" or has none),
// and reaching its handler for a session holding the first of them. With
// the OAuth2 manager every row is registered.
TEST_P(Routes, PermissionMatrixOverEveryRegisteredRow) {
  with_oauth2_ = true;
  Start();
  EXPECT_EQ(mgmt_->RegisteredRows().size(), RouteTable().size());
  const std::string admin = Administrator();
  const std::string outsider_id = MakeUser(admin, "outsider", {MakeRole(admin, "outsiders", "get_notifications")});
  const std::string outsider = Login("outsider", kPassword);
  std::map<std::string, std::string> holders;  // action -> token
  for (const auto& row : RouteTable()) {
    if (!mgmt_->HandlerFor(row.Handler) || row.Guard.empty() || holders.contains(std::string(row.Guard[0])))
      continue;
    const std::string action(row.Guard[0]);
    // No role grants "get_user_myself": every session passes such a guard.
    if (action == "get_user_myself") {
      holders[action] = outsider;
      continue;
    }
    MakeUser(admin, "holder_" + action, {MakeRole(admin, "only_" + action, action)});
    holders[action] = Login("holder_" + action, kPassword);
  }
  const std::string guard_text = R"({"message":"Required access missed to perform this action"})";
  // What a handler answered: never the guard's refusal, never the group's
  // bodiless 401.
  auto handled = [&](const testsupport::Reply& r) {
    return r.body != guard_text + "\n" && (r.status == 204 || !r.body.empty());
  };
  for (const auto& row : RouteTable()) {
    if (!mgmt_->HandlerFor(row.Handler)) continue;
    std::string path(row.Path);
    // The administrator's own id keeps the "/users/:id" handlers clear of
    // the outsider's account.
    if (auto at = path.find(":id"); at != std::string::npos) path.replace(at, 3, row.Path.starts_with("/users") ? admin_id_ : "99");
    if (auto at = path.find(":tenant_id"); at != std::string::npos) path.replace(at, 10, "nowhere");
    const std::string body = row.Method == "GET" ? "" : (row.Path == "/users" || row.Path == "/roles" ? "[]" : "{}");
    SCOPED_TRACE(util::Sprintf("row %d %s %s", row.No, row.Method, path));

    EXPECT_EQ(API(row.Method, path, "", body).status, 401);
    // The authorisation route sends a browser without a live session to
    // the login page, to come back once signed in.
    EXPECT_EQ(API(row.Method, path, "not-a-session", body).status, row.Handler == "authorizeOauth2" ? 302 : 401);

    auto lacking = API(row.Method, path, outsider, body);
    const bool open = row.Guard.empty() || row.Guard.back() == "get_user_myself";
    if (open) {
      EXPECT_TRUE(handled(lacking)) << lacking.status << " " << lacking.body;
    } else {
      EXPECT_EQ(lacking.status, 403);
      EXPECT_EQ(lacking.body, guard_text + "\n");
    }
    if (row.Guard.empty()) continue;
    auto holding = API(row.Method, path, holders[std::string(row.Guard[0])], body);
    EXPECT_TRUE(handled(holding)) << holding.status << " " << holding.body;
  }
  (void)outsider_id;
}

// The action type is on the record before the guard refuses, and every
// refused change leaves its record.
TEST_P(Routes, RefusalsAreAuditedWithTheRoutesActionType) {
  Start();
  const std::string admin = Administrator();
  MakeUser(admin, "viewer", {MakeRole(admin, "viewers", "list_user_roles")});
  const std::string viewer = Login("viewer", kPassword);
  EXPECT_EQ(API("POST", "/roles", viewer, R"({"name":"mine"})").status, 403);
  EXPECT_EQ(API("DELETE", "/roles/7", viewer).status, 403);
  EXPECT_EQ(API("POST", "/users", viewer, R"({"username":"someone"})").status, 403);
  std::map<std::string, std::vector<int64_t>> seen;
  for (const auto& rec : AuditRecords()) {
    const auto* event = rec.Get("audit_event").object_if();
    if (!event) continue;
    if (auto st = event->NumberAsInt64("status"); st) seen[rec.AsString("key")].push_back(*st);
  }
  EXPECT_EQ(seen["RoleCreateFailed"], (std::vector<int64_t>{403}));
  EXPECT_EQ(seen["RoleDeleteFailed"], (std::vector<int64_t>{403}));
  EXPECT_THAT(seen.size(), ::testing::Ge(3u));
}

// The catalogue answers any session, even one without a role action.
TEST_P(Routes, CatalogueForARolelessSession) {
  Start();
  const std::string admin = Administrator();
  MakeUser(admin, "plain", {});
  const std::string plain = Login("plain", kPassword);
  auto r = API("GET", "/roles/all_actions", plain);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(r.json.IsArray());
  EXPECT_GT(r.json.array_if()->size(), 5u);
  EXPECT_EQ(API("GET", "/roles", plain).status, 403);
}

INSTANTIATE_TEST_SUITE_P(Backends, Routes, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         userdb::BackendName);

}  // namespace
}  // namespace tavrin::security::datastore::usermgmt
