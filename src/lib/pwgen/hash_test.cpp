/*
 * Checks password comparison against bcrypt and SHA-512 crypt hashes, then checks that the log
 * lines it writes hold neither password nor salt. The log test routes logger output into a
 * Captured object, runs comparisons that match, mismatch and fail, and then searches the collected
 * lines.
 */
#include "lib/pwgen/hash.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/libc/crypt.h"
#include "lib/logctl/logger.h"

namespace tavrin::pwgen {
namespace {

// Collects log lines at DEBUG level for its lifetime. The sink holds a raw pointer to this object,
// so the destructor must remove the sink before the vector goes away.
class Captured {
 public:
  Captured() {
    saved_ = logctl::GetLevel();
    logctl::SetLevel(logctl::Level::DEBUG);
    logctl::SetSink([](std::string_view line, void* self) { static_cast<Captured*>(self)->lines.emplace_back(line); },
                    this);
  }
  ~Captured() {
    logctl::ResetSink();
    logctl::SetLevel(saved_);
  }
  std::vector<std::string> lines;

 private:
  logctl::Level saved_;
};

// The last two rows store text that is no usable hash; even a stored "right" must not match the
// password "right".
TEST(Compare, Cases) {
  auto bcrypt = Hash("right");
  ASSERT_TRUE(bcrypt);
  EXPECT_TRUE(bcrypt->starts_with("$2b$10$"));
  auto sha = libc::Crypt("right", "$6$abcdefgh$");
  ASSERT_TRUE(sha);
  struct Case {
    std::string stored;
    std::string password;
    bool want;
  } cases[] = {
      {"", "right", false},  {"", "", false},        {*bcrypt, "right", true},  {*bcrypt, "wrong", false},
      {*sha, "right", true}, {*sha, "wrong", false}, {"right", "right", false}, {"$1$abc$xyz", "right", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Compare(c.stored, c.password), c.want) << c.stored << " / " << c.password;
}

TEST(Compare, LogsNoSecrets) {
  auto stored = libc::Crypt("hunter2", "$6$abcdefgh$");
  ASSERT_TRUE(stored);
  Captured cap;
  EXPECT_TRUE(Compare(*stored, "hunter2"));
  EXPECT_FALSE(Compare(*stored, "hunter3"));
  // With no scheme prefix in the stored text, Crypt fails, which produces the error line looked
  // for below.
  EXPECT_FALSE(Compare("plain-hunter2", "hunter2"));
  ASSERT_FALSE(cap.lines.empty());
  bool saw_debug = false, saw_error = false;
  for (const auto& l : cap.lines) {
    EXPECT_EQ(l.find("hunter"), std::string::npos) << l;
    EXPECT_EQ(l.find("abcdefgh"), std::string::npos) << l;
    if (l.find("comparing passwords. pass:**REDACTED** hashed:**REDACTED** new:**REDACTED** match:") !=
        std::string::npos)
      saw_debug = true;
    if (l.find("unexpected error from Crypt: Crypt called with unsupported salt") != std::string::npos)
      saw_error = true;
  }
  EXPECT_TRUE(saw_debug);
  EXPECT_TRUE(saw_error);
}

}  // namespace
}  // namespace tavrin::pwgen
