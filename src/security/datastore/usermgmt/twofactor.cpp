// The second factor: enrolment with a new TOTP key and recovery codes, new
// recovery codes, and the reset of a user's enrolment. A caller who is
// enrolled and acts on their own account proves the second factor again
// with "passcode_2fa", so a stolen session cannot strip or re-arm it.
#include <future>

#include "lib/httputil/httputil.h"
#include "lib/libc/crypt.h"
#include "lib/logctl/logctl.h"
#include "lib/util/base32.h"
#include "lib/util/gofmt.h"
#include "lib/util/random.h"
#include "lib/util/text.h"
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

using vxjson::JSONArray;
using vxjson::JSONObject;
using vxjson::JSONValue;

namespace {

// The name goes into the otpauth URL twice, as the label prefix and as the issuer parameter, and
// unescaped both times, so a value with a space, colon or ampersand would break the URL's form.
constexpr std::string_view kIssuer = "Vantrel";
// 160 bits, the key length RFC 4226 recommends (it requires at least 128).
constexpr size_t kTotpKeyBytes = 20;
// Every code costs one bcrypt hash, and the request waits for all of them, so raising this number
// lengthens enrolment and renewal alike.
constexpr size_t kRecoveryCodeCount = 16;

// Two forms of one key: the url embeds the same Base32 secret, so the pair must be made and
// replaced together.
struct TotpKey {
  std::string secret, url;
};

// The 20 random bytes become 32 Base32 characters, since 160 bits at 5 bits a character divide
// evenly and need no padding. If the random source fails, the error goes back before any key
// exists.
util::Result<TotpKey> NewTotpKey(const std::string& account) {
  uint8_t key[kTotpKeyBytes];
  if (auto st = util::SecureRandomBytes(key); !st) return util::Fail(st.error());
  TotpKey k;
  k.secret = util::Base32Encode(key);
  // The account is escaped because a user name may hold characters such as "?" that would end the
  // label early. The secret needs no escaping, as Base32 uses just letters and digits here.
  // Algorithm, digits and period are spelled out for the app and have to agree with what the
  // passcode check uses.
  k.url = util::Sprintf("otpauth://totp/%s:%s?algorithm=SHA1&digits=6&issuer=%s&period=30&secret=%s", kIssuer,
                        util::PathEscape(account), kIssuer, k.secret);
  return k;
}

// Works on a set fresh from generateRecoveryCodes, where Value still holds the clear text. The
// stored rows hold hashes, so a lost reply cannot be rebuilt from them.
std::vector<std::string> ClearCodes(const std::vector<userdb::RecoveryCode>& codes) {
  std::vector<std::string> out;
  for (const auto& c : codes) out.push_back(c.Value);
  return out;
}

// The caller's current passcode, which a change of an enrolled user's own
// second factor needs.
struct passcodeReq {
  // Stays empty when the body or the field is absent, which requireOwnPasscode answers as a
  // missing passcode.
  std::string Passcode;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("passcode_2fa", &passcodeReq::Passcode)); }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"passcode_2fa", "A passcode of the user's authenticator app", "123456"}});
  }
};

// A new set of recovery codes, shown once.
struct recoveryCodesReply {
  std::vector<std::string> RecoveryCodes;
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("recovery_codes", &recoveryCodesReply::RecoveryCodes));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"recovery_codes", "Codes that each sign in once in place of a passcode", "[\"7f3k-92ad\"]"}});
  }
};

// What an authenticator app is set up with, and the recovery codes.
struct enrolmentReply {
  std::string URL, Secret;
  std::vector<std::string> RecoveryCodes;
  template <class R = enrolmentReply>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("url", &R::URL), Field("secret", &R::Secret), Field("recovery_codes", &R::RecoveryCodes));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"url", "The otpauth URL an authenticator app reads (as a QR code)", ""},
                         {"secret", "The shared secret in Base32", ""},
                         {"recovery_codes", "Codes that each sign in once in place of a passcode", ""}});
  }
};

}  // namespace

// The argument counts bytes, not digits: 5 gives 10 hex digits.
util::Result<std::string> randomHex(size_t n) { return util::RandHex(n); }

