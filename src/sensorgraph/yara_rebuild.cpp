/*
 * Collects a rule set's build jobs from the store, then either hands them to the build consumer as
 * one batch or, when there are none, publishes a policy update. The source variant looks up the
 * rule sets holding a source and runs the rule set variant for each in turn, so both share the
 * same failures and wait. Success means handed over or published; it does not mean that an archive
 * has been built.
 */
#include "sensorgraph/yara_rebuild.h"

#include "ctx/ctx.h"
#include "domain/batch.h"
#include "domain/repo.h"
#include "domain/services.h"
#include "domain/yara.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"

namespace tavrin::sensorgraph {

util::Status publishYaraRulesetMessage(const ctx::CustomContext& user, const YaraRebuild& to, int64_t ruleset_id) {
  auto jobs = to.db->BuildYaraRulesetProcessingJobs(user, ruleset_id);
  if (!jobs) return util::Fail(util::Errorf("unable to process yara ruleset %d: %w", ruleset_id, jobs.error()));

  if (!jobs->empty()) {
    std::shared_ptr<domain::Consumer> consumer = to.api ? to.api->GetYaraRulesetConsumer() : nullptr;
    if (!consumer) {
      logctl::Errorf("yara ruleset %d not handed over for its build: %s", ruleset_id, kYaraNoConsumer);
      return util::Fail(std::string(kYaraNoConsumer));
    }
    // Taken before the jobs are moved into the consumer: the warning on a full queue still needs
    // the number.
    const size_t count = jobs->size();
    if (!consumer->SendFor(std::move(*jobs), to.send_wait)) {
      logctl::Warnf("yara ruleset %d (%d jobs) not handed over within %v: the build queue stayed full", ruleset_id,
                    count, to.send_wait);
      return util::Fail(std::string(kYaraQueueFull));
    }
    return util::Ok();
  }

  // Nothing to build: the archive is already cleared, and the sensors must
  // stop enforcing it now, not at some later build.
  auto policies = to.db->GetSensorPolicyIDsFromYaraRuleset(ruleset_id);
  if (!policies)
    return util::Fail(
        util::Errorf("unable to process yara ruleset %d, fetching policy ids: %w", ruleset_id, policies.error()));
  if (auto err = PublishPolicyUpdate(*policies, user, to.updates)) return util::Fail(err->message);
  return util::Ok();
}

util::Status publishYaraSourceMessage(const ctx::CustomContext& user, const YaraRebuild& to, int64_t source_id) {
  auto rulesets = to.db->GetYaraSourceRulesets(source_id);
  if (!rulesets) return util::Fail(util::Errorf("unable to process yara source %d: %w", source_id, rulesets.error()));
  // The IDs are gathered before the loop because a failure message lists them all, including those
  // not yet tried.
  std::vector<int64_t> ids;
  ids.reserve(rulesets->size());
  for (const auto& r : *rulesets) ids.push_back(r.ID);
  for (int64_t id : ids) {
    if (auto st = publishYaraRulesetMessage(user, to, id); !st)
      return util::Fail(
          util::Errorf("yara source %d failed to process yara ruleset %d from associated yara rulesets %v: %w",
                       source_id, id, ids, st.error()));
  }
  return util::Ok();
}

}  // namespace tavrin::sensorgraph
