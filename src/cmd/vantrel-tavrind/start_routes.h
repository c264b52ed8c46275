// Start-up, steps 41 to 47: the middleware and routes added once the
// sensor link serves, the route groups with the GraphQL endpoint, and the
// server-setting defaults.
#pragma once

namespace tavrin::cmd::vantrel_tavrind {

struct Parts;

// 41. The request context, then the body-size limit (uploads exempt) and
// the 507 answer of a request during which the storage ran full.
void addRequestContextAndBodyLimit(Parts& p);
// 42. Container mode: the session broker hands sessions over.
void registerSessionHandOver(Parts& p);
// 43. The public login routes, both groups with their session chain and
// every authenticated route; the GraphQL endpoint on "/graph" and the
// private schema beside it.
void registerRouteGroups(Parts& p);
// 44. The audit middleware, last.
void addAuditMiddleware(Parts& p);
// 45. The defaults of single-sensor mode, "tavrin.enable", the version
// and, outside single-sensor mode, the server URL.
void seedServerSettingDefaults(Parts& p);
// 46. The EchoServerAndPorts debug bit logs every request.
void setWebShellDebugMode(Parts& p);
// 47. Development mode answers OPTIONS anywhere.
void registerDevelopmentOptions(Parts& p);
// A route the table refused stops the start.
void checkRouteTable(Parts& p);

}  // namespace tavrin::cmd::vantrel_tavrind
