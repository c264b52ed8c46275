#include "lib/vxjson/enforcement.h"

#include <cstdint>

namespace tavrin::vxjson {

namespace {
thread_local uint64_t skip_count = 0;
}

void SetSkipSchemaEnforcement() { ++skip_count; }

void ClearSkipSchemaEnforcement() {
  if (skip_count > 0) --skip_count;  // an unpaired Clear must not wrap round to "lenient"
}

bool ShouldSkipSchemaEnforcement() { return skip_count != 0; }

}  // namespace tavrin::vxjson
