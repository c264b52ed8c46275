// Test support: temporary directories, free loopback ports and the rule for
// tests that need a peer program (a server binary or a command-line tool).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tavrin::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // Writes a file below the directory (creating parents) and returns its path.
  std::filesystem::path Write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago, drawn from below the
// range the system gives outgoing connections, so that none of those takes it.
int FreePort();

// Blocking socket I/O for the test servers: false once the peer has gone or
// an error came (SIGPIPE never raised).
bool SendAll(int fd, std::string_view data);
bool RecvExact(int fd, void* buf, size_t n);

// A TCP port on 127.0.0.1 held bound, but not listening, while the object
// lives: connections to it are refused and no other socket can take it. For
// tests that need an address where nothing answers (a FreePort() may be taken
// by a server of a test running in parallel the next moment).
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:PORT"

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Reads a whole file; fails the test when it cannot.
std::string ReadFile(const std::filesystem::path& p);

// The full path of a program on PATH (or an absolute path that exists), or "".
std::string FindProgram(std::string_view name);

// Runs a command line through /bin/sh and collects its standard output;
// `exit_code` is the command's exit status (-1 when it did not exit normally
// or could not be started).
struct ShellResult {
  std::string output;
  int exit_code = -1;
};
ShellResult RunShell(const std::string& command);
// The standard output of a command line (its exit status ignored).
inline std::string Shell(const std::string& command) { return RunShell(command).output; }

// Inflates a gzip stream; "<bad gzip>" when it is not a complete one.
std::string Gunzip(std::string_view in);

// Polls `cond` every few milliseconds until it holds: true then, false once
// a bound that only a hang reaches (30 s) has passed. For outcomes of other
// threads or processes that have no signal of their own to wait on.
bool Eventually(const std::function<bool()>& cond);

// Whether peers are required (TAVRIN_REQUIRE_PEERS=1, set by CI).
bool PeersRequired();

// The project's source directory (for test data), from TAVRIN_SOURCE_DIR.
std::filesystem::path SourceDir();

}  // namespace tavrin::testing

// Skips the test when `program` cannot be found, or fails it when peers are
// required. Use at the start of a test body: TAVRIN_REQUIRE_PROGRAM("xorriso");
#define TAVRIN_REQUIRE_PROGRAM(program)                             \
  do {                                                              \
    if (::tavrin::testing::FindProgram(program).empty()) {          \
      if (::tavrin::testing::PeersRequired()) {                     \
        FAIL() << "required peer program not found: " << (program); \
      } else {                                                      \
        GTEST_SKIP() << "peer program not found: " << (program);    \
      }                                                             \
    }                                                               \
  } while (0)