// Makes the clear codes first, then hashes them in parallel and blocks until every submitted hash
// is finished. Don't call it from a thread of the same pool: it could wait for work queued behind
// itself. On success each entry holds both the clear Value and its HashedValue.
util::Result<std::vector<userdb::RecoveryCode>> generateRecoveryCodes(vxsync::BlockingPool& pool) {
  std::vector<userdb::RecoveryCode> codes(kRecoveryCodeCount);
  for (auto& c : codes) {
    auto digits = randomHex(5);
    if (!digits) return util::Fail(digits.error());
    // Ten digits "a1b2c3d4e5" become "a1b2c-3d4e5". The dash is part of the text that is hashed,
    // so a check of a code typed without it has to put it back first.
    c.Value = digits->substr(0, 5) + "-" + digits->substr(5);
  }
  // The hashes are made side by side on the pool; the set is kept only
  // when every one of them was.
  std::vector<std::future<util::Result<std::string>>> hashes;
  hashes.reserve(codes.size());
  // Holds the first failure met. Later ones do not replace it, so the caller learns of the
  // original cause.
  std::optional<util::Error> failure;
  for (const auto& c : codes) {
    try {
      // The code is copied into the task, which therefore does not depend on the vector while it
      // runs on another thread.
      hashes.push_back(pool.Submit([value = c.Value] { return libc::BcryptHash(value, libc::kBcryptCost); }));
    } catch (const std::exception& e) {
      // When the pool refuses a task, no more are submitted, but those already queued are still
      // collected below.
      failure = util::Error(e.what());
      break;
    }
  }
  // Futures were pushed in the order of the codes, so index i belongs to codes[i]. After a refused
  // submit there are fewer futures than codes, hence the bound on hashes.
  for (size_t i = 0; i < hashes.size(); ++i) {
    // Only a starting value: get() replaces it, or the catch does when the task threw, because
    // get() throws the task's exception again here.
    util::Result<std::string> h = util::Fail("no hash");
    try {
      h = hashes[i].get();
    } catch (const std::exception& e) {
      h = util::Fail(e.what());
    }
    if (!h) {
      if (!failure) failure = util::Error(util::Sprintf("failed to hash password: %v", h.error()));
      continue;
    }
    codes[i].HashedValue = std::move(*h);
  }
  if (failure) return util::Fail(*failure);
  return codes;
}

// An empty result means the caller may go on. A status means the refusal is already answered, and
// the handler must return it without writing a second reply.
std::optional<util::Status> AccountRoutes::requireOwnPasscode(webctx::Context& c, session::Session& s,
                                                              const userdb::User& user) {
  // Someone not yet enrolled has no second factor to prove, so they pass without the body being
  // read.
  if (!user.UserSettings.AsBoolean("2fa.is_enrolled")) return std::nullopt;
  passcodeReq req;
  // A request without a body skips decoding, so it is told that the passcode is missing rather
  // than that its body is malformed.
  if (!httputil::DeclaresNoBody(c)) {
    if (auto st = decodeBody(c, req); !st) {
      logctl::Warnf("Failed to deserialize request data: %v", st.error());
      return httputil::BadRequest(c, kBadBody);
    }
  }
  const std::string& passcode = req.Passcode;
  if (passcode.empty()) return replyWithUserID(c, 400, "User must provide 2fa passcode", s.ID);
  auto [ok, err] = sv_.generalprovider->Verify2faUser(c, passcode, s);
  // The cause goes to the log with its status, while the caller gets a fixed text and 400.
  if (err) {
    logctl::Errorf("verifying the second factor of %v: %v (%v)", s.ID, err->Message, err->Status);
    return replyWithUserID(c, 400, "Error verifying the user", s.ID);
  }
  if (!ok) return replyWithUserID(c, 400, "Invalid 2fa passcode", s.ID);
  return std::nullopt;
}

// Saves a new key and codes but leaves "2fa.is_enrolled" alone. Until a passcode from the key has
// been verified, the user can call this again, and the newer key and codes take the place of the
// earlier ones.
util::Status AccountRoutes::enrollEndpoint(webctx::Context& c) {
  // Set ahead of the first refusal, so that refused attempts are recorded under this action too.
  if (auto* b = audit::RecordBuilderOf(c)) b->ActionType(audit::ActionType::User2faEnroll);
  auto s = session::Get(c);
  if (!s) return httputil::Unauthorized(c, "not authenticated");
  auto user = sv_.db->Repository().FindUserByID(s->ID);
  if (!user) return replyWithStatus(c, 404, "User not found");
  // This has to come before the key is made and saved; otherwise a session alone could overwrite
  // the working key of an enrolled user.
  if (user->UserSettings.AsBoolean("2fa.is_enrolled")) return c.NoContent(409);
  auto key = NewTotpKey(s->Username);
  if (!key) {
    logctl::Errorf("enrollEndpoint - making the key failed: %v", key.error());
    return replyInternal(c);
  }
  auto codes = generateRecoveryCodes(*sv_.hashing);
  if (!codes) {
    logctl::Errorf("enrollEndpoint - generateRecoveryCodes failed: %v", codes.error());
    return replyInternal(c);
  }
  // A fresh record with just the ID and the new values, so that nothing else read with the user is
  // sent back to the store.
  userdb::User change;
  change.ID = user->ID;
  change.TotpSecret = key->secret;
  change.RecoveryCodes = *codes;
  if (auto r = sv_.mgmt->updateUser(change); r.Errors) {
    logctl::Errorf("enrollEndpoint - update user failed: %v", r.Status.Error);
    return replyInternal(c);
  }
  // Answered only after the update succeeded, so the user is never shown a key or codes that were
  // not saved.
  return ctx::ReplyRecord(c, 200, enrolmentReply{key->url, key->secret, ClearCodes(*codes)});
}

