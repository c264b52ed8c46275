// The in-memory policy store: references to the policy records by id, behind
// a reader/writer lock. Nothing is persisted.
#pragma once

#include <map>
#include <shared_mutex>

#include "updater/storage/policy.h"

namespace tavrin::updater::storage::memory {

class PolicyStorage final : public storage::PolicyStorer {
 public:
  util::Result<storage::PolicyPtr> Get(const context::Context& ctx, int64_t id) override;
  util::Result<std::vector<storage::PolicyPtr>> GetAll(const context::Context& ctx) override;
  util::Status Remove(const context::Context& ctx, int64_t id) override;
  util::Status Set(const context::Context& ctx, storage::PolicyPtr policy) override;

 private:
  std::shared_mutex mu_;
  std::map<int64_t, storage::PolicyPtr> policies_;
};

}  // namespace tavrin::updater::storage::memory
