/*
 * Checks that the readme follows the connector record, that the header helpers give their fixed
 * answers, and that transport settings reach an input that had none.
 */
#include "connectors/ui/resolvers/resolvers.h"

#include <gtest/gtest.h>

namespace tavrin::connectors::ui::resolvers {
namespace {

TEST(Resolver, ComponentsAndTransportCopy) {
  Resolver r;
  models::AppConnector c;
  models::UIMarkdown md = r.Readme({}, c);
  EXPECT_EQ(md.ID, "");
  EXPECT_EQ(md.Markdown, "");
  c.Readme = "# Hello";
  EXPECT_EQ(r.Readme({}, c).Markdown, "# Hello");
  EXPECT_FALSE(r.Logo({}, c).URL.empty());
  EXPECT_TRUE(r.Values({}, models::ConnectorHttpHeader{"X", {"a"}, true, {}}).empty());
  EXPECT_FALSE(r.Encrypt({}, models::ConnectorHttpHeader{"X", {"a"}, true, {}}));

  models::AppConnectorInput in;
  // The four timeouts differ from each other, so the whole-record comparison below also catches
  // two swapped fields.
  models::TransportConfigInput t{5, 10, 90, 1, "http://p:1", ""};
  r.TransportConfig({}, in, t);
  ASSERT_TRUE(in.TransportConfig.has_value());
  EXPECT_EQ(*in.TransportConfig, t);
}

}  // namespace
}  // namespace tavrin::connectors::ui::resolvers
