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
  std::string Description;  // shown by "help <name>"; empty: not listed
  std::vector<Parameter> Parameters;
  SetupFunc Setup;  // defines the command's own options; may be empty
  DoFunc Do;
  bool Hidden = false;  // runs and has its help, but is not in the list
};

// A failure raised (not returned) while a command runs: start-up faults and
// unusable configurations. The failure catch of Parse reports it.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kDefaultConfigPath = "vantrel-tavrind.conf";

// Returned by Parse when a global option or a command's own option could
// not be read: the reader's message and the usage are printed already (on
// the error stream). The program ends with status 2.
inline const util::Error ErrBadOption = util::Error::Sentinel("bad command option");

// On the chain of the error Parse returns for a command line it cannot run
// (no command, an unknown one, the wrong number of parameters, a help of
// an unknown command): the usage is printed on the error stream, the
// error's own text is not. The program prints it and ends with status 2.
inline const util::Error ErrUsage = util::Error::Sentinel("usage error");

// Reads `argv` (argv[0] is the name the program was started by), runs the
// chosen command and returns its failure. Asked-for help (the command
// "help", -h) goes to `out`; the usage printed for a command line that
// cannot run goes to `err` (both through the column aligner), and the
// error returned is ErrBadOption or carries ErrUsage. Any other failure is
// the command's own. A failure raised inside ends the process with status 1
// after "ERROR: ..." on standard error, unless -v (or the DEV mask of
// EarlyStartup) lets it through.
util::Status Parse(std::ostream& out, std::ostream& err, const std::vector<CommandDef>& defs,
                   const std::vector<std::string>& argv);

// Whether -v was given to the current Parse.
bool VerboseMode();

}  // namespace tavrin::subcommand
