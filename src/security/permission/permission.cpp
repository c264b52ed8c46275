/*
 * Builds the two middlewares that stand in front of API handlers, and the exception types they
 * raise. The group guard answers a refused request itself, with a status or a redirect. The route
 * guard refuses by raising, so a recovering handler has to sit outside it to turn the exception
 * into a response. It gets its session through requirePreRequisites, which builds on
 * requireSession, and leaves the matched action in the request context for the handler.
 */
#include "security/permission/permission.h"

#include "ctx/ctx.h"
#include "lib/globals/devmode.h"
#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/util/text.h"
#include "security/authz/permissionaction/permissionaction.h"
#include "security/session/session.h"

namespace tavrin::security::permission {

// Each inherits its parent's status and description and is not sealed.
#define TAVRIN_GUARD_TYPE(Name, Parent)                                                 \
  const vxexception::ExceptionType& Name() {                                            \
    static const vxexception::ExceptionType t = (Parent).Extend(vxexception::Traits{}); \
    return t;                                                                           \
  }
TAVRIN_GUARD_TYPE(ErrNoSession, vxexception::Unauthorized)
TAVRIN_GUARD_TYPE(ErrGlobalAdminRequired, vxexception::Unauthorized)
TAVRIN_GUARD_TYPE(ErrPrerequisitesFailed, vxexception::Unauthorized)
TAVRIN_GUARD_TYPE(ErrPermissionActionRequired, vxexception::MissingPermission)
TAVRIN_GUARD_TYPE(ErrDataInternal, vxexception::Data)
TAVRIN_GUARD_TYPE(ErrNoIDParam, vxexception::BadRequest)
#undef TAVRIN_GUARD_TYPE

std::shared_ptr<session::Session> requireSession(webctx::Context& c) {
  auto s = session::Get(c);
  if (s) {
    logctl::Authorization.Debugf("Ensuring that %v has a session for request to '%v' pass:%v", c.RemoteAddr(),
                                 c.RequestURI(), true);
    return s;
  }
  logctl::Authorization.Warnf("Ensuring that %v has a session for request to '%v' pass:%v", c.RemoteAddr(),
                              c.RequestURI(), false);
  // The raise ends the function, which has no return after it. Callers therefore use the returned
  // pointer without a null check.
  ErrNoSession().RaiseNew(std::nullopt, "You must be logged in to perform this action");
}

std::shared_ptr<session::Session> requirePreRequisites(webctx::Context& c) {
  auto s = requireSession(c);
  auto st = s->ValidatePrerequisites(c);
  if (!st) {
    logctl::Authorization.Warnf("Ensuring that %v (%v) has passed pre-requisites for '%v' pass:%v err:%v",
                                c.RemoteAddr(), s->ID, c.RequestURI(), false, st.error());
    ErrPrerequisitesFailed().RaiseNew(st.error(), "You must complete authentication before performing this action");
  }
  logctl::Authorization.Debugf("Ensuring that %v (%v) has passed pre-requisites for '%v' pass:%v err:%v",
                               c.RemoteAddr(), s->ID, c.RequestURI(), true, "<nil>");
  return s;
}

webctx::Middleware RequireAndValidateRequest() {
  return [](webctx::Handler next) -> webctx::Handler {
    return [next = std::move(next)](webctx::Context& c) -> util::Status {
      // Browsers send CORS preflights without credentials. In development mode they go on before
      // the session lookup, which would otherwise end them in the 401 below.
      if (globals::DevMode() && c.Method() == "OPTIONS") return next(c);
      if (auto s = session::Get(c)) {
        logctl::Authorization.Debugf("Call to %v has a user session", c.RequestURI());
        // The response is written here and the error is returned as well, so outer layers see a
        // failed status for a request already answered.
        if (auto st = s->ValidatePrerequisites(c); !st) {
          httputil::HTTPErrorHandler(st.error(), c);
          return st;
        }
        return next(c);
      }
      // Path is compared because this route arrives with a query. Escaping the whole URI keeps its
      // own "?" and "&" inside nextPage: "...authorize?a=b" ends as "...authorize%3Fa%3Db".
      if (c.Path() == "/tavrin/v1/oauth2/authorize") {
        c.ResponseHeaders().Set("Location", "/login?nextPage=" + util::QueryEscape(c.RequestURI()));
        return c.NoContent(302);
      }
      // The full URI is compared here, query included, so "/tavrin/v1/logout?x=1" does not match
      // and gets the 401.
      if (c.RequestURI() == "/tavrin/v1/logout" || c.RequestURI() == "/tavrin/v1/auth/expire") return next(c);
      logctl::Authorization.Warnf("Call to %v is unauthorized because there is no session", c.RequestURI());
      return c.NoContent(401);
    };
  };
}

webctx::Middleware RequirePermissionAction(std::vector<std::string> actions) {
  return [actions = std::move(actions)](webctx::Handler next) -> webctx::Handler {
    return [actions, next = std::move(next)](webctx::Context& c) -> util::Status {
      auto s = requirePreRequisites(c);
      // The views borrow from the captured strings, which outlive the call.
      std::vector<std::string_view> route(actions.begin(), actions.end());
      std::string match = authz::permissionaction::HasPermissionAction(s->PermissionActions, route);
      if (match.empty()) {
        // Routes that end with "get_user_myself" are open to every session
        // that passed its gates; the handler limits what it may reach.
        if (!actions.empty() && actions.back() == "get_user_myself") {
          match = "get_user_myself";
        } else {
          ErrPermissionActionRequired().RaiseNew(std::nullopt, "Required access missed to perform this action");
        }
      }
      // Stored before the handler runs, so it can tell "edit_sensors_shared" from "edit_sensors"
      // and act on the difference.
      c.Set(std::string(ctx::kHighestPermActionKey), match);
      return next(c);
    };
  };
}

}  // namespace tavrin::security::permission
