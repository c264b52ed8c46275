// Start-up, steps 1 to 5: the build record, the configuration and the
// server lock, the audit logger, the start-up lock.
#pragma once

#include <string>

namespace tavrin::cmd::vantrel_tavrind {

struct Parts;
class ReleaseStack;

// 1. Logs the build record's version and revisions.
void logBuildRecord(Parts& p);
// 2. The configuration from `config_path`; its failure is raised.
void loadConfiguration(Parts& p, const std::string& config_path);
// A warning for each variable of the data path's environment file (what
// set-env writes) that the process was not started with.
void warnEnvironmentNotApplied(const std::string& data_path);
// One server per data directory, for its whole life, decided before any
// store or the audit file is touched: the private data directory and its
// server lock, or the process ends.
void takeServerLock(Parts& p, ReleaseStack& releases);
// 3. The single-sensor decision, also the audit logger's.
void decideAuditMode(Parts& p);
// 4. The process-wide audit logger, started (with its start record outside
// single-sensor mode).
void startAuditLogger(Parts& p, ReleaseStack& releases);
// 5. Waits for the start-up lock that shell commands take too.
void takeStartupLock(Parts& p, ReleaseStack& releases);

}  // namespace tavrin::cmd::vantrel_tavrind
