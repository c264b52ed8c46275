/*
 * Indexes grants under digests of their codes and tokens, answers look-ups and forgets records on
 * expiry or revocation. Create puts one shared Entry into up to three maps, so a token pair is
 * reachable from either of its tokens. TakeByCode moves a code from codes to spent, and the Grant
 * id kept there leads a replay back to the tokens of that grant. The two token look-ups hold the
 * lock shared and take it exclusively, with a fresh look-up, once they find something expired. A
 * moment equal to the expiry counts as expired.
 */
#include "security/datastore/oauth2/tokenstore.h"

#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "lib/vxsync/periodic.h"

namespace tavrin::security::datastore::oauth2 {

// Keys are SHA-256 digests held inline (no allocation per key); the first
// bytes of a digest are as good a hash as any.
namespace keys {
using Key = std::array<unsigned char, SHA256_DIGEST_LENGTH>;
struct KeyHash {
  size_t operator()(const Key& k) const {
    size_t h;
    // The bytes are copied rather than read through a cast pointer, since the array need not be
    // aligned for size_t.
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};
}  // namespace keys
using keys::Key;
using keys::KeyHash;

namespace {

Key Digest(std::string_view text) {
  Key md;
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md.data());
  return md;
}

// Whether the key is set (an all-zero digest stands for none).
bool Has(const Key& k) { return k != Key{}; }

}  // namespace

// The store's records and their indexes. mu guards the four maps and the key fields of the entries
// in them; Erase and EraseIf take no lock and expect the caller to hold mu exclusively.
struct TokenStore::Maps {
  // What only a code needs: the checks of its exchange.
  struct CodeChecks {
    std::string RedirectURI;
    bool RedirectURISent = false;
    std::string CodeChallenge, CodeChallengeMethod;
  };
  // A record without its texts, as small as a grant allows (a store holds
  // one per live token pair); the digests are its keys.
  struct Record {
    std::string ClientID, UserID, Scope, Grant;
    GrantExtension Extension;
    Clock::time_point CodeExpiresAt{}, AccessExpiresAt{}, RefreshExpiresAt{};
    std::unique_ptr<CodeChecks> Checks;  // codes only
  };
  static Record Compact(const TokenInfo& i) {
    // The initialiser is positional: the values must stay in the order of Record's fields, as
    // swapped strings or time points would still compile.
    Record r{i.ClientID, i.UserID, i.Scope, i.Grant, i.Extension, i.CodeExpiresAt, i.AccessExpiresAt,
             i.RefreshExpiresAt, nullptr};
    if (!i.Code.empty())
      r.Checks = std::make_unique<CodeChecks>(
          CodeChecks{i.RedirectURI, i.RedirectURISent, i.CodeChallenge, i.CodeChallengeMethod});
    return r;
  }
  // Code, Access and Refresh come back empty, because a digest cannot be turned back into its
  // text. Without Checks the redirect and challenge fields keep their defaults.
  static TokenInfo Expand(const Record& r) {
    TokenInfo i;
    i.ClientID = r.ClientID;
    i.UserID = r.UserID;
    i.Scope = r.Scope;
    i.Grant = r.Grant;
    i.Extension = r.Extension;
    i.CodeExpiresAt = r.CodeExpiresAt;
    i.AccessExpiresAt = r.AccessExpiresAt;
    i.RefreshExpiresAt = r.RefreshExpiresAt;
    if (r.Checks) {
      i.RedirectURI = r.Checks->RedirectURI;
      i.RedirectURISent = r.Checks->RedirectURISent;
      i.CodeChallenge = r.Checks->CodeChallenge;
      i.CodeChallengeMethod = r.Checks->CodeChallengeMethod;
    }
    return i;
  }

  struct Entry {
    Record info;
    // A key left at its default means that the entry is not indexed in that map.
    Key code_key{}, access_key{}, refresh_key{};
  };

  // A code already exchanged, kept until it would have expired so that a
  // second exchange can be told from an unknown code.
  struct Spent {
    std::string grant;
    Clock::time_point until;
  };

  mutable std::shared_mutex mu;
  std::unordered_map<Key, std::shared_ptr<Entry>, KeyHash> codes, access, refresh;
  std::unordered_map<Key, Spent, KeyHash> spent;

  // Takes the entry out of each map its keys name, so dropping one token of a pair drops the other
  // too.
  void Erase(const Entry& e) {
    if (Has(e.code_key)) codes.erase(e.code_key);
    if (Has(e.access_key)) access.erase(e.access_key);
    if (Has(e.refresh_key)) refresh.erase(e.refresh_key);
  }

