/*
 * Defines the command-line commands of the server binary and the set-up and printing they share.
 * Commands() builds a table in which the server's own command calls serverMain directly, while the
 * others are wrapped so that cmdMain runs one operation and PrintResult shows its result. cmdMain
 * opens the configuration, audit logger, start-up lock and user store in that order, hands the
 * operation an interface over them, and then releases them. The name in a table entry is written
 * again in its wrapper and matched as text by PrintResult, so the three spellings must agree. A
 * failed operation is printed first and then turned into an error status for the caller.
 */
#include "cmd/vantrel-tavrind/commands.h"

#include <iostream>
#include <memory>
#include <stdexcept>

#include "cmd/vantrel-tavrind/server.h"
#include "config/config.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "security/audit/logger.h"
#include "security/datastore/userdb/userdb.h"
#include "subcommand/aligner.h"

namespace tavrin::cmd::vantrel_tavrind {

namespace {

// Bound to -fips of service-process-exec; on unless the command line turns it off.
bool* enforce_fips = nullptr;

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Strings come out bare, without the quotes JSON would put round them; booleans and strings are
// handled directly and other kinds fall through to the JSON encoder.
std::string ValueText(const vxjson::JSONValue& v) {
  if (const auto* s = v.string_if()) return *s;
  if (const auto* b = v.bool_if()) return *b ? "true" : "false";
  auto text = vxjson::MustEncode(v);
  // Line() ends the line itself, so a newline from the encoder would leave a stray blank line
  // between the values.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// One printed line: items joined by one blank.
void Line(std::ostream& o, std::initializer_list<std::string> items) {
  // The blank goes before each item but the first, so {"User", "\"kim\"", "successfully deleted."}
  // becomes: User "kim" successfully deleted.
  bool first = true;
  for (const auto& i : items) {
    if (!first) o << ' ';
    o << i;
    first = false;
  }
  // Written even for an empty list, which is how callers print a separating blank line.
  o << '\n';
}

// The label and the newline are one item, so the text lands on its own tab-indented line below the
// label.
void Diagnostic(std::ostream& o, const cmdline::Result& r) { Line(o, {"Diagnostic:\n\t", r.GetError().Diagnostic}); }
void Message(std::ostream& o, const cmdline::Result& r) { Line(o, {"Message:\n\t", r.GetError().Message}); }

void Values(std::ostream& o, const cmdline::Result& r) {
  // The tabs mark the columns for the aligned stream that PrintResult passes in; a plain stream
  // would show them as raw tabs.
  for (const auto& [k, v] : r.GetValues()) Line(o, {"\t" + k + ":\t", ValueText(v)});
}

}  // namespace

// Prints one finished operation, choosing the wording by the command's name. `arg` is the first
// command-line argument, or empty for commands that take none. A name that no branch knows gets no
// headline: a success prints only the closing blank line, a failure only the diagnostic between
// blank lines.
void PrintResult(const std::string& command, const std::string& arg, const cmdline::Result& r, std::ostream& out,
                 std::ostream& err) {
  // One stream serves the whole result: a failure goes entirely to `err` and a success entirely to
  // `out`, so a script reading standard output never receives error text from here.
  subcommand::AlignedStream o(r.Failed() ? err : out, 4, 1);
  // Kept apart from the sentence so that a full stop can be glued on with name + "." where Line()
  // would otherwise put a blank before it.
  const std::string name = Quoted(arg);
  const auto& u = r.GetUserInfo();
  if (!r.Failed()) {
    if (command == "create-user") {
      Line(o, {"User", name, "successfully created."});
      Line(o, {});
      Line(o, {"User info:"});
      Line(o, {"\tID:\t", u.ID});
      // The password is part of the result shown to the operator; the branch for
      // service-process-sync-user prints the ID alone.
      Line(o, {"\tPassword:\t", u.Password});
      Line(o, {"\tTavrinAdmin:\t", u.TavrinAdmin ? "true" : "false"});
    } else if (command == "delete-user") {
      Line(o, {"User", name, "successfully deleted."});
    } else if (command == "reset-password") {
      Line(o, {"Password reset for user", name + "."});
      Line(o, {});
      Line(o, {"User info:"});
      Line(o, {"\tID:\t", u.ID});
      Line(o, {"\tPassword:\t", u.Password});
    } else if (command == "reset-user-2fa") {
      Line(o, {"Successfully reset 2fa enrollment for ", name + "."});
    } else if (command == "service-process-sync-user") {
      Line(o, {"Password synced for user", name + "."});
      Line(o, {});
      Line(o, {"User info:"});
      Line(o, {"\tID:\t", u.ID});
    } else if (command == "set-env" || command == "delete-env") {
      // Two commands share this branch, so the name is tested again for the last words. Only the
      // variable's name is printed, not the value given to set-env.
      Line(o, {"Environment variable", name, command == "set-env" ? "successfully saved." : "successfully deleted."});
      Line(o, {"The vantrel-tavrind service must be restarted for the change to take effect."});
    } else if (command == "list-env") {
      Line(o, {"Environment variables."});
      Line(o, {});
      Values(o, r);
    } else if (command == "buildinfo") {
      Line(o, {"Build info."});
      Line(o, {});
      Values(o, r);
    }
    Line(o, {});
    return;
  }
  // Set by the environment file commands alone, whose failures show the message above the
  // diagnostic; the others show just the diagnostic.
  bool with_message = false;
  if (command == "create-user") {
    Line(o, {"Could not create user", name + "."});
  } else if (command == "delete-user") {
    Line(o, {"Could not delete user", name + "."});
  } else if (command == "reset-password") {
    Line(o, {"Could not reset password for user", name + "."});
  } else if (command == "reset-user-2fa") {
    Line(o, {"Could not reset 2fa enrollment for ", name + "."});
  } else if (command == "service-process-sync-user") {
    Line(o, {"Could not sync password for user", name + "."});
  } else if (command == "set-env") {
    Line(o, {"Failed to set environment variable", name + "."});
    with_message = true;
  } else if (command == "delete-env") {
    Line(o, {"Failed to delete environment variable", name + "."});
    with_message = true;
  } else if (command == "list-env") {
    Line(o, {"Failed to list environment variables"});
    with_message = true;
  } else if (command == "buildinfo") {
    Line(o, {"Could not get build info."});
  }
  Line(o, {});
  if (with_message) Message(o, r);
  Diagnostic(o, r);
  Line(o, {});
}

// Turning the flag off changes nothing but this notice: the function returns normally and the
// caller goes on to start the server.
void fipsEnforce(bool enforce) {
  if (!enforce) {
    std::cout << "FIPS can't be disabled at startup.\n";
    std::cout.flush();
  }
}

// Runs `operation` between the set-up and the releases. Set-up failures are thrown as
// std::runtime_error before the operation is called, so they never reach PrintResult; a failure of
// the operation itself is the callback's to record.
void cmdMain(const std::string& config_path, const std::function<void(cmdline::Interface&)>& operation) {
  ReleaseStack releases;
  // A command's own output is its result: its log shows warnings and errors
  // only (on standard error), unless "log-level" or TAVRIN_LOG_LEVEL asks
  // for more.
  if (config::ProcessEnv("TAVRIN_LOG_LEVEL").empty()) logctl::SetLevel(logctl::Level::WARN);
  // 1. Configuration.
  config::Config cfg;
  // Must come first: the audit settings, the lock and the choice of store below are all read from
  // cfg.
  if (auto st = cfg.Initialize(config_path); !st) throw std::runtime_error(st.error().Message());
  // 2.-3. The audit logger, without a start record.
  cfg.Audit.SingleSensorEnabled = cfg.SingleSensorMode();
  // The audit file is the server's to rotate: a command only appends its
  // records, so that it never renames the file from under a running server.
  cfg.Audit.Shared = true;
  // Takes cfg.Audit as it stands now, so both fields above have to be set before this call.
  auto logger = security::audit::Logger::NewLogger(cfg.Audit);
  if (!logger) throw std::runtime_error(logger.error().Message());
  security::audit::SetSharedAuditLogger(*logger);
  security::audit::Start(false);
  releases.Push("audit logger", [] { security::audit::Stop(false); });
  // 4. The start-up lock: waits while a server is starting.
  auto lock = std::make_shared<config::FileLock>(config::GetLock(cfg));
  // The closure shares ownership of the lock. Being pushed before the store, it is released after
  // it, so the lock is still held while the store closes.
  releases.Push("start-up lock", [lock] { (void)lock->Unlock(); });
  // 5. The user store: PostgreSQL when configured, else the SQLite file.
  namespace userdb = security::datastore::userdb;
  userdb::RepositoryOptions store_options;
  store_options.single_sensor_mode = cfg.SingleSensorMode();
  // Both factories yield the same repository type, so nothing after this line depends on which
  // database is in use.
  util::Result<userdb::UserRepository> store =
      cfg.Postgres ? userdb::NewRepositoryPostgres(nullptr, cfg.Auth.SkipRoleRestrictions, *cfg.Postgres, store_options)
                   : userdb::NewRepository(cfg.AdminPath, nullptr, cfg.Auth.SkipRoleRestrictions, store_options);
  if (!store) throw std::runtime_error(store.error().Message());
  auto users = std::make_shared<userdb::UserRepository>(std::move(*store));
  releases.Push("user store", [users] { users->Repository().Close(); });
  // 6. The shell-command object.
  cmdline::Config shell;
  // A borrowed pointer: `users` stays in scope until after the operation has returned, and the
  // interface must not be kept beyond that.
  shell.UserApp = users.get();
  shell.EnvPath = cmdline::EnvFilePath(cfg.DataPath);
  shell.Initialize();
  // Runs on this thread with the lock held and the store open, so a command that waits at a
  // password prompt keeps both for that long.
  operation(shell);
  // 7. Releases in reverse order.
  releases.RunAll();
}

// Each entry holds a name, a description, the positional arguments, an optional function that
// registers flags (nullptr when there are none) and the handler. A trailing `true` keeps the entry
// out of the listing.
std::vector<subcommand::CommandDef> Commands() {
  using subcommand::CommandDef;
  using subcommand::FlagSet;
  using Args = std::vector<std::string>;

  // A shell command: cmdMain around one operation whose result is printed.
  auto shell = [](std::string command, std::function<cmdline::Result(cmdline::Interface&, const Args&, FlagSet&)> op) {
    // Captures by value, since the handler is stored in the table and called after this function
    // has returned.
    return
        [command, op](const std::string&, FlagSet& flags, const std::string& path, const Args& args) -> util::Status {
          bool failed = false;
          cmdMain(path, [&](cmdline::Interface& i) {
            auto r = op(i, args, flags);
            failed = r.Failed();
            // Printed inside the callback, before cmdMain releases anything. The guard is for
            // list-env and buildinfo, which have no first argument to show.
            PrintResult(command, args.empty() ? std::string() : args[0], r, std::cout, std::cerr);
          });
          // The details are already printed, so the status only has to say that the command
          // failed.
          if (failed) return util::Fail(ErrCommandFailed);
          return util::Ok();
        };
  };

  std::vector<CommandDef> defs;
  // The server's own command and the sync of a managed user are run by
  // service managers, not by hand: not listed, but described by "help".
  defs.push_back({"service-process-exec",
                  "Run the Tavrin management server until it is stopped (SIGINT or SIGTERM)",
                  {},
                  [](const std::string&, FlagSet& f) {
                    // Keeps the pointer to the flag's value, not the value, because the command
                    // line is parsed after registration. The flag set must therefore still exist
                    // when the handler reads it.
                    enforce_fips = f.Bool("fips", true, "Deprecated FIPs compliance flag is no longer supported.");
                  },
                  [](const std::string&, FlagSet&, const std::string& path, const Args&) -> util::Status {
                    // An unregistered flag counts as on. With -fips=false the notice is printed
                    // and serverMain still runs.
                    fipsEnforce(enforce_fips == nullptr || *enforce_fips);
                    serverMain(path);
                    return util::Ok();
                  },
                  true});
  defs.push_back({"create-user",
                  "Create and store new tavrin-api user",
                  {{"username", "created user will have this username"}},
                  [](const std::string&, FlagSet& f) {
                    f.Bool("a", false, "create user as tavrin admin");
                    f.Bool("p", false, "ask the user for a new password");
                    f.Bool("P", false, "ask the user for a new hashed password");
                  },
                  shell("create-user", [](cmdline::Interface& i, const Args& a, FlagSet& f) {
                    // -P implies the prompt: -P alone passes true, true as the last two arguments,
                    // -p alone true, false, and neither flag false, false.
                    const bool hashed = f.BoolValue("P");
                    // a[0] is read unchecked, here and in the entries below, so the caller must
                    // supply as many arguments as the entry declares.
                    return i.CreateUser(a[0], f.BoolValue("a"), f.BoolValue("p") || hashed, hashed);
                  })});
  defs.push_back(
      {"delete-user",
       "Delete tavrin-api user",
       {{"userID", "delete user with this UUID"}},
       nullptr,
       shell("delete-user", [](cmdline::Interface& i, const Args& a, FlagSet&) { return i.DeleteUser(a[0]); })});
  defs.push_back({"reset-password",
                  "Reset tavrin-api user's password",
                  {{"username", "username of user whose password will be reset"}},
                  [](const std::string&, FlagSet& f) {
                    f.Bool("p", false, "ask the user for a new password");
                    f.Bool("P", false, "ask the user for a new hashed password");
                  },
                  shell("reset-password", [](cmdline::Interface& i, const Args& a, FlagSet& f) {
                    // Same rule as in create-user: a hashed password is also asked for, so -P need
                    // not be combined with -p.
                    const bool hashed = f.BoolValue("P");
                    return i.ResetPassword(a[0], f.BoolValue("p") || hashed, hashed);
                  })});
  defs.push_back(
      {"reset-user-2fa",
       "Reset tavrin-api user's 2fa enrollment",
       {{"userID", "reset 2fa enrollment for user with this UUID"}},
       nullptr,
       shell("reset-user-2fa", [](cmdline::Interface& i, const Args& a, FlagSet&) { return i.ResetUser2FA(a[0]); })});
  defs.push_back({"service-process-sync-user",
                  "Set a local user's password hash (prompted for) and role, creating the user when missing",
                  {{"username", "username of user whose password will be reset"}},
                  [](const std::string&, FlagSet& f) {
                    f.Bool("a", false, "create or update user as tavrin admin");
                    f.Bool("m", false, "create or update user as tavrin monitor");
                  },
                  shell("service-process-sync-user", [](cmdline::Interface& i, const Args& a, FlagSet& f) {
                    // Both role flags are handed on as given; this handler does not choose between
                    // them when both or neither are set.
                    return i.SyncUser(a[0], f.BoolValue("a"), f.BoolValue("m"));
                  }),
                  true});
  defs.push_back(
      {"set-env",
       "Set a variable in the vantrel-tavrind environment file",
       {{"name", "environment variable name. It must start with VANTREL_ or TAVRIN_"},
        {"value", "Non-empty value to set"}},
       nullptr,
       shell("set-env", [](cmdline::Interface& i, const Args& a, FlagSet&) { return i.SetEnv(a[0], a[1]); })});
  defs.push_back(
      {"delete-env",
       "Delete a variable from the vantrel-tavrind environment file",
       {{"name", "name of the environment variable to delete"}},
       nullptr,
       shell("delete-env", [](cmdline::Interface& i, const Args& a, FlagSet&) { return i.DeleteEnv(a[0]); })});
  defs.push_back({"list-env",
                  "List the variables in the vantrel-tavrind environment file, if any",
                  {},
                  nullptr,
                  shell("list-env", [](cmdline::Interface& i, const Args&, FlagSet&) { return i.ListEnv(); })});
  defs.push_back({"buildinfo",
                  "Get the build info for this release",
                  {},
                  nullptr,
                  shell("buildinfo", [](cmdline::Interface& i, const Args&, FlagSet&) { return i.BuildInfo(); })});
  return defs;
}

}  // namespace tavrin::cmd::vantrel_tavrind
