/*
 * Brings up the server that sensors connect to, then ends the start-up window.
 * buildSensorLinkListener prepares the listener and any TLS settings and leaves them in Parts;
 * startSensorLinkServer dereferences that listener, so it must run second. It registers the
 * routes, builds the server and adds a serving task to p.tasks. releaseStartupLock comes last,
 * giving up the lock taken by takeStartupLock.
 */
#include "cmd/vantrel-tavrind/start_link.h"

#include "cmd/vantrel-tavrind/listeners.h"
#include "cmd/vantrel-tavrind/parts.h"
#include "cmd/vantrel-tavrind/startup.h"
#include "lib/messaging/imp/messenger.h"
#include "lib/messaging/wshttp/wshttp.h"
#include "monitoring/monitor.h"
#include "offlineupdates/endpoint.h"
#include "sensorapi/configuration/sensordriver/softsensor/messenger.h"
#include "sensordb/sensordb.h"

namespace tavrin::cmd::vantrel_tavrind {

void subscribeStopSignals(Parts& p) { p.stop = vxsync::SubscribeStopSignals(); }

void buildSensorLinkListener(Parts& p) {
  TraceStep(38, "sensor-link listener");
  const auto& h = p.link_cfg.HTTPOptions;
  auto l = messaging::wshttp::BuildServerNetListener(h);
  InjectFault(38, l);
  if (!l) {
    logctl::Errorf("Failed to start socket server. Verify the certificate pems are set up properly: %v", l.error());
    Raise(l.error().Message());
  }
  if (l->tls) {
    auto o = messaging::wshttp::ServerTLSOptions(h);
    // The options are read again just for this log line. If that fails, TLS 1.2 is printed as a
    // fallback; the listener already built is not changed by it.
    logctl::Infof("Minimum TLS version for sensor messages: %s",
                  TLSVersionName(o ? o->min_version : web::TLSVersion::TLS12));
    // Done while the TLS configuration is still at hand and before startSensorLink passes it to
    // ListenTCP, so the port opens with the server name already settled.
    if (auto st = configureServerSSLName(l->tls, h.CertificatePath, h.TLSServerName); !st) {
      logctl::Errorf("Failed to configure the socket server name: %v", st.error());
      Raise(st.error().Message());
    }
    p.monitor->SetWSCertPaths(h.CertificatePath, h.KeyPath);
  } else {
    logctl::Infof("web socket config is nil, not building a <ws> net listener ");
  }
  // Moved into Parts because startSensorLinkServer uses it in a later step, after this function's
  // local result is gone.
  p.link_listener = std::make_unique<messaging::wshttp::ServerListener>(std::move(*l));
}

namespace {

// The sensor-link server task's start: its listener opened, its end
// reported.
void startSensorLink(web::Server& server, const messaging::Config& link_cfg, messaging::wshttp::ServerListener& l,
                     ServingTasks& tasks) {
  const auto& h = link_cfg.HTTPOptions;
  logctl::Infof("Starting socket server at %v", h.BindAddress);
  util::Result<web::Listener> listening;
  // TLS is tested first and means TCP, even if a Unix listener is present. Without TLS, a Unix
  // listener is served when there is one, otherwise plain TCP on BindAddress.
  if (l.tls) {
    logctl::Infof("Socket server TLS enabled (cert: %q; key: %q)", h.CertificatePath, h.KeyPath);
    listening = server.ListenTCP(h.BindAddress, l.tls);
  } else {
    logctl::Infof("Socket server TLS disabled");
    listening = l.unix_listener ? ServeUnixPeers(server, *l.unix_listener) : server.ListenTCP(h.BindAddress);
  }
  if (!listening) {
    logctl::Infof("Shutting down the socket server: %v", listening.error());
    Fatalf("Failed to start the socket server: %v", listening.error());
  }
  // The task is given the server by reference and does not own it, so p.link_server must stay in
  // place while the task is in p.tasks. The callback gets the error the serving ended with and
  // only logs it.
  tasks.push_back(std::make_unique<ServingTask>(server, [](const util::Error& e) {
    logctl::Infof("Shutting down the socket server: %v", e);
    logctl::Infof("Socket server is exiting");
  }));
}

}  // namespace

void startSensorLinkServer(Parts& p) {
  TraceStep(39, "sensor-link server");
  auto& link = *p.link;
  p.link_app = std::make_unique<web::App>();
  auto& link_app = *p.link_app;
  link.appliances->ConfigureServerHandler(link_app);
  if (link.soft_sensors) link.soft_sensors->ConfigureServerHandler(&link_app);
  offlineupdates::RegisterQvsEndpoints(link_app, *p.db, p.single);
  // One check covers all the registrations above, so a new route belongs before this line; a
  // refused one then stops the start before the port opens.
  if (auto err = link_app.RegistrationError()) Raise(err->Message());
  auto options = LinkServerOptions(&link.handlers);
  // The handshake bound has to be set here, because the options are moved into the server on the
  // next line.
  BoundTLSHandshakes(options, p.cfg.TLSHandshakes, p.link_tls_io.get());
  p.link_server = std::make_unique<web::Server>(link.io, link_app.AsHandler(), std::move(options));
  startSensorLink(*p.link_server, p.link_cfg, *p.link_listener, p.tasks);
}

void releaseStartupLock(Parts& p) {
  TraceStep(40, "start-up lock release");
  // This is the lock object that takeStartupLock also put on the release stack. The sensor link is
  // already serving by now, so a failed unlock stops a start that sensors may have reached.
  auto st = p.startup_lock->Unlock();
  InjectFault(40, st);
  if (!st) Raise(util::Sprintf("Failed to release lock %s: %v", p.startup_lock->path(), st.error().Message()));
}

}  // namespace tavrin::cmd::vantrel_tavrind
