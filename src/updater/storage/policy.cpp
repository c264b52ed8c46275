/*
 * Validates a policy record by scanning its two resource lists and then its interval; empty lists
 * pass, and a type error gives the numeric type and the zero-based index.
 */
#include "updater/storage/policy.h"

#include "lib/util/gofmt.h"

namespace tavrin::updater::storage {

util::Status Policy::Validate() const {
  for (size_t i = 0; i < Modifiers.size(); ++i)
    if (Modifiers[i].Type != suricata::ResourceType::Modifier)
      return util::Fail(util::Sprintf("invalid input type %d at index %d", static_cast<int>(Modifiers[i].Type), i));
  for (size_t i = 0; i < Sources.size(); ++i)
    if (Sources[i].Type != suricata::ResourceType::Source)
      return util::Fail(util::Sprintf("invalid source type %d at index %d", static_cast<int>(Sources[i].Type), i));
  // Exactly one minute passes; 59 seconds fails.
  if (UpdateInterval < MinUpdateInterval) return util::Fail(ErrMinUpdateInterval);
  return util::Ok();
}

}  // namespace tavrin::updater::storage
