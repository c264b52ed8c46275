// bench-deps: tavrin_security_authentication tavrin_security_session tavrin_security_datastore_userdb tavrin_lib_libc tavrin_lib_webctx_testsupport tavrin_testing
// tavrin_lib_webctx_testsupport tavrin_testing Local logins per second and Basic-authenticated requests per second over
// the user store on SQLite, for a user whose password is a "$6$" hash and
// one whose password is a bcrypt hash (CPU time per login is the reported
// CPU time per iteration).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "lib/libc/crypt.h"
#include "lib/util/base64.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "security/authentication/authentication.h"
#include "security/datastore/userdb/userdb.h"
#include "security/session/session.h"
#include "serversettings/serversettings.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;
namespace auth = tavrin::security::authentication;
namespace userdb = tavrin::security::datastore::userdb;
using tavrin::webctx::testsupport::MemoryContext;

// Members are destroyed in reverse order, so login, cache and users go before dir, the directory
// that holds the open users.db.
struct Site {
  tavrin::testing::TempDir dir;
  std::shared_ptr<userdb::UserRepository> users;
  std::shared_ptr<tavrin::security::session::Cache> cache;
  std::shared_ptr<auth::Authenticator> login;

  Site() {
    auto rec = tavrin::serversettings::NewPropertySet();
    rec.LoginPwChangeOnResetEnable.SetValue(false);
    tavrin::serversettings::Merge(nullptr, rec, false);
    users = std::make_shared<userdb::UserRepository>(
        userdb::NewRepository((dir / "users.db").string(), nullptr, false).value());
    // Both users get the same password through CreateUser. Only the sha512 row has its hash
    // overwritten below; the bcrypt row keeps the hash CreateUser stored.
    for (const char* name : {"sha512", "bcrypt"}) {
      userdb::User u;
      u.Username = name;
      u.Password = "Secret-pass-1";
      (void)users->Repository().CreateUser(u);
    }
    // The "$6$" user's hash as an older installation stored it.
    auto sha = users->Repository().FindUserByUsernameAuthenticator("sha512", "local").value();
    (void)users->Repository().DB().ExecRC("UPDATE users SET hashed_password = ? WHERE id = ?",
                                          {tavrin::libc::Sha512Crypt("Secret-pass-1").value(), sha.ID});
    cache = tavrin::security::session::Cache::newCache(12h, 1h, nullptr, {.trim_task = false}).value();
    tavrin::config::GeneralAuthConfig g;
    // Needed by BM_BasicRequest, which sends Basic credentials; BM_LocalLogin calls login
    // directly.
    g.BasicAuth.EnableAPIAccess = true;
    login = auth::Authenticator::New({}, users, cache, nullptr, g, {}).value();
  }
};

// Built on the first call and then shared by both benchmarks and both arguments. Callers fetch it
// before their timed loop, so creating the database and users is not measured.
Site& TheSite() {
  static Site site;
  return site;
}

// Maps the benchmark argument to a user name, which must match a name created in Site: 0 gives
// sha512, any other value bcrypt.
const char* UserOf(int64_t arg) { return arg == 0 ? "sha512" : "bcrypt"; }

void BM_LocalLogin(benchmark::State& state) {
  Site& s = TheSite();
  auth::loginRequest req{UserOf(state.range(0)), "Secret-pass-1", "local", "127.0.0.1:40000"};
  for (auto _ : state) {
    // A fresh context for each login; making it is part of the measured time.
    MemoryContext c("POST", "/tavrin/v1/login");
    auto r = s.login->login(c, req);
    // Marks the run as an error, so refused logins are not reported as a login rate.
    if (!r.session) state.SkipWithError("login failed");
  }
  state.SetLabel(UserOf(state.range(0)));
  // kIsRate divides the count by the run's CPU time: 200 logins in 2 s of CPU time give 100 per
  // second.
  state.counters["logins_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LocalLogin)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BasicRequest(benchmark::State& state) {
  Site& s = TheSite();
  // For argument 0 the encoded text is "sha512:Secret-pass-1". It is built once, outside the loop,
  // so encoding is not measured.
  const std::string header =
      "Basic " + tavrin::util::Base64Encode(std::string(UserOf(state.range(0))) + ":Secret-pass-1");
  // The middleware wraps a handler that only answers 204, so the time is nearly all
  // authentication.
  auto handler = s.login->ActivateSessionFromBasicAuth()([](tavrin::webctx::Context& c) { return c.NoContent(204); });
  for (auto _ : state) {
    MemoryContext c(MemoryContext::Request{
        .method = "GET", .target = "/tavrin/v1/sensors", .headers = {{"Authorization", header}}});
    // The 204 comes from the inner handler, so this checks that the request got past the
    // middleware.
    if (!handler(c) || c.ResponseStatus() != 204) state.SkipWithError("basic request refused");
  }
  state.SetLabel(UserOf(state.range(0)));
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BasicRequest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
