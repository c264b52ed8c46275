// The user operations of the shell commands, over the user store. Every
// lookup is by user name and the local provider, so only local users are
// found; each change writes one audit record through the command-line
// writers.
#include "cmdline/cmdline.h"
#include "lib/globals/process.h"
#include "lib/libc/crypt.h"
#include "lib/pwgen/pwgen.h"
#include "lib/util/gofmt.h"
#include "security/audit/logger.h"
#include "security/datastore/userdb/userdb.h"
#include "serversettings/serversettings.h"

namespace tavrin::cmdline {

namespace userdb = security::datastore::userdb;
namespace audit = security::audit;

namespace {

// Stored as the authenticator of new users and passed to every lookup by name, so the two must
// stay equal for a created user to be found again.
constexpr std::string_view kLocal = "local";
// Returned in place of a password the operator typed or gave as a hash; a generated one is
// returned in clear.
constexpr std::string_view kHidden = "[HIDDEN]";

}  // namespace

// Fills either password or hash, never both, and the callers tell the cases apart by which one is
// empty. The hash switch counts only together with ask: (true, true) prompts for a hash, (true,
// false) for a password, and both (false, false) and (false, true) generate one.
std::variant<Config::Secret, Result> Config::ObtainSecret(bool ask, bool hash) {
  Secret s;
  if (ask && hash) {
    auto a = Prompt("Enter new hash: ");
    // The reader's failure is handed on unchanged, and the callers return it before they touch the
    // store.
    if (auto* r = std::get_if<Result>(&a)) return *r;
    s.hash = std::get<std::string>(a);
  } else if (ask) {
    auto a = Prompt("Enter new password: ");
    if (auto* r = std::get_if<Result>(&a)) return *r;
    s.password = std::get<std::string>(a);
  } else {
    s.password = pwgen::Generate();
    s.generated = true;
  }
  return s;
}

// UserApp starts out null, so it must be set before any user operation runs; the environment file
// commands do not come through here.
userdb::Repository& Config::Store() { return UserApp->Repository(); }

Result Config::CreateUser(const std::string& name, bool admin, bool ask, bool hash) {
  auto obtained = ObtainSecret(ask, hash);
  if (auto* r = std::get_if<Result>(&obtained)) return *r;
  auto secret = std::get<Secret>(std::move(obtained));
  // Starts as the given hash, which is stored as it is. A typed or generated password replaces it
  // with its bcrypt hash, and a failed hashing ends the command before anything is stored.
  std::string hashed = secret.hash;
  if (!secret.password.empty()) {
    auto h = libc::BcryptHash(secret.password, 10);
    if (!h) return errorResult("The password could not be hashed", h.error().Message());
    hashed = *h;
  }
  // Still empty only when a prompt reader set through _readCli gave an empty answer, since readCli
  // itself fails on one.
  if (hashed.empty()) return errorResult("The password cannot be empty", "bad hash");
  // The store's own refusal of a second name is a driver's text; this says
  // what happened.
  if (auto existing = Store().FindUserByUsernameAuthenticator(name, std::string(kLocal)); existing) {
    // For the name ann the audit text reads: CreateUser unable to create user: a user named "ann"
    // already exists.
    auto r = errorResult("unable to create user", util::Sprintf("a user named %q already exists", name));
    audit::UserCreateFailf("CreateUser %v: %v", r.GetError().Message, r.GetError().Diagnostic);
    return r;
  }

  userdb::User u;
  u.Username = name;
  u.Authenticator = std::string(kLocal);
  u.HashedPassword = hashed;
  // The role list is optional, so it is set to an empty list here: without admin the user is
  // stored with a list of no roles rather than with no list.
  u.Roles = std::vector<userdb::Role>{};
  if (admin) u.AddGlobalAdminRole();
  auto st = Store().CreateUser(u);
  // The user is read back because the result needs the ID of the stored record. A failed create
  // and a failed read back both end in the failure branch below.
  util::Result<userdb::User> created = st ? Store().FindUserByUsernameAuthenticator(name, std::string(kLocal))
                                          : util::Result<userdb::User>(std::unexpected(st.error()));
  if (!created) {
    auto r = errorResult("unable to create user", created.error().Message());
    audit::UserCreateFailf("CreateUser %v: %v", r.GetError().Message, r.GetError().Diagnostic);
    return r;
  }
  audit::UserCreateLogf("Created user: %v", name);
  // A generated password is known to nobody else yet, so this result is where the operator learns
  // it.
  return Result::WithUser({created->ID, secret.generated ? secret.password : std::string(kHidden), admin});
}

// Prompts before the lookup, so a failed prompt leaves the store as it was. An existing user is
// loaded and changed in place, which keeps the fields not set here; a missing one is built from
// the name and the local provider. Both then share the role and hash steps.
Result Config::SyncUser(const std::string& name, bool admin, bool monitor) {
  auto a = Prompt("Enter new hash: ");
  if (auto* r = std::get_if<Result>(&a)) return *r;
  const std::string hashed = std::get<std::string>(a);

  auto found = Store().FindUserByUsernameAuthenticator(name, std::string(kLocal));
  const bool existing = found.has_value();
  userdb::User u;
  if (existing) {
    u = *found;
  } else {
    u.Username = name;
    u.Authenticator = std::string(kLocal);
  }
  // The list is emptied first, so roles from an earlier sync do not pile up: a global_viewer
  // synced with neither switch ends with no role.
  u.Roles = std::vector<userdb::Role>{};
  if (admin) {
    // Checked before monitor, so with both switches set the user gets global_admin alone.
    u.AddGlobalAdminRole();
  } else if (monitor) {
    u.AddRoleID(userdb::GlobalViewer(globals::SingleSensorMode()).ID);
  }
  u.HashedPassword = hashed;
  u.Password.clear();
  u.IsPrivilegedUpdate = true;
  u.IsServiceSync = true;

  util::Status st = existing ? Store().UpdateUser(u) : Store().CreateUser(u);
  // Right for an update, where u was loaded with its ID. After a create the ID is taken from the
  // stored record instead.
  std::string id = u.ID;
  if (st && !existing) {
    auto created = Store().FindUserByUsernameAuthenticator(name, std::string(kLocal));
    if (created) {
      id = created->ID;
    } else {
      // Turns a failed read back into the status, so it is reported and audited like a failed
      // create.
      st = std::unexpected(created.error());
    }
  }
  // The flag existing, taken before the write, decides here and below whether the audit record is
  // one for an update or for a create.
  if (!st) {
    auto r = errorResult("unable to create user", st.error().Message());
    if (existing) {
      audit::UserUpdateFailf("SyncUser %v: %v", r.GetError().Message, r.GetError().Diagnostic);
    } else {
      audit::UserCreateFailf("SyncUser %v: %v", r.GetError().Message, r.GetError().Diagnostic);
    }
    return r;
  }
  if (existing) {
    audit::UserUpdateLogf("SyncUser Updated user: %v", name);
  } else {
    audit::UserCreateLogf("SyncUser created user: %v", name);
  }
  return Result::WithUser({id, std::string(kHidden), admin});
}

// Writes no audit record itself; ResetPassword does so for its success and its failure alike.
// Expects either a password or a hash; were both given, the password would win.
Result Config::resetPassword(const std::string& name, const std::string& password, const std::string& hash,
                             bool generated) {
  auto found = Store().FindUserByUsernameAuthenticator(name, std::string(kLocal));
  if (!found && found.error().Is(userdb::ErrRecordNotFound))
    return Result::Fail(Error{"error finding user", util::Sprintf("no local user named %q", name)});
  if (!found) return Result::Fail(Error{"error finding user", found.error().Message()});
  userdb::User u = *found;
  // A generated password sets the flag only when the server setting asks for it; with the setting
  // off the flag stays as it was stored. A typed password or a hash clears it, whatever the
  // setting says.
  if (generated) {
    if (serversettings::Get()->LoginPwChangeOnResetEnable.Value()) {
      u.SetRequirePasswordChange(true);
      (void)Store().UpdateUser(u);
    }
  } else {
    u.SetRequirePasswordChange(false);
    (void)Store().UpdateUser(u);
  }
  u.IsPrivilegedUpdate = true;
  std::string hashed = hash;
  if (!password.empty()) {
    auto h = libc::BcryptHash(password, 10);
    if (!h) return Result::Fail(Error{"Failed to hash password", h.error().Message()});
    hashed = *h;
  }
  if (hashed.empty()) return Result::Fail(Error{"The password cannot be empty", "bad hash"});
  u.HashedPassword = hashed;
  u.Password.clear();
  // Must come before the update below, which saves the cleared counters together with the new
  // hash, so a locked out user can log in with the new password.
  u.ClearPasswordLockoutFields();
  if (auto st = Store().UpdateUser(u); !st) return Result::Fail(Error{"error updating user", st.error().Message()});
  // Read from the stored roles, as a reset takes no admin switch and changes no role.
  const bool admin = u.IsGlobalAdmin();
  return Result::WithUser({u.ID, generated ? password : std::string(kHidden), admin});
}

Result Config::ResetPassword(const std::string& name, bool ask, bool hash) {
  auto obtained = ObtainSecret(ask, hash);
  if (auto* r = std::get_if<Result>(&obtained)) return *r;
  auto secret = std::get<Secret>(std::move(obtained));
  // A failure to get the secret has already returned above without an audit record; from here on
  // exactly one is written.
  auto r = resetPassword(name, secret.password, secret.hash, secret.generated);
  if (r.Failed()) {
    audit::UserResetPasswordFailf("ResetPassword %v: %v", r.GetError().Message, r.GetError().Diagnostic);
  } else {
    audit::UserResetPasswordLogf("Reset password for user: %v", name);
  }
  return r;
}

Result Config::DeleteUser(const std::string& id) {
  // Deleting no one is a failure, not "successfully deleted".
  if (auto found = Store().FindUserByID(id); !found && found.error().Is(userdb::ErrRecordNotFound)) {
    auto r = errorResult("unable to delete user", util::Sprintf("no user with ID %q", id));
    audit::UserDeleteFailf("DeleteUser %v: %v", r.GetError().Message, r.GetError().Diagnostic);
    return r;
  }
  // Only a missing record was caught above. After any other lookup error the delete is still
  // tried, and its own status decides the outcome.
  if (auto st = Store().DeleteUserByID(id); !st) {
    auto r = errorResult("unable to delete user", st.error().Message());
    audit::UserDeleteFailf("DeleteUser %v: %v", r.GetError().Message, r.GetError().Diagnostic);
    return r;
  }
  audit::UserDeleteLogf("Deleted user: UUID %v", id);
  // The ID is the caller's argument; there is no password or role to report, so those stay empty
  // and false.
  return Result::WithUser({id, "", false});
}

// Has the same shape as DeleteUser: a missing user is refused by name of the ID, then the store's
// status decides, and each way out writes one audit record.
Result Config::ResetUser2FA(const std::string& id) {
  // Resetting no one is a failure, not "successfully reset".
  if (auto found = Store().FindUserByID(id); !found && found.error().Is(userdb::ErrRecordNotFound)) {
    auto r = errorResult("unable to update user", util::Sprintf("no user with ID %q", id));
    audit::UserReset2FAFailf("ResetUser2FA %v: %v", r.GetError().Message, r.GetError().Diagnostic);
    return r;
  }
  if (auto st = Store().ResetUser2FAByID(id); !st) {
    auto r = errorResult("unable to update user", st.error().Message());
    audit::UserReset2FAFailf("ResetUser2FA %v: %v", r.GetError().Message, r.GetError().Diagnostic);
    return r;
  }
  audit::UserReset2FALogf("Reset 2FA for user: UUID %v", id);
  return Result::WithUser({id, "", false});
}

}  // namespace tavrin::cmdline
