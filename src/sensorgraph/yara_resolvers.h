// The YARA operations of the public schema that hand rule sets to the build
// pipeline or reach its sensors: associateYaraRulesetToSources,
// unassociateYaraRulesetFromSources, reprocessYaraRuleset, updateYaraRuleset
// (its stored fields only), the build status (yaraRulesetStatusHistory), and
// of the sources deleteYaraSources and reprocessYaraSource, which rebuild the
// rule sets that held them.
#pragma once

#include "sensorgraph/schema.h"
#include "sensorgraph/yara_rebuild.h"

namespace tavrin::sensorgraph {

// What the YARA resolvers reach: the rebuild's store, sensor API and
// policy-update route, and the tenancy rows the guards read.
struct YaraRoot {
  YaraRebuild rebuild;
  domain::ResourceTenantRepo* tenancy = nullptr;
};

// BindYara (schema.h) binds the operations above, and those of sources
// (yara_sources.cpp) and rule sets (yara_rulesets.cpp), when
// PublicRoot::Yara is set.

}  // namespace tavrin::sensorgraph
