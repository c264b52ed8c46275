/*
 * Supplies the non-template part of the map: printable eviction reasons and the errors for a
 * duration under the one-second minimum.
 */
#include "lib/vxsync/timedmap.h"

namespace tavrin::vxsync {

std::string String(EvictionReason r) {
  switch (r) {
    case EvictionReason::EvictionByTimeout: return "EvictionByTimeout";
    case EvictionReason::EvictionByDeletion: return "EvictionByDeletion";
  }
  return "Invalid";
}

const util::Error ErrInvalidExpiry = util::Error::Sentinel("Expiry time %v is less than minimum expiry 1s");

util::Error InvalidExpiry(std::chrono::nanoseconds d) {
  // Listing ErrInvalidExpiry as a cause lets callers match with Is() while the text carries the
  // actual durations.
  return util::Error::WithCauses(util::Sprintf("Expiry time %v is less than minimum expiry %v", d, kMinimumExpiry),
                                 {ErrInvalidExpiry});
}

util::Error ExpiryTooLow(std::chrono::nanoseconds d) {
  return util::Errorf("expiry can not be lower than %v. the provided value was: %v", kMinimumExpiry, d);
}

}  // namespace tavrin::vxsync
