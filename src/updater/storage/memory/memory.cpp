/*
 * Serves policy records from a map ordered by id; readers share the lock, changes hold it alone,
 * and the context is checked once, before the lock is taken.
 */
#include "updater/storage/memory/memory.h"

#include <mutex>

#include "lib/util/gofmt.h"

namespace tavrin::updater::storage::memory {

util::Result<storage::PolicyPtr> PolicyStorage::Get(const context::Context& ctx, int64_t id) {
  if (auto e = ctx.Err()) return util::Fail(*e);
  std::shared_lock l(mu_);
  auto it = policies_.find(id);
  if (it == policies_.end()) return util::Fail(util::Sprintf("policy ID %d not found", id));
  return it->second;
}

util::Result<std::vector<storage::PolicyPtr>> PolicyStorage::GetAll(const context::Context& ctx) {
  if (auto e = ctx.Err()) return util::Fail(*e);
  std::vector<storage::PolicyPtr> out;
  std::shared_lock l(mu_);
  out.reserve(policies_.size());
  // Only the pointers are copied, in ascending id order, so the result stays usable after later
  // removals.
  for (const auto& [id, p] : policies_) out.push_back(p);
  return out;
}

util::Status PolicyStorage::Remove(const context::Context& ctx, int64_t id) {
  if (auto e = ctx.Err()) return util::Fail(*e);
  std::unique_lock l(mu_);
  policies_.erase(id);
  return util::Ok();
}

util::Status PolicyStorage::Set(const context::Context& ctx, storage::PolicyPtr policy) {
  if (auto e = ctx.Err()) return util::Fail(*e);
  if (!policy) return util::Fail("nil policy");
  std::unique_lock l(mu_);
  // std::move is only a cast here, so policy->ID is read before the assignment empties policy.
  policies_[policy->ID] = std::move(policy);
  return util::Ok();
}

}  // namespace tavrin::updater::storage::memory
