#include "security/datastore/oauth2/tokenstore.h"

#include <openssl/sha.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "lib/vxsync/periodic.h"

namespace tavrin::security::datastore::oauth2 {

namespace {

std::string Digest(std::string_view text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

}  // namespace

struct TokenStore::Maps {
  // A record without its texts; the digests are its keys.
  struct Entry {
    TokenInfo info;
    std::string code_key, access_key, refresh_key;
  };

  // A code already exchanged, kept until it would have expired so that a
  // second exchange can be told from an unknown code.
  struct Spent {
    std::string grant;
    Clock::time_point until;
  };

  mutable std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Entry>> codes, access, refresh;
  std::unordered_map<std::string, Spent> spent;

  void Erase(const Entry& e) {
    if (!e.code_key.empty()) codes.erase(e.code_key);
    if (!e.access_key.empty()) access.erase(e.access_key);
    if (!e.refresh_key.empty()) refresh.erase(e.refresh_key);
  }

  // Removes every record the predicate picks (spent codes stay: they hold
  // no grant of their own).
  template <class Pred>
  size_t EraseIf(Pred pick) {
    std::vector<std::shared_ptr<Entry>> gone;
    for (auto* m : {&codes, &access, &refresh})
      for (const auto& [_, e] : *m)
        if (pick(e->info)) gone.push_back(e);
    size_t n = 0;
    for (const auto& e : gone) {
      const bool present = (!e->code_key.empty() && codes.contains(e->code_key)) ||
                           (!e->access_key.empty() && access.contains(e->access_key)) ||
                           (!e->refresh_key.empty() && refresh.contains(e->refresh_key));
      if (!present) continue;  // picked through both of its keys
      Erase(*e);
      ++n;
    }
    return n;
  }
};

TokenStore::TokenStore(TokenStoreOptions opts) : now_(std::move(opts.now)), maps_(std::make_unique<Maps>()) {
  if (opts.trim_task) trim_ = vxsync::StartPeriodicTask(std::chrono::seconds(60), [this] { Trim(); });
}

TokenStore::~TokenStore() {
  if (trim_) trim_->Stop();
}

Clock::time_point TokenStore::Now() const { return now_ ? now_() : Clock::now(); }

util::Status TokenStore::Create(const TokenInfo& info) {
  if (info.Code.empty() && info.Access.empty()) return util::Fail("oauth2 token store: neither a code nor a token");
  auto e = std::make_shared<Maps::Entry>();
  e->info = info;
  e->info.Code.clear();
  e->info.Access.clear();
  e->info.Refresh.clear();
  if (!info.Code.empty()) e->code_key = Digest(info.Code);
  if (!info.Access.empty()) e->access_key = Digest(info.Access);
  if (!info.Refresh.empty()) e->refresh_key = Digest(info.Refresh);
  std::unique_lock g(maps_->mu);
  // Codes and tokens are 256 random bits or carry a random id: a clash
  // means the generator is broken, and must not hand one grant to another.
  if ((!e->code_key.empty() && (maps_->codes.contains(e->code_key) || maps_->spent.contains(e->code_key))) ||
      (!e->access_key.empty() && maps_->access.contains(e->access_key)) ||
      (!e->refresh_key.empty() && maps_->refresh.contains(e->refresh_key)))
    return util::Fail("oauth2 token store: a code or token is already stored");
  if (!e->code_key.empty()) maps_->codes.emplace(e->code_key, e);
  if (!e->access_key.empty()) maps_->access.emplace(e->access_key, e);
  if (!e->refresh_key.empty()) maps_->refresh.emplace(e->refresh_key, e);
  return util::Ok();
}

std::optional<TokenInfo> TokenStore::TakeByCode(std::string_view code) {
  const std::string key = Digest(code);
  const auto now = Now();
  std::unique_lock g(maps_->mu);
  if (auto s = maps_->spent.find(key); s != maps_->spent.end()) {
    if (s->second.until > now) {
      const std::string grant = s->second.grant;
      maps_->EraseIf([&](const TokenInfo& i) { return i.Grant == grant; });
    }
    return std::nullopt;
  }
  auto it = maps_->codes.find(key);
  if (it == maps_->codes.end()) return std::nullopt;
  std::shared_ptr<Maps::Entry> e = it->second;
  maps_->codes.erase(it);
  if (e->info.CodeExpiresAt <= now) return std::nullopt;
  maps_->spent.emplace(key, Maps::Spent{e->info.Grant, e->info.CodeExpiresAt});
  return e->info;
}

std::optional<TokenInfo> TokenStore::GetByRefresh(std::string_view refresh) {
  const std::string key = Digest(refresh);
  const auto now = Now();
  {
    std::shared_lock g(maps_->mu);
    auto it = maps_->refresh.find(key);
    if (it == maps_->refresh.end()) return std::nullopt;
    if (it->second->info.RefreshExpiresAt > now) return it->second->info;
  }
  std::unique_lock g(maps_->mu);
  auto it = maps_->refresh.find(key);
  if (it != maps_->refresh.end() && it->second->info.RefreshExpiresAt <= now) maps_->Erase(*it->second);
  return std::nullopt;
}

bool TokenStore::RemoveByRefresh(std::string_view refresh) {
  std::unique_lock g(maps_->mu);
  auto it = maps_->refresh.find(Digest(refresh));
  if (it == maps_->refresh.end()) return false;
  maps_->Erase(*it->second);
  return true;
}

util::Result<std::optional<session::OAuth2TokenInfo>> TokenStore::GetByAccess(std::string_view access) {
  const std::string key = Digest(access);
  const auto now = Now();
  {
    std::shared_lock g(maps_->mu);
    auto it = maps_->access.find(key);
    if (it == maps_->access.end()) return std::optional<session::OAuth2TokenInfo>();
    const TokenInfo& i = it->second->info;
    if (i.AccessExpiresAt > now) {
      session::OAuth2TokenInfo out;
      out.ClientID = i.ClientID;
      for (const auto& [k, v] : i.Extension) out.Extension[k] = {v};
      return std::optional<session::OAuth2TokenInfo>(std::move(out));
    }
  }
  // Expired: the access key goes; the pair stays while its refresh token
  // lives.
  std::unique_lock g(maps_->mu);
  auto it = maps_->access.find(key);
  if (it != maps_->access.end() && it->second->info.AccessExpiresAt <= now) {
    std::shared_ptr<Maps::Entry> e = it->second;
    maps_->access.erase(it);
    e->access_key.clear();
    if (e->refresh_key.empty() || e->info.RefreshExpiresAt <= now) maps_->Erase(*e);
  }
  return std::optional<session::OAuth2TokenInfo>();
}

size_t TokenStore::RemoveByClient(std::string_view client_id) {
  std::unique_lock g(maps_->mu);
  return maps_->EraseIf([&](const TokenInfo& i) { return i.ClientID == client_id; });
}

size_t TokenStore::RemoveByUsers(const std::set<std::string, std::less<>>& user_ids) {
  if (user_ids.empty()) return 0;
  std::unique_lock g(maps_->mu);
  return maps_->EraseIf([&](const TokenInfo& i) { return user_ids.contains(i.UserID); });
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
    e->access_key.clear();
    it = maps_->access.erase(it);
    if (e->refresh_key.empty()) ++n;
  }
  for (auto it = maps_->refresh.begin(); it != maps_->refresh.end();) {
    std::shared_ptr<Maps::Entry> e = it->second;
    if (e->info.RefreshExpiresAt > now) {
      ++it;
      continue;
    }
    if (!e->access_key.empty()) maps_->access.erase(e->access_key);
    it = maps_->refresh.erase(it);
    ++n;
  }
  return n;
}

size_t TokenStore::Size() const {
  std::shared_lock g(maps_->mu);
  size_t pairs = maps_->refresh.size();
  for (const auto& [_, e] : maps_->access)
    if (e->refresh_key.empty()) ++pairs;
  return maps_->codes.size() + pairs + maps_->spent.size();
}

}  // namespace tavrin::security::datastore::oauth2
