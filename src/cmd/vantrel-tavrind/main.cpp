// vantrel-tavrind: the Tavrin management server and its administration
// commands.
#include <sys/stat.h>

#include <iostream>
#include <string>
#include <vector>

#include "buildinfo_generated.h"
#include "cmd/vantrel-tavrind/commands.h"
#include "lib/hostinfo/hostinfo.h"
#include "lib/libc/crypthook.h"
#include "lib/vxdebug/dump.h"
#include "lib/vxsync/signals.h"
#include "subcommand/subcommand.h"

int main(int argc, char** argv) {
  // Before any thread exists: the stop signals and the debug dumps are taken
  // by their own threads, and every later thread inherits the blocked mask.
  tavrin::vxsync::InstallStopSignals();
  tavrin::vxdebug::RegisterDebugHandler();
  tavrin::libc::InstallCryptComparison();
  tavrin::hostinfo::SetBuildInfoText(TAVRIN_BUILD_INFO_TEXT);
  // The stores, the secrets, the audit log and the directories the program
  // makes are its own: nothing it creates is open to group or others.
  ::umask(077);

  std::vector<std::string> args(argv, argv + argc);
  auto st = tavrin::subcommand::Parse(std::cout, std::cerr, tavrin::cmd::vantrel_tavrind::Commands(), args);
  std::cout.flush();
  if (st) return 0;
  // A command line that cannot run ends with 2, a command that ran and
  // failed with 1. The option reader has printed its message and the usage
  // already; a shell command has printed its own failure.
  const auto& e = st.error();
  if (e.Is(tavrin::subcommand::ErrBadOption)) return 2;
  if (!e.Is(tavrin::cmd::vantrel_tavrind::ErrCommandFailed)) std::cerr << e.Message() << "\n\n";
  return e.Is(tavrin::subcommand::ErrUsage) ? 2 : 1;
}
