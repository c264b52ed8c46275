#include "cmd/vantrel-tavrind/apidoc.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "rest/rest.h"
#include "security/datastore/usermgmt/usermgmt.h"
#include "sensorapi/app/app.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

// Each body table names handlers of its own route table, once: a renamed
// handler would otherwise lose its documented bodies without a word.
TEST(DocumentedOperations, BodyTablesNameTheirTablesHandlers) {
  auto check = [](std::string_view table, const auto& routes, const std::vector<vxjson::BodyDoc>& bodies) {
    std::set<std::string_view> handlers, seen;
    for (const auto& row : routes) handlers.insert(row.Handler);
    EXPECT_FALSE(bodies.empty()) << table;
    for (const auto& b : bodies) {
      EXPECT_TRUE(handlers.contains(b.handler)) << table << ": " << b.handler;
      EXPECT_TRUE(seen.insert(b.handler).second) << table << ": " << b.handler << " twice";
      EXPECT_TRUE(b.request || !b.replies.empty()) << table << ": " << b.handler << " documents nothing";
    }
  };
  check("sensor API", sensorapi::app::RouteTable(), sensorapi::app::BodyTable());
  check("files and notifications", rest::RouteTable(), rest::BodyTable());
  check("user management", security::datastore::usermgmt::RouteTable(), security::datastore::usermgmt::BodyTable());
}

// The document built from every table: its records' descriptions name
// their members and their examples are values of the members' types.
TEST(DocumentedOperations, RecordsDocumentTheirOwnMembers) {
  std::vector<std::string> problems;
  const std::string text = docs::BuildTemplate(DocumentedOperations(), &problems);
  std::string all;
  for (const auto& p : problems) all += p + "\n";
  EXPECT_EQ(all, "");
  EXPECT_NE(text.find("\"usermgmt.HTTPErrorRespWithUserID\""), std::string::npos);
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
