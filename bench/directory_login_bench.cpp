// clang-format off
// bench-deps: tavrin_security_providers_radiusprovider tavrin_security_providers_ldapprovider tavrin_security_providers_generalprovider tavrin_security_authentication tavrin_security_session tavrin_security_datastore_userdb tavrin_lib_webctx_testsupport tavrin_testing
// clang-format on
//
// Logins through the login service to directory servers on loopback, over
// the user store on SQLite: RADIUS against FreeRADIUS, TACACS+ against the
// test TACACS+ server with as many logins in flight as the provider's cap
// of 25 allows, LDAP against slapd holding 10,000 users in 1,000 groups
// (StartTLS, a new connection per login, with its p99 latency). Each directory has its own peer in `Peers`, started at
// the
// first benchmark that needs it; a new directory adds its peer there and
// its provider in `Site`.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/blocks.h"
#include "lib/vxjson/codec.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "security/authentication/authentication.h"
#include "security/datastore/userdb/userdb.h"
#include "security/providers/generalprovider/generalprovider.h"
#include "security/providers/ldapprovider/ldapprovider.h"
#include "security/providers/radiusprovider/radiusprovider.h"
#include "security/session/session.h"
#include "serversettings/serversettings.h"
#include "testing/freeradius.h"
#include "testing/slapd.h"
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

constexpr int kLDAPUsers = 10000;
constexpr int kLDAPGroups = 1000;
// The users the measured LDAP logins take turns with; their first logins,
// which create them in the user store, happen before.
constexpr int kLDAPWarmUsers = 256;

std::string LDAPUser(int i) { return "user" + std::to_string(i); }

// Every user is in "viewers" (mapped to a role) and in one of the other
// 999 groups, ten users each.
std::string LDAPDirectory() {
  std::string ldif =
      "dn: ou=people,dc=tavrin,dc=test\nobjectClass: organizationalUnit\nou: people\n\n"
      "dn: ou=groups,dc=tavrin,dc=test\nobjectClass: organizationalUnit\nou: groups\n\n";
  for (int i = 0; i < kLDAPUsers; ++i)
    ldif += "dn: uid=" + LDAPUser(i) + ",ou=people,dc=tavrin,dc=test\nobjectClass: inetOrgPerson\nuid: " + LDAPUser(i) +
            "\ncn: " + LDAPUser(i) + "\nsn: bench\nuserPassword: pw-" + LDAPUser(i) + "\n\n";
  std::vector<std::string> members(kLDAPGroups);
  for (int i = 0; i < kLDAPUsers; ++i) {
    const std::string m = "member: uid=" + LDAPUser(i) + ",ou=people,dc=tavrin,dc=test\n";
    members[0] += m;
    members[1 + i % (kLDAPGroups - 1)] += m;
  }
  for (int g = 0; g < kLDAPGroups; ++g) {
    const std::string cn = g == 0 ? "viewers" : "group" + std::to_string(g);
    ldif += "dn: cn=" + cn + ",ou=groups,dc=tavrin,dc=test\nobjectClass: groupOfNames\ncn: " + cn + "\n" + members[g] +
            "\n";
  }
  return ldif;
}

struct Peers {
  tavrin::testing::FreeRadiusPeer radius{"bench-radius", "alice Cleartext-Password := \"wonder land\"\n"};
  std::optional<std::string> radius_error;
  tavrin::testing::TacacsServer tacacs{"bench-tacacs"};
  tavrin::testing::SlapdPeer slapd{LDAPDirectory()};
  std::optional<std::string> slapd_error;

  Peers() {
    if (auto st = radius.Start(); !st) radius_error = st.error().Message();
    if (auto st = slapd.Start(); !st) slapd_error = st.error().Message();
    tacacs.AddUser("tina", "turner");
    tacacs.Authorize("tina", "service=vantrel-global_viewer", 1);
  }
};

auth::loginRequest LDAPRequest(int i) { return {LDAPUser(i), "pw-" + LDAPUser(i), "ldap", "127.0.0.1:40000"}; }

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
    if (!peers.slapd_error) {
      const auto ini = dir.Write(
          "ldap.ini",
          "[service_provider]\nservice.enable = true\nldap.server = 127.0.0.1:" + std::to_string(peers.slapd.port()) +
              "\nldap.encryption = starttls\nldap.ca_bundle = " + peers.slapd.ca_file().string() +
              "\nldap.user_base_dn = ou=people,dc=tavrin,dc=test\nldap.group_base_dn = ou=groups,dc=tavrin,dc=test\n"
              "ldap.user_search_template = (uid=%(username)s)\nldap.group_object_class = groupOfNames\n"
              "[tavrin_roles_to_ldap_groups]\nglobal_viewer = viewers\n");
      ::chmod(ini.c_str(), 0600);
      auto ldap = providers::ldapprovider::Authenticator::New(ini.string(), false).value();
      if (auto st = ldap->Initialize(users, nullptr); !st) peers.slapd_error = st.error().Message();
      p.ldap = ldap;
    }
    auto cache = tavrin::security::session::Cache::newCache(12h, 1h, nullptr, {.trim_task = false}).value();
    login = auth::Authenticator::New(p, users, cache, nullptr, {}, t).value();
    // The first logins create the users; the measured ones find them.
    for (const auth::loginRequest& req : {kRadiusUser, kTacacsUser}) {
      MemoryContext c("POST", "/tavrin/v1/login");
      (void)login->login(c, req);
    }
    for (int i = 0; !peers.slapd_error && i < kLDAPWarmUsers; ++i) {
      MemoryContext c("POST", "/tavrin/v1/login");
      (void)login->login(c, LDAPRequest(i));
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

// LDAP logins over StartTLS, each thread taking turns with the warmed-up
// users: connect, service search, bind as the user, group search, the user
// found in the store, the session. "p99_ms" is the 99th percentile of the
// thread's login times (averaged over the threads).
void BM_LDAPLogin(benchmark::State& state) {
  Site& s = TheSite();
  if (s.peers.slapd_error) {
    state.SkipWithError(s.peers.slapd_error->c_str());
    return;
  }
  std::vector<auth::loginRequest> reqs;
  for (int i = 0; i < kLDAPWarmUsers; ++i) reqs.push_back(LDAPRequest(i));
  std::vector<double> ms;
  int64_t refused = 0;
  size_t next = static_cast<size_t>(state.thread_index()) * 31;
  for (auto _ : state) {
    const auto& req = reqs[next++ % reqs.size()];
    const auto start = std::chrono::steady_clock::now();
    MemoryContext c("POST", "/tavrin/v1/login");
    auto r = s.login->login(c, req);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!r.session) ++refused;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["logins_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["p99_ms"] = benchmark::Counter(ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)],
                                                benchmark::Counter::kAvgThreads);
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_LDAPLogin)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
