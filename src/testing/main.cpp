// The main of every test program. It is GoogleTest's own main with the
// sanitizer settings below and one addition: when every test the run
// selected was skipped (a peer program is missing), the exit status is 77,
// which CTest reports as skipped. CTest runs a test suite per process
// (cmake/TestSuites.cmake); without this a suite of skipped tests would read
// as passed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#ifdef __SANITIZE_ADDRESS__
// AddressSanitizer holds freed memory back (256 MB by default) so that a use
// after free finds it poisoned; every allocation meanwhile takes fresh pages,
// and a test that opens a database faults in the whole quarantine, which
// made such tests several times slower. 32 MB still outlives the lifetimes
// a use-after-free in a test would involve. ASAN_OPTIONS overrides it.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

// The programs a test starts (the server itself, built with the same
// sanitizers) get the same quarantine: a server's start-up opens its
// databases, and with the default quarantine it took twice as long. Set in
// front of the inherited options, so ASAN_OPTIONS still overrides it.
static void ShareQuarantineWithChildren() {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string options = "quarantine_size_mb=32";
  if (inherited && *inherited) options += std::string(":") + inherited;
  ::setenv("ASAN_OPTIONS", options.c_str(), 1);
}
#endif

int main(int argc, char** argv) {
#ifdef __SANITIZE_ADDRESS__
  ShareQuarantineWithChildren();
#endif
  testing::InitGoogleMock(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  constexpr int kAllSkipped = 77;
  if (status == 0 && unit.skipped_test_count() > 0 && unit.successful_test_count() == 0) {
    return kAllSkipped;
  }
  return status;
}
