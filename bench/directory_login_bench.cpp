// clang-format off
// bench-deps: tavrin_security_providers_radiusprovider tavrin_security_providers_generalprovider tavrin_security_authentication tavrin_security_session tavrin_security_datastore_userdb tavrin_lib_webctx_testsupport tavrin_testing
// clang-format on
//
// Logins through the login service to directory servers on loopback, over
// the user store on SQLite: RADIUS against FreeRADIUS, TACACS+ against the
// test TACACS+ server with as many logins in flight as the provider's cap
// of 25 allows. Each directory has its own peer in `Peers`, started at the
// first benchmark that needs it; a new directory adds its peer there and
// its provider in `Site`.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "config/blocks.h"
#include "lib/vxjson/codec.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "security/authentication/authentication.h"
#include "security/datastore/userdb/userdb.h"
#include "security/providers/generalprovider/generalprovider.h"
#include "security/providers/radiusprovider/radiusprovider.h"
#include "security/session/session.h"
#include "serversettings/serversettings.h"
#include "testing/freeradius.h"
#include "testing/tacacsserver.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;
namespace auth = tavrin::security::authentication;
namespace providers = tavrin::security::providers;
namespace userdb = tavrin::security::datastore::userdb;
using tavrin::webctx::testsupport::MemoryContext;

constexpr int kTacacsCap = 25;
const auth::loginRequest kRadiusUser{"alice", "wonder land", "radius", "127.0.0.1:40000"};
const auth::loginRequest kTacacsUser{"tina", "turner", "tacacs-plus", "127.0.0.1:40000"};

struct Peers {
  tavrin::testing::FreeRadiusPeer radius{"bench-radius", "alice Cleartext-Password := \"wonder land\"\n"};
  std::optional<std::string> radius_error;
  tavrin::testing::TacacsServer tacacs{"bench-tacacs"};

  Peers() {
    if (auto st = radius.Start(); !st) radius_error = st.error().Message();
    tacacs.AddUser("tina", "turner");
    tacacs.Authorize("tina", "service=vantrel-global_viewer", 1);
  }
};

struct Site {
  tavrin::testing::TempDir dir;
  Peers peers;
  std::shared_ptr<userdb::UserRepository> users;
  std::shared_ptr<auth::Authenticator> login;
  std::shared_ptr<auth::TacacsProvider> tacacs;

  Site() {
    users = std::make_shared<userdb::UserRepository>(
        userdb::NewRepository((dir / "users.db").string(), nullptr, false).value());
    auth::Providers p;
    if (!peers.radius_error) {
      const auto toml = dir.Write("radius.toml", "Enable = true\nAddress = \"" + peers.radius.address() +
                                                     "\"\nSharedSecret = \"bench-radius\"\n");
      p.radius = providers::radiusprovider::Authenticator::New(toml.string(), users).value();
    }
    tavrin::config::TacacsPlusConfig t;
    (void)tavrin::vxjson::Decode(R"({"server": ")" + peers.tacacs.address() +
                                     R"(", "shared-secret": "bench-tacacs", "enable": true,
        "max-concurrent-requests": )" +
                                     std::to_string(kTacacsCap) +
                                     R"(, "authz-role-mapping": [{"role": "global_viewer"}]})",
                                 t);
    (void)t.Validate();
    tacacs = providers::generalprovider::NewTacacsPlusProvider(t);
    p.tacacs = tacacs;
    auto cache = tavrin::security::session::Cache::newCache(12h, 1h, nullptr, {.trim_task = false}).value();
    login = auth::Authenticator::New(p, users, cache, nullptr, {}, t).value();
    // The first logins create the users; the measured ones find them.
    for (const auth::loginRequest& req : {kRadiusUser, kTacacsUser}) {
      MemoryContext c("POST", "/tavrin/v1/login");
      (void)login->login(c, req);
    }
  }
};

Site& TheSite() {
  static Site site;
  return site;
}

// One login per iteration through the whole provider chain: the exchange
// with the server, the user found, the session. "refused" counts logins
// that got no session (summed over the threads).
void Login(benchmark::State& state, const auth::loginRequest& req) {
  Site& s = TheSite();
  int64_t refused = 0;
  for (auto _ : state) {
    MemoryContext c("POST", "/tavrin/v1/login");
    auto r = s.login->login(c, req);
    if (!r.session) ++refused;
  }
  state.counters["logins_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["refused"] = static_cast<double>(refused);
}

void BM_RadiusLogin(benchmark::State& state) {
  if (TheSite().peers.radius_error) {
    state.SkipWithError(TheSite().peers.radius_error->c_str());
    return;
  }
  Login(state, kRadiusUser);
}
BENCHMARK(BM_RadiusLogin)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Logins at the cap: each thread keeps one login in flight, so with as
// many threads as the cap none may be refused for it.
void BM_TacacsLoginAtCap(benchmark::State& state) { Login(state, kTacacsUser); }
BENCHMARK(BM_TacacsLoginAtCap)->Threads(1)->Threads(kTacacsCap)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
