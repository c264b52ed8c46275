// The second factor: time-based one-time passwords (RFC 6238 over HMAC-SHA-1)
// and single-use recovery codes, and the endpoint that opens a session's
// second-factor gate.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "lib/httputil/binder.h"
#include "lib/httputil/httputil.h"
#include "lib/libc/crypt.h"
#include "lib/logctl/logctl.h"
#include "lib/util/base32.h"
#include "lib/vxexception/vxexception.h"
#include "lib/vxjson/codec.h"
#include "security/audit/builder.h"
#include "security/audit/logger.h"
#include "security/authentication/authentication.h"
#include "security/datastore/userdb/userdb.h"
#include "security/session/session.h"

namespace tavrin::security::authentication {

using namespace std::chrono_literals;

namespace {

// Five wrong codes within this window refuse further checks until the
// oldest of them leaves it: six digits are otherwise guessed in hours.
constexpr size_t kMax2faFailures = 5;
constexpr auto k2faWindow = 5min;

}  // namespace

// The secret and the counter are the only inputs, so equal arguments give equal codes and the
// caller chooses the time step. A secret that does not decode, or decodes to no bytes, gives no
// code at all, so it can never match a passcode.
std::optional<std::string> TOTPCode(std::string_view base32_secret, uint64_t counter) {
  auto key = util::Base32Decode(base32_secret);
  if (!key || key->empty()) return std::nullopt;
  unsigned char msg[8];
  // The counter is hashed as eight big-endian bytes, so the loop fills from the end: counter 258
  // leaves 2 in msg[7], 1 in msg[6] and zeros before them.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), msg, sizeof msg, mac, &n);
  // The low four bits of the last byte choose where to read, 0 to 15. SHA-1 gives 20 bytes, so the
  // four bytes read end at index 18 at the latest.
  const int offset = mac[n - 1] & 0x0f;
  // Masking the top bit keeps the value within 31 bits, so it reads the same as a signed or an
  // unsigned number.
  const uint32_t bin = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                       (static_cast<uint32_t>(mac[offset + 1]) << 16) | (static_cast<uint32_t>(mac[offset + 2]) << 8) |
                       static_cast<uint32_t>(mac[offset + 3]);
  std::string code = std::to_string(bin % 1000000);
  // Leading zeros are put back because the code is compared as text: 1000042 leaves 42, which
  // becomes "000042".
  return std::string(6 - code.size(), '0') + code;
}

// Drops the user's expired failures before counting, so the block ends by itself. With failures at
// 10:00, 10:01, 10:02, 10:03 and 10:04, checks are refused until 10:05, when the first one leaves
// and four remain.
bool Authenticator::SecondFactorBlocked(const std::string& user_id) {
  std::lock_guard g(secondFactorMu_);
  auto it = secondFactorFailures_.find(user_id);
  if (it == secondFactorFailures_.end()) return false;
  // Failures are appended in time order, so the oldest is at the front and trimming can stop at
  // the first one still inside the window.
  const auto now = std::chrono::system_clock::now();
  while (!it->second.empty() && it->second.front() + k2faWindow <= now) it->second.pop_front();
  if (it->second.empty()) {
    // Removing the emptied entry keeps the map from holding users whose failures have all expired.
    secondFactorFailures_.erase(it);
    return false;
  }
  return it->second.size() >= kMax2faFailures;
}

// Expired entries are not trimmed here; Verify2faUser calls SecondFactorBlocked first, which does
// that. The result is true only for the failure that brings the count to exactly five, so the
// caller writes one lockout record when the block begins.
bool Authenticator::RecordSecondFactorFailure(const std::string& user_id) {
  std::lock_guard g(secondFactorMu_);
  auto& q = secondFactorFailures_[user_id];
  q.push_back(std::chrono::system_clock::now());
  return q.size() == kMax2faFailures;
}

// The flag tells whether the passcode was accepted; an error is set only when the user could not
// be found or stored. A wrong code and a blocked user both return false without an error.
std::pair<bool, std::optional<ErrorMsg>> Authenticator::Verify2faUser(webctx::Context& c, std::string_view passcode,
                                                                      session::Session& s) {
  auto& repo = userRepository_->Repository();
  auto user = repo.FindUserByID(s.ID);
  if (!user) {
    logctl::Errorf("Verify2faUser - Failed to find user");
    return {false, ErrorMsg{404, "User not found"}};
  }
  if (SecondFactorBlocked(user->ID)) {
    logctl::Warnf("second-factor check of %v refused: too many wrong codes", user->Username);
    // A refused attempt is not recorded as a failure, so trying again during the block does not
    // lengthen it.
    return {false, std::nullopt};
  }
  bool passed = false;
  if (user->TotpSecret && !user->TotpSecret->empty()) {
    const uint64_t counter = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() /
        30);
    // The neighbouring 30-second steps are tried too, to allow for clock drift and slow typing. At
    // Unix time 95 the counter is 3, so the codes for 2, 3 and 4 are accepted.
    for (uint64_t k : {counter - 1, counter, counter + 1}) {
      auto code = TOTPCode(*user->TotpSecret, k);
      if (code && libc::EqualHashes(*code, passcode)) passed = true;
    }
  }
  // Recovery codes count only for a user already enrolled, and only when the length fits, which
  // spares six-digit input the hash comparisons below.
  if (!passed && user->UserSettings.AsBoolean("2fa.is_enrolled") && (passcode.size() == 10 || passcode.size() == 11)) {
    std::string code(passcode);
    // The dash may be left out when typing: "abcde12345" is checked as "abcde-12345".
    if (code.size() == 10) code.insert(5, "-");
    for (auto& rc : user->RecoveryCodes) {
      if (rc.Revoked) continue;
      if (!libc::MatchesHash(code, rc.HashedValue)) continue;
      rc.Revoked = true;
      // The revocation must be stored before the code is accepted; otherwise a failed write would
      // leave a used code valid for another login.
      if (auto st = repo.UpdateUser(*user); !st) {
        logctl::Errorf("VerifySecondFactorEndpoint - update user failed: %v", st.error());
        return {false, ErrorMsg{500, "Update user failed"}};
      }
      passed = true;
      break;
    }
  }
  if (!passed) {
    if (RecordSecondFactorFailure(user->ID)) audit::UserLockedOutFailure(c, user->Username);
    return {false, std::nullopt};
  }
  // The first accepted one-time password is what completes enrolment; for a user already enrolled
  // this writes the same value again.
  if (auto st = repo.UpdateUserSettings(user->ID, vxjson::JSONObject{{"2fa.is_enrolled", vxjson::JSONValue(true)}});
      !st) {
    logctl::Errorf("VerifySecondFactorEndpoint - update user failed: %v", st.error());
    return {false, ErrorMsg{500, "Update user failed"}};
  }
  // Set last, so a failed write above leaves the session's gate closed.
  s.HasPassed2FA = true;
  return {true, std::nullopt};
}

