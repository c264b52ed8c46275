/*
 * Turns a table of command definitions into a working command line. Parse builds a Parser, Create
 * makes a SubCommand with its own FlagSet for each definition, and Run reads the global options
 * and passes the rest to Help or Do. A command line that cannot run comes back as a failed Status,
 * while a thrown std::exception is either rethrown or ends the process. Usage text passes through
 * the aligned streams, so its writers finish with Flush.
 */
#include "subcommand/subcommand.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "lib/globals/devmode.h"
#include "lib/globals/process.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "subcommand/aligner.h"

namespace tavrin::subcommand {

namespace {

// Shared by the whole process: Run clears it, then sets it once the global options have been read
// without error. Parse consults it when an exception arrives.
bool verbose_mode = false;

struct SubCommand {
  std::string name;
  std::string description;
  std::vector<Parameter> parameters;
  std::unique_ptr<FlagSet> flagset;
  bool has_setup = false;
  bool hidden = false;
  DoFunc do_func;
};

class Parser {
 public:
  // Columns are at least 20 wide with 2 blanks of padding: a widest cell of 12 gives a column of
  // 20, a widest cell of 19 gives 21.
  Parser(std::ostream& out, std::ostream& err, std::string program)
      : out_(out, 20, 2), err_(err, 20, 2), program_(std::move(program)) {}

  void Create(const std::vector<CommandDef>& defs) {
    for (const auto& d : defs) {
      // Run handles "help" before it searches commands_, so a command of that name could never be
      // reached.
      if (d.Name == "help") throw Failure("cannot define help command");
      auto sc = std::make_unique<SubCommand>();
      sc->name = d.Name;
      sc->description = d.Description;
      sc->parameters = d.Parameters;
      // Hidden affects only the list in GlobalUsage; Run and Help still find the command by name.
      sc->hidden = d.Hidden || d.Description.empty();
      sc->flagset = std::make_unique<FlagSet>(d.Name);
      sc->flagset->SetOutput(&out_);
      sc->flagset->SetErrorOutput(&err_);
      // Setup runs before SetUsage below, so a usage function that it installs is replaced.
      if (d.Setup) {
        d.Setup(d.Name, *sc->flagset);
        sc->has_setup = true;
      }
      // The usage callback keeps this pointer. It stays valid while commands_ grows because the
      // vector moves the unique_ptrs, not the SubCommand objects they own.
      SubCommand* raw = sc.get();
      sc->flagset->SetUsage([this, raw](std::ostream& o) { Usage(*raw, Aligned(o)); });
      sc->do_func = d.Do;
      commands_.push_back(std::move(sc));
    }
  }

  // The option readers write to one of the two streams they were given.
  AlignedStream& Aligned(std::ostream& o) { return &o == &err_ ? err_ : out_; }

  // Needs global_, which Run creates before anything can ask for this text.
  void GlobalUsage(AlignedStream& o) {
    o << "Usage: " << program_ << " [-c PATH] <command> [<args>]\n\n";
    o << "Options:\n";
    global_->PrintDefaults(o);
    o << "\nAvailable commands:\n";
    for (const auto& c : commands_)
      if (!c->hidden) o << "  " << c->name << '\t' << c->description << '\n';
    o << "\nSee " << program_ << " help <command> for command specific information.\n\n";
    o.Flush();
  }

  void Usage(const SubCommand& c, AlignedStream& o) {
    o << "Usage: " << program_ << " [-c PATH] " << c.name << c.flagset->Synopsis();
    for (const auto& p : c.parameters) o << " <" << p.Name << ">";
    o << "\n\n" << c.description << '\n';
    if (c.has_setup) {
      o << "\nOptions:\n";
      c.flagset->PrintDefaults(o);
    }
    if (!c.parameters.empty()) {
      o << "\nParameters:\n";
      for (const auto& p : c.parameters) o << "  " << p.Name << '\t' << p.Description << '\n';
    }
    o << '\n';
    o.Flush();
  }

  // A command line that cannot run: the global usage on the error stream.
  util::Status UsageError(std::string message) {
    // Only the usage is printed here. The message travels in the returned error, with ErrUsage as
    // a cause that callers can test for.
    GlobalUsage(err_);
    return util::Fail(util::Error::WithCauses(std::move(message), {ErrUsage}));
  }

  util::Status Help(const std::vector<std::string>& args) {
    if (args.empty()) {
      GlobalUsage(out_);
      return util::Ok();
    }
    if (args.size() > 1) return UsageError("Too many arguments, expected single command");
    for (const auto& c : commands_) {
      if (c->name == args[0]) {
        Usage(*c, out_);
        return util::Ok();
      }
    }
    return UsageError("Invalid command given: " + args[0]);
  }

