// The Security Center request pieces that must match the server byte for
// byte: the analysis query body, the hosts page address and the page decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/integrations/tenable/sc/sc.h"

namespace tavrin::connectors::integrations::tenable::sc {
namespace {

// Compares the whole text, so a changed key order or an added space fails. The offsets are those
// of the second page.
TEST(AnalysisBody, IsCompactWithItsKeysInOrder) {
  auto body = GetVulnPostBodySC("4,3", "Active,Passive", 10000, 20000);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            R"({"type":"vuln","sourceType":"cumulative","query":{"type":"vuln","tool":"vulndetails",)"
            R"("startOffset":10000,"endOffset":20000,"filters":[)"
            R"({"filterName":"severity","operator":"=","value":"4,3"},)"
            R"({"filterName":"pluginType","operator":"=","value":"Active,Passive"},)"
            R"({"filterName":"cveID","operator":"=","value":"CVE"}]}})");
  // Filter values are escaped, never spliced in raw.
  auto odd = GetVulnPostBodySC("", "a\"b\\", 0, 10000);
  ASSERT_TRUE(odd);
  // An empty severity is still sent as a filter with an empty value, not left out.
  EXPECT_NE(odd->find(R"("value":"")"), std::string::npos) << *odd;
  // Both the quote and the backslash come out with a backslash in front.
  EXPECT_NE(odd->find(R"("value":"a\"b\\")"), std::string::npos) << *odd;
}

// The second base has a port, a path and a query. Its own "limit=5" must give way to 10000, while
// "tenant" stays and is encoded anew.
TEST(HostsPage, KeepsTheBaseQueryAndSetsTheOffsets) {
  struct Case {
    std::string base;
    int64_t offset;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"https://sc.example.com", 0,
            "https://sc.example.com/rest/hosts?endOffset=10000&limit=10000&startOffset=0"},
           {"https://sc.example.com:8443/tsc?tenant=a%20b&limit=5", 10000,
            "https://sc.example.com:8443/tsc/rest/hosts?endOffset=20000&limit=10000&startOffset=10000&tenant=a+b"},
       }) {
    SCOPED_TRACE(c.base);
    auto url = HostsPageURL(c.base, c.offset);
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(*url, c.want);
  }
  auto bad = HostsPageURL("sc.example.com", 0);
  ASSERT_FALSE(bad);
  // Only the start is compared; the reason that follows is left open.
  EXPECT_TRUE(bad.error().Message().starts_with("unable to parse url 'sc.example.com/rest/hosts' :"))
      << bad.error().Message();
}

// The count may come as a string or be missing its neighbours, "type" and "results". A bare 10001,
// a trailing letter, a negative number and a body that is no JSON must all be refused, which is
// what makes PageVulns retry them.
TEST(AnalysisPage, TotalRecordsIsANumberInAString) {
  struct Case {
    std::string body;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"type":"regular","response":{"totalRecords":"10001","results":[]},"error_code":0})", true},
           {R"({"response":{"totalRecords":"0"}})", true},
           {R"({"response":{"totalRecords":10001}})", false},
           {R"({"response":{"totalRecords":"12x"}})", false},
           {R"({"response":{"totalRecords":"-1"}})", false},
           {"<html>busy</html>", false},
       }) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(static_cast<bool>(DecodeVulnDetails(c.body)), c.ok);
  }
}

}  // namespace
}  // namespace tavrin::connectors::integrations::tenable::sc
