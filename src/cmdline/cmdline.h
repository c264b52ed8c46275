// The shell administration commands behind one interface: the build record,
// the service's environment file (set, delete, list) and, with the user
// store, local users. Operations never print their outcome; they return a
// Result that the program's entry prints, and only prompt for input.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/util/error.h"
#include "lib/vxjson/value.h"

namespace tavrin::security::datastore::userdb {
class Repository;
class UserRepository;
}  // namespace tavrin::security::datastore::userdb

namespace tavrin::cmdline {

struct Error {
  std::string Message;     // what failed, for people
  std::string Diagnostic;  // the cause's text; may be empty
};

struct UserInfo {
  std::string ID;  // UUID text
  std::string Password;
  bool TavrinAdmin = false;
};

class Result {
 public:
  bool Failed() const { return err_.has_value(); }
  const Error& GetError() const { return *err_; }
  const UserInfo& GetUserInfo() const { return user_info_; }
  const vxjson::JSONObject& GetValues() const { return kvp_; }

  static Result Ok() { return Result(); }
  static Result WithValues(vxjson::JSONObject kvp) {
    Result r;
    r.kvp_ = std::move(kvp);
    return r;
  }
  static Result WithUser(UserInfo u) {
    Result r;
    r.user_info_ = std::move(u);
    return r;
  }
  static Result Fail(Error e) {
    Result r;
    r.err_ = std::move(e);
    return r;
  }

 private:
  std::optional<Error> err_;
  UserInfo user_info_;
  vxjson::JSONObject kvp_;
};

// Every failed result: the message (or, when empty, "unable to update user"
// for a forbidden cause and "internal error encountered" otherwise) and the
// cause's text.
Result errorResult(std::string message, std::string diagnostic, bool forbidden = false);

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result BuildInfo() = 0;
  // A local user with a generated (or, with ask, a prompted) password, or
  // with a prompted hash (ask and hash); admin gives the role global_admin.
  virtual Result CreateUser(const std::string& name, bool admin, bool ask, bool hash) = 0;
  virtual Result DeleteEnv(const std::string& name) = 0;
  virtual Result DeleteUser(const std::string& id) = 0;
  virtual void Initialize() = 0;
  virtual Result ListEnv() = 0;
  virtual Result ResetPassword(const std::string& name, bool ask, bool hash) = 0;
  virtual Result ResetUser2FA(const std::string& id) = 0;
  virtual Result SetEnv(const std::string& name, const std::string& value) = 0;
  // Sets a local user's password hash (prompted) and role, creating the
  // user when missing: global_admin with admin, else global_viewer with
  // monitor, else none.
  virtual Result SyncUser(const std::string& name, bool admin, bool monitor) = 0;
};

inline constexpr std::string_view kEnvFileHeader = "# managed by vantrel-tavrind - do no edit";
inline constexpr size_t kMaxEnvLine = 64 * 1024;

// One line of the environment file: NAME=VALUE with a name of "TAVRIN_" or
// "VANTREL_" and letters, digits and underscores, and a non-empty value.
std::optional<std::pair<std::string, std::string>> MatchEnvLine(std::string_view line);
// Whether the name alone is a valid variable name.
bool ValidEnvName(std::string_view name);

// The environment file under a data path: "env/vantrel-tavrind".
std::string EnvFilePath(const std::string& data_path);

// The names the environment file at `path` sets to a value `lookup` (the
// process environment; "" when unset) does not give: what a server started
// by its service manager was not handed, because the manager reads another
// file or the file changed after the start. None when the file is missing.
util::Result<std::vector<std::string>> EnvNotApplied(const std::string& path,
                                                     const std::function<std::string(const std::string&)>& lookup);

// Writes the prompt to standard output and reads one answer from standard
// input: on a terminal one line without echo, otherwise one line of exactly
// one word. Blanks around it are removed; an empty answer fails.
std::variant<std::string, Result> readCli(const std::string& prompt);

class Config : public Interface {
 public:
  using ReadCli = std::function<std::variant<std::string, Result>(Config&, const std::string& prompt)>;

  security::datastore::userdb::UserRepository* UserApp = nullptr;  // the user store; outlives the object
  std::string EnvPath;                                             // "env/vantrel-tavrind" under the data path
  ReadCli _readCli;                                                // the prompt reader; the terminal's when empty

  Result BuildInfo() override;
  Result CreateUser(const std::string& name, bool admin, bool ask, bool hash) override;
  Result DeleteEnv(const std::string& name) override;
  Result DeleteUser(const std::string& id) override;
  // Nothing to prepare: lines are matched by MatchEnvLine.
  void Initialize() override {}
  Result ListEnv() override;
  Result ResetPassword(const std::string& name, bool ask, bool hash) override;
  Result ResetUser2FA(const std::string& id) override;
  Result SetEnv(const std::string& name, const std::string& value) override;
  Result SyncUser(const std::string& name, bool admin, bool monitor) override;

  // The reset itself, after the secret is known: the require-change flag,
  // the new hash, the lockout counters cleared.
  Result resetPassword(const std::string& name, const std::string& password, const std::string& hash, bool generated);

  // The prompt reader in use (_readCli, or readCli when that is empty).
  std::variant<std::string, Result> Prompt(const std::string& prompt);

  // The variables of the file (none when it does not exist).
  util::Result<std::map<std::string, std::string>> readEnvFile() const;
  // Header and variables to EnvPath + ".new", flushed, then renamed over
  // EnvPath; the directory is made when missing.
  util::Status writeEnvFile(const std::map<std::string, std::string>& vars) const;

 private:
  struct Secret;
  std::variant<Secret, Result> ObtainSecret(bool ask, bool hash);
  security::datastore::userdb::Repository& Store();
};

// The secret of a create or reset.
struct Config::Secret {
  std::string password;  // typed or generated; empty when a hash was given
  std::string hash;      // the given hash, used unchanged
  bool generated = false;
};

}  // namespace tavrin::cmdline
