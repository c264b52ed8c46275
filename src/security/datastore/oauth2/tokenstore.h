// The OAuth2 server's token store: authorisation codes, access tokens and
// refresh tokens of every grant, held in memory only (a restart ends every
// grant). One store is made at start-up and shared by the authorisation
// server, which writes it, and the session cache, which resolves bearer
// tokens through it (session::OAuth2TokenStore).
//
// Codes and tokens are kept under their SHA-256 digests, so a look-up
// compares digests rather than the presented text, and the store itself
// holds no usable token. One shared lock guards the three maps; expired
// entries are dropped when read and by Trim (every 60 s with the trim
// task).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lib/util/error.h"
#include "security/session/session.h"

namespace tavrin::vxsync {
class PeriodicTask;
}

namespace tavrin::security::datastore::oauth2 {

using Clock = std::chrono::steady_clock;

// The five values a grant records for the session its tokens open (the
// token extension): fixed fields, as every grant has the same five.
struct GrantExtension {
  bool set = false;  // recorded at authorisation
  std::string username;
  std::string tenant_id;
  std::string available_tenants;  // organisation ids joined by ","
  std::string permission_actions;  // comma-separated
  std::string global_permission_level;
};

// One grant step as the store keeps it: a code, or an access token with its
// refresh token. Everything issued from one code shares its Grant id.
struct TokenInfo {
  std::string ClientID;
  std::string UserID;
  std::string RedirectURI;
  bool RedirectURISent = false;  // the authorisation request named it itself
  std::string Scope;
  std::string Grant;

  std::string Code;
  Clock::time_point CodeExpiresAt{};
  std::string CodeChallenge;
  std::string CodeChallengeMethod;

  std::string Access;
  Clock::time_point AccessExpiresAt{};
  std::string Refresh;
  Clock::time_point RefreshExpiresAt{};

  GrantExtension Extension;
};

struct TokenStoreOptions {
  // The store's clock; the steady clock when empty.
  std::function<Clock::time_point()> now;
  // The 60-second trim task (tests that move a clock leave it off).
  bool trim_task = true;
};

class TokenStore final : public session::OAuth2TokenStore {
 public:
  explicit TokenStore(TokenStoreOptions opts = {});
  ~TokenStore() override;
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  // Stores a code (Code set) or a token pair (Access set, Refresh optional).
  // The texts are kept only as digests.
  util::Status Create(const TokenInfo& info);

  // The live code's record, removed: a code is used once. A code presented
  // again while it would still have lived also removes every token issued
  // from it (the code has leaked). Nothing for an unknown or expired code.
  std::optional<TokenInfo> TakeByCode(std::string_view code);

  // The live refresh token's record (its Access and Refresh texts empty).
  std::optional<TokenInfo> GetByRefresh(std::string_view refresh);
  // Removes the pair the refresh token belongs to; false when none.
  bool RemoveByRefresh(std::string_view refresh);

  // session::OAuth2TokenStore: the client and extension of a live access
  // token, for the session the cache builds from it.
  util::Result<std::optional<session::OAuth2TokenInfo>> GetByAccess(std::string_view access) override;

  // Revocation: every code and token of the client, or of the users. The
  // number of records removed.
  size_t RemoveByClient(std::string_view client_id);
  size_t RemoveByUsers(const std::set<std::string, std::less<>>& user_ids);

  // Drops what has expired; the number of records removed.
  size_t Trim();
  // Live records (codes, token pairs and spent codes).
  size_t Size() const;

  struct Maps;

 private:
  Clock::time_point Now() const;

  std::function<Clock::time_point()> now_;
  std::unique_ptr<Maps> maps_;
  std::unique_ptr<vxsync::PeriodicTask> trim_;
};

}  // namespace tavrin::security::datastore::oauth2
