/*
 * Logs a user in against a TACACS+ server and brings the local user record in line with the
 * answer. DoAuthenticate counts the login against the limit, has Authenticate check the
 * credentials, then hands over to FindOrCreateUser. That one first collects the roles through
 * RolesOf and only then touches the store. Settings are fixed at construction, so concurrent
 * logins share only the atomic counter as changing state. Each failure is built from one of three
 * exception templates or the store's query-failed one, which tells callers what kind it was.
 */
#include "security/providers/generalprovider/internal/tacacsplusauth/tacacsplusauth.h"

#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/vxdebug/lengthy.h"
#include "security/authentication/tacacsplus/tacacsplus.h"
#include "security/datastore/userdb/userdb.h"

namespace tavrin::security::providers::generalprovider::internal::tacacsplusauth {

namespace tacacs = authentication::tacacsplus;

namespace {

// The object is never deleted, so the references stay valid until the process ends. Each caller
// keeps its result in a local static and so allocates once.
const vxexception::ExceptionBase& Template(const vxexception::ExceptionType& type, const char* text) {
  return *new vxexception::ExceptionBase(vxexception::NewBase(type, text));
}

// The exception of the template with the detail text; the cause stays on
// the chain for Is and As.
util::Error Raised(const vxexception::ExceptionBase& base, const std::string& detail,
                   const std::optional<util::Error>& cause = std::nullopt) {
  return userdb::StoreError(base, detail, cause);
}

uint8_t Byte(int64_t v) { return static_cast<uint8_t>(v); }  // validated as 0 to 255

RoleMapping FromConfig(const config::TacacsRoleMapping& m) {
  RoleMapping r;
  r.role = m.Role;
  r.error = m.Error;
  r.always_assign = m.Req.AlwaysAssignRole;
  r.method = Byte(m.Req.Method);
  r.priv_lvl = Byte(m.Req.PrivLvl);
  r.type = Byte(m.Req.Type);
  r.svc = Byte(m.Req.Svc);
  r.port = m.Req.Port;
  r.args = m.Req.Args;
  // A mapping with an error keeps an empty grant table. Statuses arrive as text keys, "16"
  // becoming 16, and must be numeric because std::stoll throws otherwise.
  if (r.error.empty())
    for (const auto& [status, grants] : m.ResStatusMap) r.grants[Byte(std::stoll(status))] = grants;
  return r;
}

}  // namespace

const vxexception::ExceptionBase& ErrCreateRetrieveUserFailed() {
  static const auto& t = Template(vxexception::AuthenticationFailed, "TACACS+ Create/Retrieve User Failed");
  return t;
}
const vxexception::ExceptionBase& ErrAuthFailed() {
  static const auto& t = Template(vxexception::AuthenticationFailed, "TACACS+ Authentication Failed");
  return t;
}
const vxexception::ExceptionBase& ErrConnectFailed() {
  static const auto& t = Template(vxexception::NetworkConnectivity, "TACACS+ Server Connection Failed");
  return t;
}

// Limits of zero or below fall back to 25 logins, 120000 ms idle and 45000 ms for reads and
// writes. Mappings keep their configured order, since log lines and errors name them by index.
Provider::Provider(const config::TacacsPlusConfig& c)
    : server_(c.Server),
      secret_(c.SharedSecret),
      enable_(c.Enable),
      max_pending_(c.MaxConcurrentRequests > 0 ? c.MaxConcurrentRequests : 25),
      authn_(c.AuthnRequestConfig.value_or(config::TacacsAuthnRequestConfig{})),
      idle_timeout_(c.IdleTimeoutMs > 0 ? c.IdleTimeoutMs : 120000),
      read_timeout_(c.ReadTimeoutMs > 0 ? c.ReadTimeoutMs : 45000),
      write_timeout_(c.WriteTimeoutMs > 0 ? c.WriteTimeoutMs : 45000) {
  for (const auto& m : c.AuthzRoleMapping) mappings_.push_back(FromConfig(m));
}

tacacs::Client Provider::MakeClient() const {
  return tacacs::Client(
      server_, secret_,
      tacacs::ClientOptions{
          .read_timeout = read_timeout_, .write_timeout = write_timeout_, .idle_timeout = idle_timeout_});
}

std::unique_ptr<vxdebug::LengthyProcess> Provider::Watch(const char* step, const std::string& remote_addr,
                                                         const std::string& username) const {
  // With the default read time-out of 45000 ms the first argument is 22500 ms, half of what a read
  // may take.
  return vxdebug::StartLengthyProcess(read_timeout_ / 2, step, "auth_server: %v remote: %v user: %v", server_,
                                      remote_addr, username);
}

// A user without roles is reported through the same template as a wrong password, so both count as
// authentication failures here.
bool Provider::IsAuthFailure(const util::Error& err) const { return ErrAuthFailed().IsInstance(err); }

authentication::AuthResult Provider::DoAuthenticate(userdb::UserRepository* users, const std::string& remote_addr,
                                                    const std::string& username, const std::string& password) {
  // fetch_add returns the old value, so the added 1 counts this login too. With a limit of 25, the
  // 25th concurrent login goes on and the 26th is refused.
  const int64_t count = pending_.fetch_add(1) + 1;
  // Gives the slot back on every way out, including the refusals below and exceptions. A missed
  // decrement would shrink the limit for good.
  struct Release {
    std::atomic<int64_t>& n;
    ~Release() { n.fetch_sub(1); }
  } release{pending_};

  if (count > max_pending_) {
    const std::string text =
        util::Sprintf("Too many outstanding requests for tacacs. current_count:%v, max:%v", count, max_pending_);
    logctl::Errorf("%v", text);
    return {std::nullopt, Raised(ErrConnectFailed(), text)};
  }
  if (!enable_) {
    logctl::Warnf("TACACS+ is not enabled");
    return {std::nullopt, Raised(ErrConnectFailed(), "TACACS+ is not enabled")};
  }
  if (auto st = Authenticate(remote_addr, username, password); !st) return {std::nullopt, st.error()};
  if (users == nullptr) return {std::nullopt, Raised(ErrCreateRetrieveUserFailed(), "no user store")};
  auto user = FindOrCreateUser(users->Repository(), remote_addr, username);
  if (!user) return {std::nullopt, user.error()};
  return {std::move(*user), std::nullopt};
}

util::Status Provider::Authenticate(const std::string& remote_addr, const std::string& username,
                                    const std::string& password) const {
  const tacacs::Client client = MakeClient();
  const auto watch = [&](const char* step) { return Watch(step, remote_addr, username); };
  // One error serves every refusal after the connection, so the message does not reveal whether
  // the name or the password was wrong.
  const util::Error refused =
      Raised(ErrAuthFailed(), util::Sprintf("Failed to validate username and password for %v", username));

  tacacs::AuthenStart start;
  start.action = Byte(authn_.Action);
  start.priv_lvl = Byte(authn_.PrivLvl);
  start.authen_type = Byte(authn_.Type);
  start.authen_service = Byte(authn_.Svc);
  start.port = authn_.Port;
  start.rem_addr = remote_addr;
  const bool ascii = start.authen_type == tacacs::kAuthenTypeASCII;
  // An ASCII login sends name and password later, as answers to the server's prompts. The other
  // types, such as PAP, carry both in the start packet.
  if (!ascii) {
    start.user = username;
    start.data = password;
  }

  // The lambda limits the watch to this one exchange: it is destroyed on return, before the reply
  // is looked at.
  util::Result<tacacs::Client::StartResult> started = [&] {
    auto w = watch("TACACS+ SendAuthenStart()");
    return client.SendAuthenStart(start);
  }();
  // Only a failure of this first exchange is reported as a connection problem, with its cause
  // attached. Later ones count as refusals.
  if (!started)
    return util::Fail(Raised(ErrConnectFailed(), util::Sprintf("Failed to connect to TACACS+ server at %v", server_),
                             started.error()));

  // Outside the ASCII login this first reply already is the verdict.
  tacacs::AuthenReply final_reply = started->reply;
  if (ascii) {
    if (!started->session) return util::Fail(refused);
    auto asked = [&] {
      auto w = watch("TACACS+ Continue(username)");
      return started->session->Continue(username);
    }();
    // The password is sent only if the server asked for it and still holds the session open. Any
    // other answer to the name ends the login.
    if (!asked || asked->status != tacacs::kAuthenGetPass || !started->session->open()) return util::Fail(refused);
    auto answered = [&] {
      auto w = watch("TACACS+ Continue(password)");
      return started->session->Continue(password);
    }();
    if (!answered) return util::Fail(refused);
    final_reply = *answered;
  }
  // A session the server left open after the final reply is ended here.
  if (started->session && started->session->open()) started->session->Close();
  // Only an explicit pass is accepted; error, restart or further prompts are refusals too.
  if (final_reply.status != tacacs::kAuthenPass) return util::Fail(refused);
  return util::Ok();
}

util::Result<std::vector<userdb::Role>> Provider::RolesOf(userdb::Repository& repo, const std::string& remote_addr,
                                                          const std::string& username) const {
  const tacacs::Client client = MakeClient();
  std::vector<std::string> names;
  for (size_t i = 0; i < mappings_.size(); ++i) {
    const RoleMapping& m = mappings_[i];
    // A mapping that could not be read is skipped, and the remaining ones can still grant roles.
    if (!m.error.empty()) {
      logctl::Errorf("Failed to check role %v due to failed configuration deserialization: %v", i, m.error);
      continue;
    }
    if (m.always_assign) {
      names.push_back(m.role);
      continue;
    }
    tacacs::AuthorRequest req;
    req.authen_method = m.method;
    req.priv_lvl = m.priv_lvl;
    req.authen_type = m.type;
    req.authen_service = m.svc;
    req.port = m.port;
    req.args = m.args;
    req.user = username;
    req.rem_addr = remote_addr;
    auto reply = [&] {
      auto w = Watch("TACACS+ SendAuthorRequest()", remote_addr, username);
      return client.SendAuthorRequest(req);
    }();
    // A failed exchange ends the whole lookup, even when earlier mappings have granted roles. The
    // login then fails instead of going on with a partial set.
    if (!reply)
      return util::Fail(Raised(ErrAuthFailed(), util::Sprintf("Failed to send  author request %v for %v", i, username),
                               reply.error()));
    // A status absent from the table grants nothing, the same as one mapped to false. With {1:
    // true, 16: false}, status 1 adds the role while 16 and 17 do not.
    auto granted = m.grants.find(reply->status);
    if (granted != m.grants.end() && granted->second && !m.role.empty()) names.push_back(m.role);
  }
  if (names.empty()) return util::Fail(Raised(ErrAuthFailed(), "No roles assigned to user"));
  auto roles = repo.FindRolesByNames(names);
  if (!roles)
    return util::Fail(userdb::StoreError(userdb::ErrQueryFailed(), "Repository.FindRolesByNames", roles.error()));
  // The granted names may match no stored role, which is treated like having been granted none.
  if (roles->empty()) return util::Fail(Raised(ErrAuthFailed(), "No roles assigned to user"));
  return roles;
}

util::Result<userdb::User> Provider::FindOrCreateUser(userdb::Repository& repo, const std::string& remote_addr,
                                                      const std::string& username) const {
  // Roles come first, so a user without them gets no record and an existing record stays
  // unchanged.
  auto roles = RolesOf(repo, remote_addr, username);
  if (!roles) {
    logctl::Warnf("Failed to determine any user roles for user %v err:%v", username, roles.error());
    return util::Fail(roles.error());
  }
  const std::string id = "tacacs-plus";
  auto user = repo.FindUserByUsernameAuthenticator(username, id);
  if (!user) {
    userdb::User u;
    u.Username = username;
    u.Authenticator = id;
    u.Theme = "dark-theme";
    // Created without roles; the update below sets them for new and existing users alike.
    if (auto st = repo.CreateUser(u); !st)
      return util::Fail(
          Raised(ErrCreateRetrieveUserFailed(), util::Sprintf("failed to create auth user: %v", st.error())));
    user = repo.FindUserByUsernameAuthenticator(username, id);
    if (!user)
      return util::Fail(
          Raised(ErrCreateRetrieveUserFailed(), util::Sprintf("failed to find auth user: %v", user.error())));
  }
  // The list is replaced, not merged, so a role the server no longer grants is gone after this
  // login.
  user->Roles = std::move(*roles);
  user->IsPrivilegedUpdate = true;
  if (auto st = repo.UpdateUser(*user); !st)
    return util::Fail(Raised(ErrCreateRetrieveUserFailed(), util::Sprintf("failed to update user: %v", st.error())));
  // Read back, so the record carries what the new roles give (permission
  // level, actions) for the session made from it.
  auto stored = repo.FindUserByUsernameAuthenticator(username, id);
  if (!stored)
    return util::Fail(
        Raised(ErrCreateRetrieveUserFailed(), util::Sprintf("failed to find auth user: %v", stored.error())));
  return stored;
}

}  // namespace tavrin::security::providers::generalprovider::internal::tacacsplusauth
