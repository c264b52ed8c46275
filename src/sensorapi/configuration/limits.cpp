/*
 * Completes and checks configured health limits against a built-in table, and takes apart the
 * texts that sensors send back. validate works in place: it adds the suppressed alarm, then either
 * copies the whole table or checks the configured ids and fills in the missing ones.
 * parseConfigurationErrorFields runs an error message through the fixed patterns, while
 * jsonUnescape turns escape pairs into characters. Both tables are function-local statics, built
 * on first use and handed out by reference.
 */
#include "sensorapi/configuration/limits.h"

#include <algorithm>
#include <set>

#include "lib/util/gofmt.h"

namespace tavrin::sensorapi::configuration {

const std::vector<MetricLimit>& defaultMetricLimits() {
  static const std::vector<MetricLimit> limits = {
      {"bro.cpu", true, -1, -1, 70, 999},
      {"bro.files.queued.s3", false, -1, -1, 10, 100},
      {"bro.files.queued.sftp", false, -1, -1, 10, 100},
      {"bro.logs.*_export.lag", false, -0.2, -0.2, 1000000, 10000000},
      {"disk.usage.data", false, -1, -1, 90, 95},
      {"disk.usage.os", true, -1, -1, 90, 95},
      {"iface.monitor.total.drops.kpps/iface.monitor.total.kpps", false, -0.2, -0.2, 0.01, 0.05},
      {"memory.usage", true, -1, 2, 65, 90},
      {"system.cpu.1.temperature", false, -1, 1, 85, 92},
      {"system.cpu.2.temperature", false, -1, 1, 85, 92},
      {"system.cpu.3.temperature", false, -1, 1, 85, 92},
      {"system.cpu.4.temperature", false, -1, 1, 85, 92},
      {"system.power_supply.1.status", false, -0.2, 0.8, 2, 2},
      {"system.power_supply.2.status", false, -0.2, 0.8, 2, 2},
  };
  return limits;
}

util::Status validate(HealthSettings& s) {
  if (std::find(s.suppressedAlarms.begin(), s.suppressedAlarms.end(), "connection-manager") ==
      s.suppressedAlarms.end())
    s.suppressedAlarms.emplace_back("connection-manager");
  const auto& defaults = defaultMetricLimits();
  if (s.metricLimits.empty()) {
    s.metricLimits = defaults;
    return util::Ok();
  }
  // A refusal leaves metricLimits as configured, because entries are added only after this loop;
  // the suppressed alarm has already been added by then.
  std::set<std::string, std::less<>> seen;
  for (const auto& l : s.metricLimits) {
    const bool known = std::any_of(defaults.begin(), defaults.end(), [&](const MetricLimit& d) { return d.ID == l.ID; });
    if (!known) return util::Fail(util::Sprintf("Unsupported metric: %s", l.ID));
    if (!seen.insert(l.ID).second) return util::Fail(util::Sprintf("Duplicate sensors.metric-limits.id: %s", l.ID));
  }
  for (const auto& d : defaults)
    if (!seen.contains(d.ID)) s.metricLimits.push_back(d);
  std::sort(s.metricLimits.begin(), s.metricLimits.end(),
            [](const MetricLimit& a, const MetricLimit& b) { return a.ID < b.ID; });
  return util::Ok();
}

const std::vector<ConfigErrorPattern>& ConfigErrorPatterns() {
  static const std::vector<ConfigErrorPattern> patterns = {
      {"The value given for option '", "' is invalid.", ""},
      {"The values given for '", "' are invalid.", ", "},
      {"The values for the following options are invalid: ", "", ", "},
      {"The following options are unknown: ", "", ", "},
      {"There is no option '", "'.", ""},
      {"Updating '", "' via the configuration api is prohibited by current security policy.", ", "},
  };
  return patterns;
}

std::vector<std::string> parseConfigError(const std::vector<ConfigErrorPattern>& patterns, std::string_view text) {
  for (const auto& p : patterns) {
    if (!text.starts_with(p.prefix) || !text.ends_with(p.suffix)) continue;
    std::string_view rest = text.substr(p.prefix.size());
    // Prefix and suffix may overlap in a short text, so the suffix is looked for again in what is
    // left. "There is no option '." passes both tests above, yet leaves only ".", which is kept as
    // the name.
    if (!p.suffix.empty() && rest.ends_with(p.suffix)) rest.remove_suffix(p.suffix.size());
    if (p.separator.empty()) return {std::string(rest)};
    std::vector<std::string> out;
    // With the separator ", " the rest "a, , b" gives "a", then "", then "b". On the last round
    // find returns npos, and substr(0, npos) takes all that remains.
    for (;;) {
      const size_t at = rest.find(p.separator);
      out.emplace_back(rest.substr(0, at));
      if (at == std::string_view::npos) return out;
      rest.remove_prefix(at + p.separator.size());
    }
  }
  return {};
}

std::vector<std::string> parseConfigurationErrorFields(std::string_view text) {
  return parseConfigError(ConfigErrorPatterns(), text);
}

std::string jsonUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A backslash at the very end has no partner and is copied as it is; this test also keeps the
    // read of text[i + 1] in range.
    if (c != '\\' || i + 1 >= text.size() || text[i + 1] == '\n') {
      out += c;
      continue;
    }
    switch (const char n = text[++i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default:
        out += '\\';
        out += n;
    }
  }
  return out;
}

}  // namespace tavrin::sensorapi::configuration
