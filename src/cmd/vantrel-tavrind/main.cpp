// vantrel-tavrind: the Tavrin management server and its administration
// commands.
#include <cstdio>
#include <string>
#include <string_view>

#include "buildinfo_generated.h"

namespace {

constexpr std::string_view kUsage = "usage: vantrel-tavrind [-c PATH] [-v] <command> [<args>]\n";

int BuildInfo() {
  std::printf("version: %s\nrevision: %s\nbuild: %s\ncompiler: g++ %s\n", TAVRIN_VERSION, TAVRIN_REVISION,
              TAVRIN_BUILD_TYPE, __VERSION__);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-c" && i + 1 < argc) {
      ++i;  // configuration path; read by the server commands
    } else if (a == "-v") {
      continue;
    } else if (command.empty()) {
      command = a;
    }
  }
  if (command == "buildinfo") return BuildInfo();
  std::fputs(kUsage.data(), stderr);
  return 2;
}
