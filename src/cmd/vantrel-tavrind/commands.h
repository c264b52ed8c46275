// The program's command table and the frame every shell command runs in:
// configuration, audit logger, start-up lock, then one operation of the
// shell-command object, whose result is printed here.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cmdline/cmdline.h"
#include "subcommand/subcommand.h"

namespace tavrin::cmd::vantrel_tavrind {

// A shell command that failed and printed why: the program ends with
// status 1 and adds nothing.
inline const util::Error ErrCommandFailed = util::Error::Sentinel("command failed");

// The ten commands, in their order.
std::vector<subcommand::CommandDef> Commands();

// Loads the configuration at the path, opens what a shell command needs,
// runs `operation` on the shell-command object and releases everything in
// reverse order; failures of the set-up are raised.
void cmdMain(const std::string& config_path, const std::function<void(cmdline::Interface&)>& operation);

// Prints a result as the named command does: on `out` when it has not
// failed, else on `err`. `arg` is the command's first positional argument.
void PrintResult(const std::string& command, const std::string& arg, const cmdline::Result& r, std::ostream& out,
                 std::ostream& err);

// Whether -fips was turned off: the notice, nothing else.
void fipsEnforce(bool enforce);

}  // namespace tavrin::cmd::vantrel_tavrind
