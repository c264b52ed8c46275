// The server settings: read by every logged-in user, changed by
// administrators. A change is decided whole before anything takes effect:
// the FedRAMP flag, the hardened or reloaded live settings, the session
// marks and expiries follow only a stored change, so a refused PATCH leaves
// the server exactly as it was.
#include "ctx/ctx.h"
#include "lib/globals/process.h"
#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/vxexception/vxexception.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/describe.h"
#include "security/audit/builder.h"
#include "security/authentication/authentication.h"
#include "security/datastore/userdb/userdb.h"
#include "security/datastore/usermgmt/account.h"
#include "security/datastore/usermgmt/internal.h"
#include "security/session/session.h"
#include "serversettings/serversettings.h"

namespace tavrin::security::datastore::usermgmt {

using vxjson::JSONObject;
using vxjson::JSONValue;

namespace {

constexpr std::string_view kFedRampKey = "security.fedramp_mode.enable";

// Every setting with its current value, secrets redacted.
util::Status replySettings(webctx::Context& c, const serversettings::PropertySet& set) {
  auto text = set.MarshalJSON();
  JSONObject all;
  if (!text || !vxjson::Decode(*text, all)) {
    logctl::Errorf("encoding the server settings: %v", text ? util::Error("not an object") : text.error());
    return replyInternal(c);
  }
  return ReplyJSON(c, 200, JSONValue(std::move(all)));
}

}  // namespace

util::Status AccountRoutes::getSettings(webctx::Context& c) {
  return ReplyJSON(c, 200, JSONValue(Settings().GetProperties(serversettings::AdminVisibleSettingsFilter.Name())));
}

util::Status AccountRoutes::getSettingsKey(webctx::Context& c) {
  const auto visible = Settings().GetProperties(serversettings::AdminVisibleSettingsFilter.Name());
  const auto* v = visible.Find(c.Param("key"));
  if (!v) return ReplyRecord(c, 404, HTTPMessageResp{"key does not exist"});
  return ReplyRecord(c, 200, SettingValue{*v});
}

util::Status AccountRoutes::patchSettings(webctx::Context& c) {
  auto s = callerSession(c);
  auto& live = Settings();

  // 1. The body over a record of defaults: the keys it names are the set.
  auto rec = serversettings::NewPropertySet();
  util::Status decoded = httputil::RequestBinder().BindBody(
      c,
      [&rec](std::string_view body) -> util::Status {
        // One JSON value and nothing after it, as every bound body.
        if (auto whole = vxjson::ParseWhole(body); !whole) return util::Fail(vxjson::DecodeFailure(whole.error()));
        try {
          return rec.UnmarshalJSON(body);
        } catch (const std::exception& e) {
          return util::Fail(e.what());
        }
      },
      std::any(&rec));
  if (!decoded) {
    logctl::Warnf("Failed to deserialize request data: %v", decoded.error());
    return httputil::BadRequest(c, kBadBody);
  }
  const JSONObject set = settings::AllProperties.ToJSON(settings::Default, rec);

  // 2. Only writable keys.
  const auto& writable = serversettings::WritableSettings();
  for (const auto& [key, _] : set)
    if (!writable.Contains(key)) {
      logctl::Warnf("PATCH settings: %v is not writable", key);
      return httputil::BadRequest(c, util::Sprintf("Attempt to write setting '%v' which is not writable", key));
    }

  // 3./4. What the change will do to sessions and to FedRAMP mode.
  enum class Expiry { None, All, Non2fa };
  Expiry expiry = Expiry::None;
  // A key's value is read only where the body gives it: a record's unset
  // keys read the shared defaults, which start-up may have changed.
  if (set.Contains("multiple_org.enable") && !rec.MultipleOrgEnable.Value()) expiry = Expiry::All;
  const bool fedramp_given = set.Contains(kFedRampKey);
  const bool fedramp_before = globals::FedRAMPMode();
  const bool fedramp_after = fedramp_given ? rec.FedRAMPModeEnable.Value() : fedramp_before;
  bool mark_caller = false;
  if (fedramp_given && fedramp_after) expiry = Expiry::Non2fa;
  if (fedramp_given && !fedramp_after) mark_caller = true;

  // 5. The hardened keys stay as they are while FedRAMP mode is (or will be)
  // on.
  if (fedramp_after) {
    const auto& hardened = serversettings::FedRampSettings();
    for (const auto& [key, _] : set)
      if (hardened.Contains(key)) {
        logctl::Warnf("PATCH settings: %v is read-only in FedRAMP mode", key);
        return httputil::BadRequest(
            c, util::Sprintf("Attempt to write setting '%v' in fedramp mode which is not writable", key));
      }
  }

  // 6.
  if (logctl::PropertySets.DebugOn()) {
    logctl::PropertySets.Debugf("There are %v system setting updates", set.size());
    for (const auto& [key, _] : set) logctl::PropertySets.Debugf("PATCH system setting %v: %v", key, "**REDACTED**");
  }

  // 7. Over the settings as the change will leave them: turning FedRAMP
  // mode on hardens them first, so a change is checked against the
  // hardened values it will meet (a private copy; nothing live changes).
  util::Status valid;
  if (fedramp_after && !fedramp_before) {
    serversettings::ServerSettings hardened;
    hardened.Merge(nullptr, *live.Get(), false);
    hardened.SetFedRampSettings(true);
    valid = hardened.Validate(rec);
  } else {
    valid = live.Validate(rec);
  }
  if (auto st = valid; !st) {
    auto ex = vxexception::Exception::FromError(st.error());
    return httputil::BadRequest(c, ex ? ex->Error() : st.error().Message());
  }

  // 8.
  auto user = sv_.db->Repository().FindUserByID(s->ID);
  if (!user) return replyWithUserID(c, 404, "User no longer exists", s->ID);

  // 9. Turning the second factor off asks an enrolled caller for it.
  const bool has_secret = user->TotpSecret && !user->TotpSecret->empty();
  if (!has_secret && set.Contains("2fa.enabled") && rec.Login2faEnabled.Value()) expiry = Expiry::Non2fa;
  if (has_secret && set.Contains("2fa.enabled") && !rec.Login2faEnabled.Value()) {
    const std::string passcode = rec.Login2faPasscode.Value();
    if (passcode.empty()) return replyWithUserID(c, 400, "User must provide 2fa passcode", s->ID);
    auto [ok, err] = sv_.generalprovider->Verify2faUser(c, passcode, *s);
    if (err) {
      logctl::Errorf("patchSettings - verifying the second factor of %v: %v (%v)", s->ID, err->Message, err->Status);
      return replyWithUserID(c, 400, "Error verifying the user", s->ID);
    }
    if (!ok) return replyWithUserID(c, 400, "Invalid 2fa passcode", s->ID);
    mark_caller = true;
  }
  // A passcode is never stored.
  if (set.Contains("passcode_2fa")) rec.Login2faPasscode.SetValue("");

  // 10.
  auto* cc = ctx::From(c);
  std::shared_ptr<const serversettings::RemoteUserContext> actor;
  if (cc)
    actor = std::make_shared<apidclient::SimpleRemoteUserContext>(apidclient::SimpleRemoteUserContext::From(*cc));
  if (auto st = sv_.db->Repository().UpdateServerSettings(actor, rec); !st) {
    logctl::Errorf("PATCH settings: storing: %v", st.error());
    return replyInternal(c);
  }

  // Only now does the change take effect beyond the stored settings.
  if (fedramp_given) {
    globals::SetFedRAMPMode(fedramp_after);
    if (fedramp_after) {
      auto forced = live.SetFedRampSettings(true);
      if (auto* b = audit::RecordBuilderOf(c))
        for (const auto& [key, value] : forced) b->AddDetail(key, value);
    } else if (auto st = sv_.db->Repository().LoadServerSettings(true); !st) {
      logctl::Errorf("LoadingServerSettings err: %v", st.error());
      return replyInternal(c);
    }
  }
  // 11.
  if (mark_caller) s->GetOrAddSessionProperty(std::string(session::k2faDisabledProperty), std::string("true"));
  // 12.
  if (expiry != Expiry::None) {
    auto tokens = expiry == Expiry::All ? sv_.sessionCache->GetAllSessionIDs() : sv_.sessionCache->GetNon2faSessionIDs();
    if (!tokens.empty())
      if (auto st = sv_.sessionCache->ForgetSessions(tokens, true); !st)
        logctl::Errorf("PATCH settings: expiring sessions: %v", st.error());
  }
  // 13.
  return replySettings(c, *live.Get());
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kSettingBodies = Bodies().Add({
     {"getSettingsKey", nullptr, {{200, SchemaOf<SettingValue>}, {404, SchemaOf<HTTPMessageResp>}}},
     // The settings an administrator sees: a part of the record's keys.
     {"getSettings", nullptr, {{200, SchemaOf<serversettings::PropertySet>}}},
     // The keys the body names are changed; the reply is every setting.
     {"patchSettings", SchemaOf<serversettings::PropertySet>, {{200, SchemaOf<serversettings::PropertySet>}}},
});

}  // namespace

}  // namespace tavrin::security::datastore::usermgmt
