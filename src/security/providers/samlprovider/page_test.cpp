#include "security/providers/samlprovider/page.h"

#include <gtest/gtest.h>

namespace tavrin::security::providers::samlprovider {
namespace {

TEST(AcsPage, ValuesCannotLeaveTheirAttribute) {
  AcsPageData d;
  d.values["auth-token"] = "tok";
  d.values["username"] = R"(x"><script>alert('1')</script>&)";
  const std::string page = RenderAcsPage(d);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos) << page;
  EXPECT_NE(page.find(R"(id="vantrel-user" value="x&#34;&gt;&lt;script&gt;alert(&#39;1&#39;)&lt;/script&gt;&amp;")"),
            std::string::npos)
      << page;
  // Every input is there, empty when the data has no value.
  for (const char* id :
       {"vantrel-auth-token", "vantrel-user-theme", "vantrel-user-theme-modal", "vantrel-permissions", "vantrel-roles",
        "vantrel-is-admin", "vantrel-is-editor", "vantrel-user-id", "vantrel-user-menu"})
    EXPECT_NE(page.find(std::string("id=\"") + id + "\""), std::string::npos) << id;
  EXPECT_NE(page.find(R"(id="vantrel-user-theme-modal" value="")"), std::string::npos);
  EXPECT_EQ(page.find("vantrel-saml-error"), std::string::npos);
  EXPECT_NE(page.find("<title>Vantrel Tavrin</title>"), std::string::npos);
  EXPECT_NE(page.find(R"(<script src="/saml/acs.js"></script>)"), std::string::npos);
}

TEST(AcsPage, TheErrorIsOneJSONValue) {
  AcsPageData d;
  d.errorStatus = 400;
  d.errorMessage = R"(bad "quote" <b>)";
  const std::string page = RenderAcsPage(d);
  EXPECT_NE(
      page.find(
          R"(id="vantrel-saml-error" value="{&#34;status&#34;:400,&#34;message&#34;:&#34;bad \&#34;quote\&#34; &lt;b&gt;&#34;}")"),
      std::string::npos)
      << page;
  EXPECT_EQ(page.find("vantrel-user-id"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::security::providers::samlprovider