util::Status Authenticator::VerifySecondFactorEndpoint(webctx::Context& c) {
  // Set before the first return, so refused requests are also audited under this action.
  if (auto* b = audit::RecordBuilderOf(c)) b->ActionType(audit::ActionType::User2faVerify);
  auto s = session::Get(c);
  if (!s || s->ID.empty()) return c.JSON(403, R"({"error":"not authenticated"})");
  passcodeRequest req;
  if (util::Status decoded = httputil::BindJSON(c, req); !decoded) {
    logctl::Warnf("Failed to deserialize request data: %v", decoded.error());
    return httputil::BadRequest(c, "Unable to deserialize request data");
  }
  auto [ok, err] = Verify2faUser(c, req.Passcode, *s);
  // The status inside the error goes only to the log; the client gets the general internal error,
  // even for the 404.
  if (err) {
    logctl::Errorf("VerifySecondFactorEndpoint - %v with %v", err->Message, err->Status);
    return httputil::InternalServerError(c, httputil::kCheckLogsMessage);
  }
  if (!ok) return c.JSON(400, R"({"error":{"message":"Invalid 2FA passcode","status":400}})");
  // Read again because Verify2faUser worked on its own copy, and the reply should show the
  // enrolment setting just stored.
  auto user = userRepository_->Repository().FindUserByID(s->ID);
  if (!user) {
    auto ex = vxexception::Exception::FromError(user.error());
    vxjson::JSONObject o{{"authenticatedUserID", vxjson::JSONValue(s->ID)},
                         {"error", vxjson::JSONValue(user.error().Message())}};
    return c.JSON(ex ? ex->HTTPStatusCode() : 500, vxjson::MustEncode(o));
  }
  // Passed: nothing more is required of the session.
  // Keys sorted, as the login's reply.
  return c.JSON(200, vxjson::mustBytes(vxjson::Encode(LoginReply{.User = std::move(*user), .Token = session::TokenOf(c)},
                                                      vxjson::EncodeOptions{.value_form = true})));
}

}  // namespace tavrin::security::authentication