// Works for users who are not enrolled as well; they are simply not asked for a passcode. The new
// set replaces the stored one.
util::Status AccountRoutes::postRecoveryCodes(webctx::Context& c) {
  if (auto* b = audit::RecordBuilderOf(c)) b->ActionType(audit::ActionType::UserRecoveryCodesGenerate);
  auto s = session::Get(c);
  if (!s) return httputil::Unauthorized(c, "not authenticated");
  auto user = sv_.db->Repository().FindUserByID(s->ID);
  if (!user) return replyWithStatus(c, 404, "User not found");
  // Checked before the codes are generated, so a wrong passcode costs no hashing and leaves the
  // old set valid.
  if (auto refused = requireOwnPasscode(c, *s, *user)) return *refused;
  auto codes = generateRecoveryCodes(*sv_.hashing);
  if (!codes) {
    logctl::Errorf("postRecoveryCodes - generateRecoveryCodes failed: %v", codes.error());
    return replyInternal(c);
  }
  userdb::User change;
  change.ID = user->ID;
  change.RecoveryCodes = *codes;
  if (auto r = sv_.mgmt->updateUser(change); r.Errors) {
    logctl::Errorf("postRecoveryCodes - update user failed: %v", r.Status.Error);
    return replyInternal(c);
  }
  return ctx::ReplyRecord(c, 200, recoveryCodesReply{ClearCodes(*codes)});
}

// Clears a user's enrolment, then ends a session and the OAuth2 grants that rest on it. It serves
// administrators acting on others and users acting on themselves, told apart by the matched action
// and by comparing IDs.
util::Status AccountRoutes::post2faReset(webctx::Context& c) {
  if (auto* b = audit::RecordBuilderOf(c)) b->ActionType(audit::ActionType::User2faReset);
  auto s = callerSession(c);
  auto target = sv_.db->Repository().FindUserByID(c.Param("id"));
  if (!target) return replyWithStatus(c, 404, "User not found");
  const bool self = target->ID == s->ID;
  // The route admits either edit_all_users or get_user_myself. A caller matched by the second may
  // reach just their own account.
  if (matchedAction(c) == "get_user_myself" && !self) return httputil::Unauthorized(c, "user is not accessible");
  // Refused only when both the server-wide switch and the user's own are off; either one is enough
  // to allow the reset.
  if (!Settings().Get()->Login2faEnabled.Value() && !target->UserSettings.AsBoolean("2fa.enabled"))
    return replyWithStatus(c, 409, "2FA must be enabled for it to be reset");
  // An administrator is not asked for a passcode when resetting someone else, but is asked when
  // resetting their own enrolment.
  if (self)
    if (auto refused = requireOwnPasscode(c, *s, *target)) return *refused;
  userdb::User change;
  change.ID = target->ID;
  change.Reset2FAEnrollment();
  if (auto r = sv_.mgmt->updateUser(change); r.Errors) return replyWithStatus(c, 500, r.Status.Error);
  // Done after the update, so a failed reset logs nobody out. An empty token means no live
  // session. Failures from here on are only logged: the enrolment is already cleared, and the
  // answer stays 204.
  if (auto token = sv_.sessionCache->GetSessionIDByUserID(target->ID); !token.empty())
    if (auto st = sv_.sessionCache->ForgetSessions({token}, true); !st)
      logctl::Errorf("post2faReset - ending the session of %v: %v", target->ID, st.error());
  // The grants the user gave under the old second factor end too.
  if (sv_.tokens)
    if (auto st = sv_.tokens->RevokeUserTokens(target->ID); !st)
      logctl::Errorf("post2faReset - revoking the OAuth2 tokens of %v: %v", target->ID, st.error());
  return c.NoContent(204);
}

namespace {

using vxjson::SchemaOf;
// What these handlers answer, for the API document.
const bool kTwoFactorBodies = Bodies().Add({
     {.handler = "enrollEndpoint", .replies = {{200, SchemaOf<enrolmentReply>}, {409, nullptr}}, .bodiless = true},
     // An enrolled user's own change needs the passcode.
     {"postRecoveryCodes", SchemaOf<passcodeReq>, {{200, SchemaOf<recoveryCodesReply>}}},
     {"post2faReset", SchemaOf<passcodeReq>, {{204, nullptr}}},
});

}  // namespace

}  // namespace tavrin::security::datastore::usermgmt
