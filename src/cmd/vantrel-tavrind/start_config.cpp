/*
 * Carries a start from the build record to the start-up lock, leaving its results in the shared
 * Parts. Loading must come first, since the later steps read p.cfg; decideAuditMode must then run
 * before startAuditLogger, which builds the logger from the flag set there. What has to be undone
 * at the stop goes onto the ReleaseStack as a closure, and a failure ends the start through Raise
 * or Fatalf.
 */
#include "cmd/vantrel-tavrind/start_config.h"

#include "cmd/vantrel-tavrind/parts.h"
#include "cmd/vantrel-tavrind/server.h"
#include "cmd/vantrel-tavrind/startup.h"
#include "cmdline/cmdline.h"
#include "config/config.h"
#include "lib/logctl/logger.h"
#include "lib/hostinfo/hostinfo.h"
#include "security/audit/logger.h"

namespace tavrin::cmd::vantrel_tavrind {

void logBuildRecord(Parts& p) {
  TraceStep(1, "build record");
  auto build = hostinfo::BuildInfo();
  logctl::Infof("Tavrin Manager version %s hash %v UI hash %v Updater rev %v", build.AsString("Build"),
                build.AsString("Revision"), build.AsString("UI Revision"), build.AsString("Updater Revision"));
  // Kept for seedServerSettingDefaults, which makes it the default of the TavrinVersion setting.
  p.build_version = build.AsString("Build");
}

void loadConfiguration(Parts& p, const std::string& config_path) {
  TraceStep(2, "configuration");
  auto st = p.cfg.Initialize(config_path);
  InjectFault(2, st);
  if (!st) Raise(st.error().Message());
  warnEnvironmentNotApplied(p.cfg.DataPath);
}

void warnEnvironmentNotApplied(const std::string& data_path) {
  // The server reads the file only through its service manager, which
  // cannot know the data path: a unit that names another file (or none,
  // or a server run by hand) silently drops what set-env wrote.
  const std::string path = cmdline::EnvFilePath(data_path);
  auto names = cmdline::EnvNotApplied(path, [](const std::string& n) { return config::ProcessEnv(n); });
  // An unreadable file costs one warning and the start goes on: this check only reports and
  // changes no setting.
  if (!names) {
    logctl::Warnf("cannot read the environment file %v: %v", path, names.error());
    return;
  }
  for (const auto& n : *names)
    logctl::Warnf(
        "%v sets %v, which this server was not given: the service manager reads another file (EnvironmentFile= "
        "of the unit), none, or the file changed after the start",
        path, n);
}

void takeServerLock(Parts& p, ReleaseStack& releases) {
  if (auto st = config::PrivateDirectory(p.cfg.DataPath); !st) Fatalf("data path: %v", st.error());
  auto server_lock = config::TakeServerLock(p.cfg.DataPath);
  if (!server_lock) Fatalf("%v", server_lock.error());
  // The closure is the lock's only owner, as Parts keeps no copy, so the lock is held for as long
  // as the release stays on the stack.
  releases.Push("server lock",
                [lock = std::make_shared<config::FileLock>(std::move(*server_lock))] { (void)lock->Unlock(); });
}

void decideAuditMode(Parts& p) {
  TraceStep(3, "audit mode");
  p.single = p.cfg.SingleSensorMode();
  p.cfg.Audit.SingleSensorEnabled = p.single;
}

void startAuditLogger(Parts& p, ReleaseStack& releases) {
  TraceStep(4, "audit logger");
  auto logger = security::audit::Logger::NewLogger(p.cfg.Audit);
  if (!logger) Raise(logger.error().Message());
  security::audit::SetSharedAuditLogger(*logger);
  // Copied so that the stop passes the same flag as the start without reaching into Parts: with
  // p.single true, both Start and Stop get false.
  const bool single = p.single;
  security::audit::Start(!single);
  releases.Push("audit logger", [single] { security::audit::Stop(!single); });
}

void takeStartupLock(Parts& p, ReleaseStack& releases) {
  TraceStep(5, "start-up lock");
  auto lock = std::make_shared<config::FileLock>(config::GetLock(p.cfg));
  // Two owners share one lock object: releaseStartupLock unlocks it through Parts when the start
  // succeeds, and the release covers a start that ends sooner. After a full start the release
  // calls Unlock a second time.
  p.startup_lock = lock;
  releases.Push("start-up lock", [lock] { (void)lock->Unlock(); });
  if (auto f = InjectedFault(5)) Raise(f->Message());
}

}  // namespace tavrin::cmd::vantrel_tavrind
