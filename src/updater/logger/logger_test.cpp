/*
 * Checks the builder's logger by its output: the tests log through real handles and compare what
 * arrives in a temporary file, in the captured process log or in an observer. The file tests read
 * the log back while the logger is still alive, so they also need each entry to reach the file
 * without waiting for the logger's end. The sampling test counts on its ten equal messages falling
 * within one second, the period over which repeats are counted.
 */
#include "updater/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "lib/logctl/logger.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::updater::logger {
namespace {

// getline drops the newline and yields nothing after a final one, so the size of the result is the
// number of lines written.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(BuilderLogger, ConsoleLineHasTimeLevelNameCallerMessageAndFields) {
  tavrin::testing::TempDir dir;
  auto path = dir / "log.txt";
  auto made = New(std::nullopt, {path.string()});
  ASSERT_TRUE(made) << made.error().Message();
  auto lg = made->second.Named("update-manager").Named("manager/worker").With({Int("worker", 3)});
  lg.Info("job complete", Int("policy", 7), String("url", "a\"b"));
  auto lines = Lines(tavrin::testing::ReadFile(path));
  ASSERT_EQ(lines.size(), 1u);
  // Name parts are joined with a dot, the With fields come before the call's own, and the quote
  // inside the url must come out escaped.
  std::regex re(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}) INFO update-manager\.manager/worker )"
                R"(logger/logger_test\.cpp:\d+ job complete \{"worker":3,"policy":7,"url":"a\\"b"\}$)");
  EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];
}

TEST(BuilderLogger, InfoLevelDropsDebugAndSamplesRepeats) {
  tavrin::testing::TempDir dir;
  auto path = dir / "log.txt";
  auto made = New(std::nullopt, {path.string()});
  ASSERT_TRUE(made);
  auto& [level, lg] = *made;
  lg.Debug("dropped");
  for (int i = 0; i < 10; ++i) lg.Info("same message");
  lg.Warn("other message");
  auto lines = Lines(tavrin::testing::ReadFile(path));
  // The first five, then the tenth; other messages are counted apart.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_THAT(lines.back(), ::testing::HasSubstr(" WARN "));
  EXPECT_THAT(tavrin::testing::ReadFile(path), ::testing::Not(::testing::HasSubstr("dropped")));

  // The handle and lg share one level, so the change reaches a logger that already exists.
  level.SetLevel(Level::Debug);
  lg.Debug("now written");
  EXPECT_THAT(tavrin::testing::ReadFile(path), ::testing::HasSubstr("DEBUG"));
}

// In the server the entries are records of the process log: its header
// (level, file and line of the call), the name, message and fields as text,
// and its level setting over the logger's own.
TEST(BuilderLogger, ProcessLogOutputWritesRecordsOfTheProcessLog) {
  tavrin::testing::LogCapture logs(logctl::Level::INFO);
  logctl::SetHeader(R"({"level":"${level}","file":"${short_file}"})");
  auto made = New(std::nullopt, {std::string(kProcessLog)});
  ASSERT_TRUE(made) << made.error().Message();
  auto& [level, base] = *made;
  // Lets Debug through the logger itself, so that only the process log's INFO level can drop the
  // debug entry below.
  level.SetLevel(Level::Debug);
  auto lg = base.Named("update-manager").With({Int("worker", 3)});
  lg.Info("job complete", String("url", "a\"b"));
  lg.Debug("below the process log's level");
  base.Error("plain");
  EXPECT_THAT(logs.Lines(),
              ::testing::ElementsAre(
                  R"({"level":"INFO","file":"logger_test.cpp"} update-manager: job complete {"worker":3,"url":"a\"b"})"
                  "\n",
                  "{\"level\":\"ERROR\",\"file\":\"logger_test.cpp\"} plain\n"));
}

TEST(BuilderLogger, UnopenablePathIsAnError) { EXPECT_FALSE(New(std::nullopt, {"/nonexistent-dir/x/log.txt"})); }

TEST(BuilderLogger, ObserverKeepsFieldsAndNopWritesNothing) {
  auto [lg, obs] = NewObserver();
  lg.Named("source-manager")
      .Error("reading cached file", Err(util::Error("boom")), Duration("d", std::chrono::seconds(90)));
  auto e = obs->Find(Level::Error, "reading cached file");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].logger, "source-manager");
  // Field strips the JSON quoting from strings, so both values compare as plain text; 90 seconds
  // reads back as 1m30s.
  EXPECT_EQ(e[0].Field("error"), "boom");
  EXPECT_EQ(e[0].Field("d"), "1m30s");
  Nop().Error("nothing");  // must not crash
  EXPECT_FALSE(Nop().Enabled(Level::Error));
}

}  // namespace
}  // namespace tavrin::updater::logger