  // Removes every record the predicate picks (spent codes stay: they hold
  // no grant of their own).
  template <class Pred>
  size_t EraseIf(Pred pick) {
    // Collected first and erased afterwards, since erasing inside the loops would invalidate their
    // iterators. The shared pointers keep the entries alive meanwhile. A pair listed through both
    // access and refresh is gone by its second visit, so it adds 1 to n, not 2.
    std::vector<std::shared_ptr<Entry>> gone;
    for (auto* m : {&codes, &access, &refresh})
      for (const auto& [_, e] : *m)
        if (pick(e->info)) gone.push_back(e);
    size_t n = 0;
    for (const auto& e : gone) {
      const bool present = (Has(e->code_key) && codes.contains(e->code_key)) ||
                           (Has(e->access_key) && access.contains(e->access_key)) ||
                           (Has(e->refresh_key) && refresh.contains(e->refresh_key));
      if (!present) continue;  // picked through both of its keys
      Erase(*e);
      ++n;
    }
    return n;
  }
};

TokenStore::TokenStore(TokenStoreOptions opts) : now_(std::move(opts.now)), maps_(std::make_unique<Maps>()) {
  // Started once now_ and maps_ are ready, because Trim() uses both.
  if (opts.trim_task) trim_ = vxsync::StartPeriodicTask(std::chrono::seconds(60), [this] { Trim(); });
}

TokenStore::~TokenStore() {
  if (trim_) trim_->Stop();
}

Clock::time_point TokenStore::Now() const { return now_ ? now_() : Clock::now(); }

util::Status TokenStore::Create(const TokenInfo& info) {
  if (info.Code.empty() && info.Access.empty()) return util::Fail("oauth2 token store: neither a code nor a token");
  auto e = std::make_shared<Maps::Entry>();
  e->info = Maps::Compact(info);
  if (!info.Code.empty()) e->code_key = Digest(info.Code);
  if (!info.Access.empty()) e->access_key = Digest(info.Access);
  if (!info.Refresh.empty()) e->refresh_key = Digest(info.Refresh);
  // The digests are computed before the lock to keep it short. The clash check and the inserts
  // share one exclusive lock, so two concurrent calls with the same code cannot both pass.
  std::unique_lock g(maps_->mu);
  // Codes and tokens are 256 random bits or carry a random id: a clash
  // means the generator is broken, and must not hand one grant to another.
  if ((Has(e->code_key) && (maps_->codes.contains(e->code_key) || maps_->spent.contains(e->code_key))) ||
      (Has(e->access_key) && maps_->access.contains(e->access_key)) ||
      (Has(e->refresh_key) && maps_->refresh.contains(e->refresh_key)))
    return util::Fail("oauth2 token store: a code or token is already stored");
  if (Has(e->code_key)) maps_->codes.emplace(e->code_key, e);
  if (Has(e->access_key)) maps_->access.emplace(e->access_key, e);
  if (Has(e->refresh_key)) maps_->refresh.emplace(e->refresh_key, e);
  return util::Ok();
}

std::optional<TokenInfo> TokenStore::TakeByCode(std::string_view code) {
  const Key key = Digest(code);
  const auto now = Now();
  std::unique_lock g(maps_->mu);
  // Looked up first, to tell a replay from an unknown code. The caller gets the same empty result
  // for both; the difference is the revocation.
  if (auto s = maps_->spent.find(key); s != maps_->spent.end()) {
    if (s->second.until > now) {
      const std::string grant = s->second.grant;
      maps_->EraseIf([&](const Maps::Record& i) { return i.Grant == grant; });
    }
    return std::nullopt;
  }
  auto it = maps_->codes.find(key);
  if (it == maps_->codes.end()) return std::nullopt;
  std::shared_ptr<Maps::Entry> e = it->second;
  // The code leaves the map before its expiry is checked, so an expired one is dropped here too,
  // without a spent mark. All of this happens under one exclusive lock: of two simultaneous
  // exchanges one gets the record and the other counts as a replay.
  maps_->codes.erase(it);
  if (e->info.CodeExpiresAt <= now) return std::nullopt;
  maps_->spent.emplace(key, Maps::Spent{e->info.Grant, e->info.CodeExpiresAt});
  return Maps::Expand(e->info);
}

std::optional<TokenInfo> TokenStore::GetByRefresh(std::string_view refresh) {
  const Key key = Digest(refresh);
  const auto now = Now();
  {
    std::shared_lock g(maps_->mu);
    auto it = maps_->refresh.find(key);
    if (it == maps_->refresh.end()) return std::nullopt;
    if (it->second->info.RefreshExpiresAt > now) return Maps::Expand(it->second->info);
  }
  // A shared lock cannot be upgraded, so it was released above and another thread may have removed
  // the record since; hence the second look-up and expiry test.
  std::unique_lock g(maps_->mu);
  auto it = maps_->refresh.find(key);
  if (it != maps_->refresh.end() && it->second->info.RefreshExpiresAt <= now) maps_->Erase(*it->second);
  return std::nullopt;
}

// Of two concurrent calls with the same token just one gets true, so the result tells the caller
// whether it was the one that removed the pair.
bool TokenStore::RemoveByRefresh(std::string_view refresh) {
  std::unique_lock g(maps_->mu);
  auto it = maps_->refresh.find(Digest(refresh));
  if (it == maps_->refresh.end()) return false;
  maps_->Erase(*it->second);
  return true;
}

// Unknown and expired tokens both give a successful result holding an empty optional, not an
// error.
util::Result<std::optional<session::OAuth2TokenInfo>> TokenStore::GetByAccess(std::string_view access) {
  const Key key = Digest(access);
  const auto now = Now();
  {
    std::shared_lock g(maps_->mu);
    auto it = maps_->access.find(key);
    if (it == maps_->access.end()) return std::optional<session::OAuth2TokenInfo>();
    const auto& i = it->second->info;
    if (i.AccessExpiresAt > now) {
      session::OAuth2TokenInfo out;
      out.ClientID = i.ClientID;
      if (i.Extension.set) {
        const GrantExtension& x = i.Extension;
        out.Extension = {{"username", {x.username}},
                         {"tenant_id", {x.tenant_id}},
                         {"available_tenants", {x.available_tenants}},
                         {"permission_actions", {x.permission_actions}},
                         {"global_permission_level", {x.global_permission_level}}};
      }
      return std::optional<session::OAuth2TokenInfo>(std::move(out));
    }
  }
  // Expired: the access key goes; the pair stays while its refresh token
  // lives.
  std::unique_lock g(maps_->mu);
  auto it = maps_->access.find(key);
  if (it != maps_->access.end() && it->second->info.AccessExpiresAt <= now) {
    // This copy keeps the entry alive after the map gives up its pointer, which may be the last
    // one when there is no refresh token.
    std::shared_ptr<Maps::Entry> e = it->second;
    maps_->access.erase(it);
    e->access_key = Key{};
    if (!Has(e->refresh_key) || e->info.RefreshExpiresAt <= now) maps_->Erase(*e);
  }
  return std::optional<session::OAuth2TokenInfo>();
}

// There is no index by client, so this scans the three maps under the exclusive lock.
size_t TokenStore::RemoveByClient(std::string_view client_id) {
  std::unique_lock g(maps_->mu);
  return maps_->EraseIf([&](const Maps::Record& i) { return i.ClientID == client_id; });
}

size_t TokenStore::RemoveByUsers(const std::set<std::string, std::less<>>& user_ids) {
  if (user_ids.empty()) return 0;
  std::unique_lock g(maps_->mu);
  return maps_->EraseIf([&](const Maps::Record& i) { return user_ids.contains(i.UserID); });
}

size_t TokenStore::Trim() {
  const auto now = Now();
  std::unique_lock g(maps_->mu);
  size_t n = 0;
  for (auto it = maps_->spent.begin(); it != maps_->spent.end();) {
    if (it->second.until <= now) {
      it = maps_->spent.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  for (auto it = maps_->codes.begin(); it != maps_->codes.end();) {
    if (it->second->info.CodeExpiresAt <= now) {
      it = maps_->codes.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  // A pair whose access token expired lives on for its refresh token.
  for (auto it = maps_->access.begin(); it != maps_->access.end();) {
    std::shared_ptr<Maps::Entry> e = it->second;
    if (e->info.AccessExpiresAt > now) {
      ++it;
      continue;
    }
    e->access_key = Key{};
    it = maps_->access.erase(it);
    // Pairs are counted by the refresh loop below, so here just a lone access token counts: a pair
    // with both parts expired adds 1 in total.
    if (!Has(e->refresh_key)) ++n;
  }
  for (auto it = maps_->refresh.begin(); it != maps_->refresh.end();) {
    std::shared_ptr<Maps::Entry> e = it->second;
    if (e->info.RefreshExpiresAt > now) {
      ++it;
      continue;
    }
    // The pair ends with its refresh token, so an access token still indexed goes with it.
    if (Has(e->access_key)) maps_->access.erase(e->access_key);
    it = maps_->refresh.erase(it);
    ++n;
  }
  return n;
}

size_t TokenStore::Size() const {
  std::shared_lock g(maps_->mu);
  // Two pairs and one lone access token make 2 entries in refresh and 3 in access; adding just the
  // lone one gives 3, not 5.
  size_t pairs = maps_->refresh.size();
  for (const auto& [_, e] : maps_->access)
    if (!Has(e->refresh_key)) ++pairs;
  return maps_->codes.size() + pairs + maps_->spent.size();
}

}  // namespace tavrin::security::datastore::oauth2
