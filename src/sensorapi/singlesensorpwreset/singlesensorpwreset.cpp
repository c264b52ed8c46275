#include "sensorapi/singlesensorpwreset/singlesensorpwreset.h"

#include <mutex>

#include "ctx/ctx.h"
#include "domain/repo.h"
#include "domain/services.h"
#include "lib/httputil/binder.h"
#include "lib/httputil/httputil.h"
#include "lib/libc/crypt.h"
#include "lib/logctl/logctl.h"
#include "lib/vxexception/vxexception.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/record.h"
#include "security/authz/password.h"
#include "security/datastore/userdb/userdb.h"
#include "security/session/session.h"
#include "sensorapi/configuration/connprops.h"
#include "sensorapi/configuration/manager.h"

namespace tavrin::sensorapi::singlesensorpwreset {

namespace {

namespace cfg = sensorapi::configuration;

const std::string kLocal(cfg::SingleSensorIdentity);
constexpr std::string_view kNotConnected = "not connected to the management service.";

struct passwordChangeRequest {
  std::string Password;
  std::string CurrentPassword;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("password", &passwordChangeRequest::Password),
                          Field("cur_password", &passwordChangeRequest::CurrentPassword));
  }
};

// Answers the error as the framework's error handler does, and returns it.
util::Status refuse(webctx::Context& c, int status, std::string_view text) {
  util::Error err = webctx::HTTPError(status, std::string(text)).ToError();
  httputil::HTTPErrorHandler(err, c);
  return util::Fail(err);
}

class Hook {
 public:
  explicit Hook(Services s) : s_(std::move(s)) {}

  util::Status Serve(webctx::Context& c, const webctx::Handler& next) {
    if (!s_.SingleSensorMode || !s_.SingleSensorMode()) return next(c);
    auto session = security::session::Get(c);
    if (!session) {
      logctl::Errorf("SystemUserPasswordResetHook: %v", "Not authenticated.");
      (void)httputil::Unauthorized(c, "Not authenticated.");
      return util::Fail("Not authenticated.");
    }
    if (!session->IsSystemUser) return next(c);
    std::optional<Pending> pending;
    if (auto st = setSystemUserPassword(c, *session, pending); !st) {
      logctl::Errorf("SystemUserPasswordResetHook: %v", st.error());
      return st;
    }
    // The server's own change decides whether the sensor takes the new
    // password: a failed change leaves the sensor's account as it was.
    util::Status answered;
    try {
      answered = next(c);
    } catch (...) {
      // A raised failure is answered by the recovery middleware: the
      // server's password stayed, and so does the sensor's.
      restore(c, *session, *pending);
      throw;
    }
    const int status = c.ResponseStatus();
    const bool changed = answered && c.Committed() && status >= 200 && status < 300;
    if (changed) {
      // The manager runs the apply in its own task; the request does not
      // wait for it.
      if (auto applied = s_.Applier->ApplyConfigurationToSensor(*ctx::From(c), kLocal); !applied)
        logctl::Errorf("Failed to apply the system user's password to the sensor: %v", applied.error());
      session->RequirePasswordChange = false;
    } else {
      restore(c, *session, *pending);
    }
    return answered;
  }

 private:
  // What a stored change needs to be taken back.
  struct Pending {
    std::string key;
    std::string current;
    cfg::ConnectionPropertiesPtr props;
  };

