/*
 * Checks how the queue block is read, completed and validated. A test decodes JSON into an empty
 * config, or leaves it empty, calls Validate with a data path, and compares the fields or the
 * error text. Validate changes the config it checks, so the defaults can be seen only after it has
 * run.
 */
#include "pkg/queue/config.h"

#include <gtest/gtest.h>

namespace tavrin::pkg::queue {
namespace {

// Port stays 0 here and is accepted, because the port range is checked only when Private is false.
TEST(NatsServiceConfig, DefaultsWithoutABlock) {
  NatsServiceConfig c;
  ASSERT_TRUE(c.Validate("/var/lib/tavrin"));
  EXPECT_EQ(c.AppName, "local");
  EXPECT_EQ(c.DataPath, "/var/lib/tavrin/queue");
  EXPECT_EQ(c.Private, true);
  EXPECT_EQ(c.Logging, true);
  // The retries come first in StreamConfig: {10, 1} means 10 retries and 1 worker.
  EXPECT_EQ(c.PolicyStreamConfig, (StreamConfig{10, 1}));
  EXPECT_EQ(c.SensorStreamConfig, (StreamConfig{10, 10}));
}

TEST(NatsServiceConfig, ReadsAndChecksTheBlock) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: valid
  } cases[] = {
      {R"({"policy-events-config":{"max-retry-per-msg":3,"max-number-workers":2}})", nullptr},
      {R"({"sensor-events-config":{"max-retry-per-msg":0,"max-number-workers":1}})", nullptr},
      {R"({"policy-events-config":{"max-retry-per-msg":3,"max-number-workers":0}})",
       "max number of workers must larger than 0"},
      {R"({"sensor-events-config":{"max-retry-per-msg":3,"max-number-workers":0}})",
       "max number of workers must larger than 0"},
      // Workers are checked first.
      {R"({"sensor-events-config":{"max-retry-per-msg":-1,"max-number-workers":0}})",
       "max number of workers must larger than 0"},
      {R"({"policy-events-config":{"max-retry-per-msg":-1,"max-number-workers":1}})",
       "max retry per message must larger equal than 0"},
      {R"({"private":false,"port":4333})", nullptr},
      {R"({"private":false})", "queue port must be between 1 and 65535"},
      {R"({"private":false,"port":70000})", "queue port must be between 1 and 65535"},
      {R"({"private":true})", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    // A new config for each case, since Validate would leave its defaults behind for the next one.
    NatsServiceConfig c;
    // Values out of range, such as port 70000 or -1 retries, must still decode: rejecting them is
    // the work of Validate.
    ASSERT_TRUE(vxjson::Decode(tc.json, c));
    auto st = c.Validate("/data");
    if (!tc.error) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), tc.error);
    }
  }
}

TEST(NatsServiceConfig, GivenValuesAreKept) {
  NatsServiceConfig c;
  ASSERT_TRUE(vxjson::Decode(R"({"private":false,"logging":false,"port":4333,
      "sensor-events-config":{"max-retry-per-msg":0,"max-number-workers":4}})",
                             c));
  ASSERT_TRUE(c.Validate("/d"));
  EXPECT_EQ(c.Private, false);
  EXPECT_EQ(c.Logging, false);
  EXPECT_EQ(c.Port, 4333);
  // The 0 retries given are a valid value and not a missing one, so the default of 10 must not
  // replace them. The policy block is absent and gets its defaults on its own.
  EXPECT_EQ(c.SensorStreamConfig, (StreamConfig{0, 4}));
  EXPECT_EQ(c.PolicyStreamConfig, (StreamConfig{10, 1}));
}

}  // namespace
}  // namespace tavrin::pkg::queue
