// The health limits of sensor metrics with their built-in defaults and the
// check that completes a configured list at start; and the small readers of
// sensor replies: which options a sensor's error message rejects, and the
// escape pairs of a configured text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "domain/config.h"
#include "lib/util/error.h"

namespace tavrin::sensorapi::configuration {

using domain::MetricLimit;

// The fourteen built-in limits, in their table order.
const std::vector<MetricLimit>& defaultMetricLimits();

// What validate works on: the manager's configured limits and suppressed
// service alarms.
struct HealthSettings {
  std::vector<MetricLimit> metricLimits;
  std::vector<std::string> suppressedAlarms;
};

// Adds "connection-manager" to the suppressed alarms once. Without limits
// the defaults are used in their order; otherwise an id outside the
// defaults fails with "Unsupported metric: %s", a repeated one with
// "Duplicate sensors.metric-limits.id: %s", and the list is completed with
// the missing defaults and sorted by id.
util::Status validate(HealthSettings& s);

// One recognised shape of a sensor's error message.
struct ConfigErrorPattern {
  std::string_view prefix, suffix, separator;  // empty suffix: matches any end; empty separator: one name
};
const std::vector<ConfigErrorPattern>& ConfigErrorPatterns();
// The names of the first pattern whose prefix starts and suffix ends the
// text; nothing when none does. Empty pieces stay.
std::vector<std::string> parseConfigError(const std::vector<ConfigErrorPattern>& patterns, std::string_view text);
std::vector<std::string> parseConfigurationErrorFields(std::string_view text);

// Every backslash pair replaced: "\\\\" by one backslash, "\\n" a line
// feed, "\\r" a carriage return, "\\t" a tab; any other pair stays, and a
// backslash before a line feed is not a pair.
std::string jsonUnescape(std::string_view text);

}  // namespace tavrin::sensorapi::configuration
