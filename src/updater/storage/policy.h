// A rule-set policy of the builder: which rule sources and modifier files make
// up one policy's rule file, how often it is rebuilt and how the build treats
// flowbits and disabled rules; and the interface of a policy store.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/util/error.h"
#include "updater/context/context.h"
#include "updater/suricata/rule.h"

namespace tavrin::updater::storage {

inline const util::Error ErrMinUpdateInterval = util::Error::Sentinel("update interval less than the minimum");
inline constexpr std::chrono::nanoseconds MinUpdateInterval = std::chrono::minutes(1);

struct Policy {
  int64_t ID = 0;
  std::vector<suricata::Resource> Modifiers;
  std::vector<suricata::Resource> Sources;
  std::chrono::nanoseconds StartupJitter{0};   // column "startup_jitter"
  std::chrono::nanoseconds UpdateInterval{0};  // column "update_interval"
  bool EnsureFlowbits = false;                 // JSON "ensureFlowbits"
  bool DeleteDisabled = false;                 // JSON "deleteDisabled"

  // The first failure of: every modifier has the modifier type, every source
  // the source type, the interval is at least one minute.
  util::Status Validate() const;
};

// Policies are shared, not copied: the record given to a store is the one it
// hands out. A stored record must not change afterwards.
using PolicyPtr = std::shared_ptr<const Policy>;

// Every operation does nothing and returns the context's error when the
// context has already ended.
class PolicyStorer {
 public:
  virtual ~PolicyStorer() = default;
  // "policy ID %d not found" for an id that is not stored.
  virtual util::Result<PolicyPtr> Get(const context::Context& ctx, int64_t id) = 0;
  virtual util::Result<std::vector<PolicyPtr>> GetAll(const context::Context& ctx) = 0;
  // Removing an id that is not stored is no failure.
  virtual util::Status Remove(const context::Context& ctx, int64_t id) = 0;
  // Stores under the policy's ID, replacing; "nil policy" for none.
  virtual util::Status Set(const context::Context& ctx, PolicyPtr policy) = 0;
};

}  // namespace tavrin::updater::storage