  // Reads the command's own options, then demands exactly as many plain arguments as there are
  // parameters. Option reading stops at the first plain argument, so for a command with one
  // parameter "x -v" counts as two arguments and is refused.
  util::Status Do(SubCommand& c, const std::string& config_path, const std::vector<std::string>& args) {
    switch (c.flagset->Parse(args)) {
      case FlagSet::Outcome::Ok: break;
      // The usage is already printed by now, and asking for help counts as success.
      case FlagSet::Outcome::Help: out_.Flush(); return util::Ok();
      case FlagSet::Outcome::Error: err_.Flush(); return util::Fail(ErrBadOption);
    }
    const auto& rest = c.flagset->Args();
    if (rest.size() == c.parameters.size()) {
      out_.Flush();
      return c.do_func(c.name, *c.flagset, config_path, rest);
    }
    Usage(c, err_);
    // Lists the arguments as typed, options included: "-a x y" becomes "-a, x, y".
    std::string joined;
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) joined += ", ";
      joined += args[i];
    }
    return util::Fail(util::Error::WithCauses("Incorrect number of parameters: " + joined, {ErrUsage}));
  }

  // For "prog -v run -x a" the global set takes "-v" and stops at "run"; "-x" and "a" then go to
  // that command's own set. A "-v" placed after the command name is therefore read by the command,
  // not here.
  util::Status Run(const std::vector<std::string>& argv) {
    global_ = std::make_unique<FlagSet>(program_);
    verbose_mode = false;
    std::string* config_path = global_->String("c", std::string(kDefaultConfigPath), "`PATH` to configuration file");
    bool* verbose = global_->Bool("v", false, "Verbose mode");
    global_->SetOutput(&out_);
    global_->SetErrorOutput(&err_);
    global_->SetUsage([this](std::ostream& o) { GlobalUsage(Aligned(o)); });
    // Drops the program name; an empty argv has none to skip.
    std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    switch (global_->Parse(args)) {
      case FlagSet::Outcome::Ok: break;
      case FlagSet::Outcome::Help: out_.Flush(); return util::Ok();
      case FlagSet::Outcome::Error: err_.Flush(); return util::Fail(ErrBadOption);
    }
    verbose_mode = *verbose;
    const auto& rest = global_->Args();
    if (rest.empty()) return UsageError("No command given");
    std::vector<std::string> tail(rest.begin() + 1, rest.end());
    if (rest[0] == "help") return Help(tail);
    for (auto& c : commands_)
      if (c->name == rest[0]) return Do(*c, *config_path, tail);
    return UsageError("Invalid command given: " + rest[0]);
  }

 private:
  // Two separate objects, so Aligned can tell them apart by address even when both wrap the same
  // underlying stream.
  AlignedStream out_;
  AlignedStream err_;
  std::string program_;
  std::unique_ptr<FlagSet> global_;
  std::vector<std::unique_ptr<SubCommand>> commands_;
};

void WriteStackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// Flushes stdout before writing to stderr, so buffered output appears ahead of the error text.
// std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
[[noreturn]] void ExitOnFailure(const std::string& text) {
  if (globals::SingleSensorMode() || globals::DevMode()) WriteStackTrace();
  logctl::Errorf("PROCESS IS EXITING: %v", text);
  std::fflush(stdout);
  std::fprintf(stderr, "\nERROR: %s \n\n", text.c_str());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

bool VerboseMode() { return verbose_mode; }

util::Status Parse(std::ostream& out, std::ostream& err, const std::vector<CommandDef>& defs,
                   const std::vector<std::string>& argv) {
  std::string program = argv.empty() ? std::string() : argv[0];
  // Unless -v (or the EarlyStartup DEV mask) asks to see the raw failure,
  // a raised failure becomes a short message and status 1.
  auto caught = [] { return !verbose_mode && !logctl::EarlyStartup.DevOn(); };
  try {
    if (defs.empty()) throw Failure("must define at least one command");
    // Lives inside the try block, so on an exception its streams are destroyed, and with that
    // flushed, before the handler runs.
    Parser p(out, err, program);
    p.Create(defs);
    return p.Run(argv);
  } catch (const std::exception& e) {
    // The check happens here rather than at the start, so it sees a -v that Run has read in the
    // meantime. A bare throw passes on the original exception with its type intact.
    if (!caught()) throw;
    ExitOnFailure(e.what());
  }
}

}  // namespace tavrin::subcommand
