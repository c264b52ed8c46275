// The assertion consumer: POST "/saml/acs".

#include <algorithm>

#include "ctx/ctx.h"
#include "lib/config/ini.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/record.h"
#include "security/audit/actiontype.h"
#include "security/audit/builder.h"
#include "security/datastore/userdb/userdb.h"
#include "security/providers/samlprovider/documents.h"
#include "security/providers/samlprovider/page.h"
#include "security/providers/samlprovider/response.h"
#include "security/providers/samlprovider/samlprovider.h"
#include "security/session/session.h"
#include "security/session/token.h"

namespace tavrin::security::providers::samlprovider {

namespace userdb = datastore::userdb;

namespace {

using namespace std::chrono_literals;

// Kept apart from the list below because a transient name identifier is not stable from one login
// to the next and cannot serve as a username.
constexpr std::string_view kTransient = "urn:oasis:names:tc:SAML:2.0:nameid-format:transient";
// For these formats NameID itself becomes the username; any other format takes the fallback path
// in loginByAssertInfo.
constexpr std::string_view kNameIDFormats[] = {
    "urn:oasis:names:tc:SAML:2.0:nameid-format:entity",
    "urn:oasis:names:tc:SAML:2.0:nameid-format:kerberos",
    "urn:oasis:names:tc:SAML:2.0:nameid-format:persistent",
    "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress",
    "urn:oasis:names:tc:SAML:1.1:nameid-format:x509SubjectName",
    "urn:oasis:names:tc:SAML:1.1:nameid-format:WindowsDomainQualifiedName",
};

util::Status Page(webctx::Context& c, int status, const AcsPageData& data) {
  return c.Blob(status, "text/html; charset=utf-8", RenderAcsPage(data));
}

// The status is used twice, as the HTTP status and inside the page data, so the two cannot
// disagree.
util::Status Reject(webctx::Context& c, int status, std::string message) {
  AcsPageData d;
  d.errorStatus = status;
  d.errorMessage = std::move(message);
  return Page(c, status, d);
}

// Compact JSON without the trailing newline, for the page's inputs.
const vxjson::EncodeOptions kCompact{.trailing_newline = false};

// Falls back to an empty array on an encoding error, so the page still gets valid JSON and the
// login goes on.
std::string marshalRoles(const std::vector<userdb::Role>& roles) {
  auto json = vxjson::Encode(roles, kCompact);
  if (!json) {
    logctl::Authorization.Errorf("SAML login: roles marshaling err: %s", json.error());
    return "[]";
  }
  return *json;
}

// Keeps empty pieces: "a,b" gives {"a", "b"}, "a," gives {"a", ""} and "" gives {""}. The result
// therefore has at least one element, which the call to front() on the tenant list relies on.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const auto comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// Handles the identity provider's POST: reads the form, checks the response and its replay state,
// then hands the assertion to loginByAssertInfo. The action type is set before anything can fail,
// so rejected attempts are recorded as logins too.
util::Status Authenticator::postSamlAcs(webctx::Context& c) {
  if (auto* record = audit::RecordBuilderOf(c)) record->ActionType(audit::ActionType::UserLogin);
  auto body = c.ReadAllBody();
  // A body that could not be read is carried as a form error, so both failures end in the same 400
  // reply.
  util::Result<util::QueryValues> form = body ? util::ParseQuery(*body) : std::unexpected(body.error());
  if (!form) {
    logctl::Errorf("failed to parse form: %v", form.error());
    return Reject(c, 400, "Failed to parse form");
  }
  const auto it = form->find("SAMLResponse");
  // Only the first value counts. A missing field becomes empty text and goes through the same
  // retrieval step as any other response.
  const std::string encoded = it == form->end() || it->second.empty() ? std::string() : it->second.front();
  util::Result<AssertionInfo> info;
  {
    // sp_ is shared and guarded by spLock_, so it is used only inside this block; the replay check
    // runs after the lock is released.
    std::lock_guard g(spLock_);
    info = RetrieveAssertionInfo(*sp_, encoded, now());
  }
  if (info) {
    // A replay is folded into the same result as a bad response: the browser sees one message for
    // both and only the log tells them apart.
    if (auto st = checkReplay(*info); !st) info = std::unexpected(st.error());
  }
  if (!info) {
    logctl::Errorf("failed to retrieve assertion info: %v, %v", info.error(), "SAMLResponse");
    return Reject(c, 400, "Failed to retrieve assertion information.");
  }
  logctl::Authorization.Debugf("assertionInfo: %v", info->String());
  return loginByAssertInfo(c, *info);
}

// Turns a checked assertion into a session in a fixed order: time and audience, username, roles,
// user record, session, page. Each step returns on failure, so a user without acceptable roles is
// refused before any record is written.
util::Status Authenticator::loginByAssertInfo(webctx::Context& c, const AssertionInfo& info) {
  std::string audience, name_id_format;
  {
    // Both values are copied under one lock so they belong to the same configuration, and the lock
    // is not held during the database work below.
    std::lock_guard g(spLock_);
    audience = sp_->audience;
    name_id_format = sp_->name_id_format;
  }
  // Retrieval reports time and audience problems as warnings rather than errors, so without these
  // two checks an expired or misdirected assertion would be accepted.
  if (info.WarningInfo.InvalidTime) {
    logctl::Errorf("assertion has expired: %v, assertionInfo: %v, first assertion conditions %+v", "InvalidTime",
                   info.String(), info.Conditions);
    return Reject(c, 400, "Assertion has expired");
  }
  if (info.WarningInfo.NotInAudience) {
    logctl::Errorf("assertion not in audience: %v, %v, %v", "NotInAudience", info.String(), audience);
    return Reject(c, 400, "Assertion not in audience");
  }

  const auto idpSection = samlCfg_->Section("saml_identity_provider");
  const std::string guid_attr = idpSection.GetTextOrDefault("saml.idp1.guid_attribute_name", "eduPersonPrincipalName");
  auto noGuid = [&] {
    logctl::Errorf("unable to find attribute '%v' to use in place of transient name identifier", guid_attr);
    return Reject(c, 400, "Unable to find attribute to use in place of transient name identifier");
  };
  std::string username;
  if (name_id_format == kTransient) {
    auto v = info.First(guid_attr);
    if (!v) return noGuid();
    username = *v;
  } else if (std::find(std::begin(kNameIDFormats), std::end(kNameIDFormats), name_id_format) !=
             std::end(kNameIDFormats)) {
    username = info.NameID;
  } else {
    // With an unlisted format the configured attribute is preferred and NameID is the second
    // choice; the login fails only when both are missing.
    logctl::Warnf("unspecified nameID format: %v", name_id_format);
    if (auto v = info.First(guid_attr)) {
      username = *v;
    } else if (!info.NameID.empty()) {
      username = info.NameID;
    } else {
      return noGuid();
    }
  }
  logctl::Authorization.Debugf("nameID format: %v", name_id_format);
  logctl::Authorization.Debugf("username: %s", username);
  // Catches an attribute that is present but empty, and a listed format with an empty NameID.
  if (username.empty()) {
    logctl::Errorf("unable to identify SAML user");
    return Reject(c, 400, "Unable to identify SAML user");
  }
  // Set as soon as the name is known, so refusals over roles or storage further down still name
  // the user in the audit record.
  if (auto* record = audit::RecordBuilderOf(c)) record->Actor(username);

  auto& repo = userDatabase_->Repository();
  // The section maps a role to a group, and this map turns it round. With "viewer = staff" and
  // "editor = staff", groupMap["staff"] holds both roles.
  std::map<std::string, std::vector<userdb::Role>> groupMap;
  if (const auto* section = samlCfg_->Find("tavrin_roles_to_idp_groups")) {
    for (const auto& key : section->Keys) {
      // The result has two levels: an error means the lookup failed, an empty value that no such
      // role exists. Either one drops this mapping only.
      auto role = repo.FindRoleByName(key);
      if (!role) {
        logctl::Errorf("failed to find role: %v", role.error());
        continue;
      }
      if (!*role) {
        logctl::Authorization.Infof("role '%v' is defined in .INI file but does not exist in database", key);
        continue;
      }
      groupMap[section->Properties.at(key)].push_back(**role);
    }
  }
  const std::string group_attr = idpSection.GetTextOrDefault("saml.idp1.group_attribute_name", "member-of");
  logctl::Authorization.Debugf("group_attribute_name: %v", group_attr);
  std::vector<userdb::Role> roles;
  // Groups without a mapping are ignored. If the attribute is absent, roles stays empty and the
  // login is refused below.
  if (auto g = info.Values.find(group_attr); g != info.Values.end()) {
    for (const auto& group : g->second) {
      logctl::Authorization.Debugf("samlGroup: %v", group);
      if (auto m = groupMap.find(group); m != groupMap.end())
        roles.insert(roles.end(), m->second.begin(), m->second.end());
    }
  } else {
    logctl::Authorization.Debugf("group attribute name failed");
  }
  logctl::Authorization.Debugf("SAML login: roles=%v", marshalRoles(roles));
  if (roles.empty()) {
    logctl::Errorf("failed to create SAML user: user has no roles assigned");
    return Reject(c, 500, "Unable to create SAML user: user has no roles assigned");
  }
  // One role passes; two or more need the skipRoleRestriction option.
  if (roles.size() > 1 && !options_.skipRoleRestriction)
    return Reject(c, 500,
                  "Unable to create SAML user: user has more than one roles assigned, please contact your "
                  "administrator to turn on auth/skip-role-restrictions");

  if (auto found = repo.FindUserByUsernameAuthenticator(username, options_.id); !found) {
    userdb::User u;
    u.Username = username;
    u.Authenticator = options_.id;
    u.Roles = roles;
    if (auto st = repo.CreateUser(std::move(u)); !st) {
      logctl::Errorf("failed to create SAML user: %v, %v", username, st.error());
      return Reject(c, 500, "Unable to create SAML user");
    }
  } else {
    userdb::User u = std::move(*found);
    // The flag is set only around UpdateUser. The roles from this assertion replace those read
    // from the store, so a change of groups at the identity provider takes effect at the next
    // login.
    u.IsPrivilegedUpdate = true;
    u.Roles = roles;
    logctl::Authorization.Debugf("samlUser before update: %v", u.String());
    auto st = repo.UpdateUser(u);
    u.IsPrivilegedUpdate = false;
    logctl::Authorization.Debugf("samlUser after update: %v", u.String());
    if (!st) {
      logctl::Errorf("failed to update SAML user: %v, %v", username, st.error());
      return Reject(c, 500, "Failed to update SAML user");
    }
  }
  // Read back so that the session uses the stored record, with its ID and permissions, whether the
  // user was just created or updated.
  auto user = repo.FindUserByUsernameAuthenticator(username, options_.id);
  if (!user) {
    logctl::Errorf("failed to retrieve SAML user: %v, %v", username, user.error());
    return Reject(c, 500, "Unable to retrieve SAML user");
  }

  // Stays at -1ns when the assertion sets no session end.
  std::chrono::nanoseconds max_duration = -1ns;
  if (info.SessionNotOnOrAfter) {
    // The clock is read once for both the check and the subtraction, so the duration cannot be
    // negative. An end ten minutes ahead gives 600000000000 ns.
    const auto t = now();
    if (t > *info.SessionNotOnOrAfter) {
      logctl::Errorf("current time is after time specified in 'SessionNotOnOrAfter' attribute: %v, %v",
                     util::FormatRFC3339(t), util::FormatRFC3339(*info.SessionNotOnOrAfter));
      return Reject(c, 400, "Current time is past time specified in 'SessionNotOnOrAfter' attribute");
    }
    max_duration = std::chrono::duration_cast<std::chrono::nanoseconds>(*info.SessionNotOnOrAfter - t);
  }
  logctl::Authorization.Debugf("Using the following duration (in nanoseconds) for token: %v", max_duration.count());

  auto sess = std::make_shared<session::Session>();
  sess->ID = user->ID;
  sess->Username = user->Username;
  sess->AvailableTenants = SplitComma(user->TenantID);
  sess->TenantID = sess->AvailableTenants.front();
  // The last used tenant wins only if the user still has it. With tenants "t1,t2", a last tenant
  // of t2 is chosen, while t3 leaves the default t1.
  if (auto [last, found] = repo.FindLastSessionTenantID(user->ID); found)
    if (std::find(sess->AvailableTenants.begin(), sess->AvailableTenants.end(), last) != sess->AvailableTenants.end())
      sess->TenantID = last;
  sess->Authenticator = user->Authenticator;
  sess->IsSystemUser = false;
  sess->PermissionActions = user->PermissionActions();
  sess->GlobalPermissionLevel = user->GlobalPermissionLevel.String();
  // This path asks for no second factor of its own, so the session is marked as having passed it.
  sess->HasPassed2FA = true;
  sess->RequirePasswordChange = false;

  // A missing request context is turned into an ordinary error, so it takes the same failure path
  // as a refused registration.
  auto* cc = ctx::From(c);
  util::Result<std::string> token = cc ? cc->RegisterSession(sess, max_duration)
                                       : util::Result<std::string>(std::unexpected(util::Error("no request context")));
  if (!token) {
    logctl::Errorf("failed to register session for SAML user: %v, %v", username, token.error());
    return Reject(c, 500, "Failed to register session for SAML user");
  }
  logctl::Authorization.Debugf("SAML login: authenticatedUser.RolesPermissions=%v", user->RolesPermissions.size());
  auto permissions = vxjson::Encode(user->RolesPermissions, kCompact);
  if (!permissions) {
    logctl::Errorf("Marshal roles permissions failed: %v", permissions.error());
    return c.JSON(
        500,
        R"({"message":"An error occurred. Check the application logs for details.","title":"An error occurred. Check the application logs for details."})");
  }
  logctl::Authorization.Debugf("SAML login: permissionsB=%v", *permissions);
  // Added only after the session is registered and the permissions are encoded, so none of the
  // error replies above carries the cookie.
  c.ResponseHeaders().Add("Set-Cookie", session::NewCookie(*token));

  bool is_admin = false, is_editor = false;
  // Roles may be absent, in which case the loop runs over an empty list and both flags stay false.
  for (const auto& r : user->Roles.value_or(std::vector<userdb::Role>{})) {
    if (r.ID == userdb::GlobalAdmin(false).ID) is_admin = true;
    if (r.ID == userdb::GlobalEditor(false).ID) is_editor = true;
  }
  AcsPageData d;
  d.values["auth-token"] = *token;
  d.values["username"] = user->Username;
  d.values["theme"] = user->Theme;
  d.values["permissions"] = *permissions;
  d.values["is-admin"] = is_admin ? "true" : "false";
  d.values["is-editor"] = is_editor ? "true" : "false";
  d.values["user-id"] = user->ID;
  // These are the roles mapped from this assertion, while the two admin and editor flags come from
  // the stored record.
  d.values["roles"] = marshalRoles(roles);
  d.values["action-permissions"] = user->PermissionActions();
  // A user who never stored this setting gets the text "null", so the page value is valid JSON
  // either way.
  const auto* menu = user->UserSettings.Find("isMenuOpen");
  d.values["user-menu"] = menu ? JSONText(*menu) : "null";
  return Page(c, 200, d);
}

}  // namespace tavrin::security::providers::samlprovider
