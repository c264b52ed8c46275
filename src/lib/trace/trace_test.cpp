/*
 * Checks the tracer's switch and its two log lines by sending the process-wide logger's output
 * into a string. The capture object must outlive all logging in its test, since the sink holds a
 * bare pointer to it.
 */
#include "lib/trace/trace.h"

#include <gtest/gtest.h>

#include "lib/logctl/logger.h"

namespace tavrin::trace {
namespace {

struct Capture {
  Capture() {
    saved_level = logctl::GetLevel();
    logctl::SetHeader("${level}");
    logctl::SetSink([](std::string_view line, void* u) { static_cast<Capture*>(u)->text += line; }, this);
  }
  // The sink goes first, so nothing can reach the string once it is destroyed.
  ~Capture() {
    logctl::ResetSink();
    logctl::SetLevel(saved_level);
  }
  std::string text;
  logctl::Level saved_level;
};

TEST(Tracer, SwitchesStartOff) {
  EXPECT_FALSE(Policy.On());
  EXPECT_FALSE(Suricata.On());
  EXPECT_FALSE(VirtualProps.On());
}

TEST(Tracer, OffWritesNothingEvenAtDebug) {
  Capture cap;
  logctl::SetLevel(logctl::Level::DEBUG);
  // A local tracer leaves the shared ones switched off for other tests.
  Tracer t("T");
  auto done = t.Func("policy %v", 7);
  done();
  EXPECT_EQ(cap.text, "");
}

TEST(Tracer, OnWritesBeginAndEnd) {
  Capture cap;
  logctl::SetLevel(logctl::Level::DEBUG);
  Tracer t("T");
  t.SetOn(true);
  auto done = t.Func("policy %v", 7);
  EXPECT_EQ(cap.text, "DEBUG trace T: begin policy 7\n");
  done();
  EXPECT_NE(cap.text.find("DEBUG trace T: end policy 7 ("), std::string::npos) << cap.text;
}

}  // namespace
}  // namespace tavrin::trace