  util::Status setSystemUserPassword(webctx::Context& c, const security::session::Session& session,
                                     std::optional<Pending>& pending) {
    auto* connected = s_.Connections;
    auto driver = connected ? connected->Get(kLocal) : nullptr;
    auto props = driver ? cfg::GetConnProps(driver.get()) : nullptr;
    if (!props) {
      logctl::Warnf("Can not change local password. %v", kNotConnected);
      return refuse(c, 503, kNotConnected);
    }

    // At most kMaxBody bytes, which the next handler then reads as well.
    std::string body;
    body.resize(kMaxBody);
    size_t got = 0;
    while (got < kMaxBody) {
      auto n = c.ReadBody(std::span<char>(body.data() + got, kMaxBody - got));
      if (!n) {
        logctl::Errorf("Error reading body: %v", n.error());
        (void)httputil::InternalServerError(c, httputil::kCheckLogsMessage);
        return util::Fail(n.error());
      }
      if (*n == 0) break;
      got += *n;
    }
    body.resize(got);

    // Bound as every JSON body is (its type, one value), then handed on
    // whole to the next handler.
    c.ReplaceBody(body);
    passwordChangeRequest req;
    auto bound = httputil::BindJSON(c, req);
    c.ReplaceBody(body);
    if (!bound) {
      logctl::Infof("Failed to bind result because of serialization error %v", bound.error());
      return refuse(c, 400, "Invalid data sent to server");
    }
    auto userID = security::datastore::userdb::ParseUUID(session.ID);
    if (!userID) {
      (void)httputil::BadRequest(c, "unable to parse userID");
      return util::Fail(userID.error());
    }
    auto hash = s_.FindHashByUserID(*userID);
    if (!hash) {
      logctl::Errorf("failed to retrieve hash for user with id %v: %v", *userID, hash.error());
      (void)httputil::InternalServerError(c, httputil::kCheckLogsMessage);
      return util::Fail(hash.error());
    }
    if (req.CurrentPassword.empty()) {
      (void)httputil::Forbidden(c, "Missing current password");
      return util::Fail("Missing current password");
    }
    if (!libc::MatchesHash(req.CurrentPassword, *hash)) {
      (void)httputil::Forbidden(c, "Wrong current password");
      return util::Fail("Wrong current password");
    }
    if (auto st = check(session, *hash, req.CurrentPassword, req.Password); !st) {
      logctl::Infof("Failed to validate password %v", st.error());
      httputil::HTTPErrorHandler(st.error(), c);
      return st;
    }
    const std::string key(*PasswordKeyOf(session.Username));

    // One reset of an account at a time, until the sensor's next cycle
    // ends (the manager replaces the counters then). The lock is released
    // on every way out, the raised refusal included.
    std::unique_lock lock(props->Lock);
    auto counters = props->PendingPropertyChangeLocks;
    if (counters->Increment(key) != 0)
      vxexception::Concurrency.RaiseNew(std::nullopt, "Password reset is in progress");
    auto stored = s_.DB->AddSensorConfigByUID(kLocal, session.Username,
                                              vxjson::JSONObject{{key, vxjson::JSONValue(req.Password)}});
    if (!stored) {
      counters->Clear(key);
      logctl::Infof("Failed to set password %v", stored.error());
      (void)httputil::InternalServerError(c, httputil::kCheckLogsMessage);
      return util::Fail(stored.error());
    }
    pending = Pending{key, req.CurrentPassword, props};
    return util::Ok();
  }

  util::Status check(const security::session::Session& session, const std::string& hash, const std::string& current,
                     const std::string& next) {
    auto sensor = s_.DB->GetSensorByUID(kLocal);
    if (!sensor) return util::Fail(sensor.error());
    auto key = PasswordKeyOf(session.Username);
    if (!key) return util::Fail(webctx::HTTPError(400, "Invalid username").ToError());
    if (next.empty()) return util::Fail(webctx::HTTPError(400, "No password specified.").ToError());
    if (libc::MatchesHash(next, hash))
      return util::Fail(webctx::HTTPError(400, "Cannot reuse password for password reset.").ToError());
    if (auto st = security::authz::ValidatePassword(next); !st) return st;
    if (auto st = security::authz::ValidatePasswordCharacterDifference(current, next); !st) return st;
    return s_.DB->CheckSensorPwHistory(sensor->ID, std::string(*key), next);
  }

  // The server kept its password: so does the sensor's account, and the
  // account may be reset again at once.
  void restore(webctx::Context& c, const security::session::Session& session, const Pending& p) {
    logctl::Warnf("The server refused the password change (status %d): the sensor keeps its password",
                  c.ResponseStatus());
    std::unique_lock lock(p.props->Lock);
    auto back = s_.DB->AddSensorConfigByUID(kLocal, session.Username,
                                            vxjson::JSONObject{{p.key, vxjson::JSONValue(p.current)}});
    if (!back) logctl::Errorf("Failed to restore the sensor's password of %v: %v", session.Username, back.error());
    p.props->PendingPropertyChangeLocks->Clear(p.key);
  }

  Services s_;
};

}  // namespace

std::optional<std::string_view> PasswordKeyOf(std::string_view username) {
  if (username == "admin") return "security.user.admin.password";
  if (username == "monitor") return "security.user.monitor.password";
  if (username == "netconfig") return "security.user.netconfig.password";
  return std::nullopt;
}

webctx::Middleware SystemUserPasswordResetHook(Services services) {
  auto hook = std::make_shared<Hook>(std::move(services));
  return [hook](webctx::Handler next) -> webctx::Handler {
    return [hook, next = std::move(next)](webctx::Context& c) { return hook->Serve(c, next); };
  };
}

}  // namespace tavrin::sensorapi::singlesensorpwreset
