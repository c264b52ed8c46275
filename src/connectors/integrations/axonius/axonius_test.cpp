// The device query's answer checks on statuses a real peer cannot give as a
// final answer (1xx), through a stand-in for the network; and the body
// writer's omission rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/integrations/axonius/axonius.h"

namespace tavrin::connectors::integrations::axonius {
namespace {

// Answers every request with one status and an empty page.
struct FixedStatus : ui::models::RoundTripper {
  explicit FixedStatus(int status) : status(status) {}
  util::Result<ui::models::Response> RoundTrip(ui::models::Request req) override {
    // The body is stored before the reply is made, so the size of bodies is the number of requests
    // sent. A request without a body still adds one entry.
    bodies.push_back(req.body.value_or(""));
    return ui::models::Response{.status_code = status, .body = R"({"assets":[],"meta":{}})"};
  }
  int status;
  std::vector<std::string> bodies;
};

// The four statuses sit on both sides of each end of the accepted range: 199 and 300 must fail,
// 200 and 299 must be read as a page. The reply body is the same each time, so the status alone
// decides the outcome.
TEST(AxoniusQuery, StatusesOutsideTwoHundredsFail) {
  struct Case {
    int status;
    std::string error;  // empty: the page is read
  };
  for (const Case& c : std::vector<Case>{{199, "unexpected status code 199: {\"assets\":[],\"meta\":{}}"},
                                         {200, ""},
                                         {299, ""},
                                         {300, "unexpected status code 300: "}}) {
    SCOPED_TRACE(c.status);
    auto transport = std::make_shared<FixedStatus>(c.status);
    ui::models::HttpClient client(transport);
    int devices = 0;
    auto st = FetchAssets(ui::models::Context::Background(), client, Config{.AxoniusURL = "https://ax.example.com/x"},
                          InputData{.SavedQueryID = "q"}, [&](const AssetDetails&) {
                            ++devices;
                            return util::Ok();
                          });
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      // A prefix is enough here: the 300 case leaves the text after the colon open, while the 199
      // case spells out the reply body that follows it.
      EXPECT_TRUE(st.error().Message().starts_with(c.error)) << st.error().Message();
    }
    // The page holds no devices, so the sink must not run for a good status either. One recorded
    // body shows that a refused status is not tried again and that a page without a next_page ends
    // the query.
    EXPECT_EQ(devices, 0);
    EXPECT_EQ(transport->bodies.size(), 1u);
  }
}

TEST(AxoniusQuery, BodyLeavesOutWhatIsEmpty) {
  EXPECT_EQ(MarshalBody({}), "{}");
  // An optional that is set to false is still written; only an unset one is left out. Inside the
  // page the plain zero is dropped, so Offset 5 with Limit 0 becomes {"offset":5}. The quote in
  // the query ID checks the escaping.
  AssetsRequestBody all{.IncludeMetadata = false,
                        .SavedQueryID = "q\"1",
                        .Page = PageParams{.Offset = 5, .Limit = 0},
                        .NextPage = "n",
                        .Fields = {"a", "b"},
                        .IncludeDetails = false,
                        .UseCacheEntry = false};
  EXPECT_EQ(MarshalBody(all),
            R"({"include_metadata":false,"saved_query_id":"q\"1","page":{"offset":5},"next_page":"n",)"
            R"("fields":["a","b"],"include_details":false,"use_cache_entry":false})");
}

}  // namespace
}  // namespace tavrin::connectors::integrations::axonius
