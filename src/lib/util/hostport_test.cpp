/*
 * Runs SplitHostPort over a table of good and bad addresses, then sends each good result through
 * JoinHostPort and back. A row with an error text expects failure with exactly that message; the
 * others give the expected host and port.
 */
#include "lib/util/hostport.h"

#include <gtest/gtest.h>

namespace tavrin::util {
namespace {

TEST(SplitHostPort, Forms) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* error;  // nullptr when the split succeeds
  };
  // Empty hosts and empty ports are accepted, since only the separating colon is required. In
  // "[::1]" the last colon lies inside the brackets, so the port still counts as missing. In
  // "[a[b]:80" the first bracket is legal and the second is the stray one.
  const Case cases[] = {
      {"a:1", "a", "1", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443", nullptr},
      {":80", "", "80", nullptr},
      {"a:", "a", "", nullptr},
      {"[::1]:", "::1", "", nullptr},
      {"a", nullptr, nullptr, "address a: missing port in address"},
      {"", nullptr, nullptr, "address : missing port in address"},
      {"::1", nullptr, nullptr, "address ::1: too many colons in address"},
      {"a:b:c", nullptr, nullptr, "address a:b:c: too many colons in address"},
      {"[::1", nullptr, nullptr, "address [::1: missing ']' in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]::80", nullptr, nullptr, "address [::1]::80: too many colons in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"[a[b]:80", nullptr, nullptr, "address [a[b]:80: unexpected '[' in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"a:8]0", nullptr, nullptr, "address a:8]0: unexpected ']' in address"},
      {"a]:80", nullptr, nullptr, "address a]:80: unexpected ']' in address"},
      {"[::1]:8]0", nullptr, nullptr, "address [::1]:8]0: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    if (c.error) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.error) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->first, c.host) << c.in;
    EXPECT_EQ(got->second, c.port) << c.in;
    // The pairs are compared, not the text. A host such as "::1" survives only because joining
    // puts its brackets back.
    auto again = SplitHostPort(JoinHostPort(got->first, got->second));
    ASSERT_TRUE(again) << c.in;
    EXPECT_EQ(*again, *got) << c.in;
  }
}

}  // namespace
}  // namespace tavrin::util
