// The command-line front end of a program that does several jobs, each
// chosen by a command name: global options, the command's own options and
// positional parameters, the usage and help texts, and the failure catch
// around the command's body.
#pragma once

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/util/error.h"
#include "subcommand/flags.h"

namespace tavrin::subcommand {

struct Parameter {
  std::string Name;
  std::string Description;
};

using SetupFunc = std::function<void(const std::string& name, FlagSet& flags)>;
using DoFunc = std::function<util::Status(const std::string& name, FlagSet& flags, const std::string& config_path,
                                          const std::vector<std::string>& args)>;

struct CommandDef {
  std::string Name;         // matched exactly; "help" is reserved
  std::string Description;  // empty: runs, but is not listed
  std::vector<Parameter> Parameters;
  SetupFunc Setup;  // defines the command's own options; may be empty
  DoFunc Do;
};

// A failure raised (not returned) while a command runs: start-up faults and
// unusable configurations. The failure catch of Parse reports it.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kDefaultConfigPath = "vantrel-tavrind.conf";

// Returned by Parse when a command's own options could not be read: the
// reader's message and the command's usage are printed already, and the
// program ends with status 2, as for a bad global option.
inline const util::Error ErrBadOption = util::Error::Sentinel("bad command option");

// Reads `argv` (argv[0] is the name the program was started by), runs the
// chosen command and returns its failure. Usage and help go to `out`
// through the column aligner. A bad global option ends the process with
// status 2 (a bad option of the command returns ErrBadOption), a global -h
// with status 0; a failure raised inside ends it with
// status 1 after "ERROR: ..." on standard error, unless -v (or the DEV mask
// of EarlyStartup) lets it through.
util::Status Parse(std::ostream& out, const std::vector<CommandDef>& defs, const std::vector<std::string>& argv);

// Whether -v was given to the current Parse.
bool VerboseMode();

}  // namespace tavrin::subcommand
