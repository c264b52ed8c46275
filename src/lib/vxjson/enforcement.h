// Leniency for values the permission readers do not know, asked for by the
// reading of configuration files. It belongs to the reading that asked for
// it: the switch is per thread, so only decoding done by that reading (which
// runs start to end on one thread, without suspending) is lenient, while
// requests decoded on other threads at the same time stay strict.
#pragma once

namespace tavrin::vxjson {

// Adds / removes one hold on this thread; every Set is paired with a Clear
// on the same thread.
void SetSkipSchemaEnforcement();
void ClearSkipSchemaEnforcement();

// Whether this thread holds any.
bool ShouldSkipSchemaEnforcement();

// A hold for the life of the scope, released on every way out.
class SkipSchemaEnforcementScope {
 public:
  SkipSchemaEnforcementScope() { SetSkipSchemaEnforcement(); }
  ~SkipSchemaEnforcementScope() { ClearSkipSchemaEnforcement(); }
  SkipSchemaEnforcementScope(const SkipSchemaEnforcementScope&) = delete;
  SkipSchemaEnforcementScope& operator=(const SkipSchemaEnforcementScope&) = delete;
};

}  // namespace tavrin::vxjson
