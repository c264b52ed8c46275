// The guards between a request and an API handler: the group guard of the
// API groups (a live session whose gates are open, or one of the few routes
// a gated session may reach) and the route guard that demands one of a
// route's permission actions and records which one admitted the request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/vxexception/vxexception.h"
#include "lib/webctx/webctx.h"

namespace tavrin::security::session {
struct Session;
}

namespace tavrin::security::permission {

// Exception types raised by the guards and offered to handlers.
const vxexception::ExceptionType& ErrNoSession();                 // 401
const vxexception::ExceptionType& ErrGlobalAdminRequired();       // 401
const vxexception::ExceptionType& ErrPrerequisitesFailed();       // 401
const vxexception::ExceptionType& ErrPermissionActionRequired();  // 403
const vxexception::ExceptionType& ErrDataInternal();              // 500
const vxexception::ExceptionType& ErrNoIDParam();                 // 400

// The request's session, or ErrNoSession raised.
std::shared_ptr<session::Session> requireSession(webctx::Context& c);
// requireSession, then the gates; ErrPrerequisitesFailed raised when closed.
std::shared_ptr<session::Session> requirePreRequisites(webctx::Context& c);

// The group guard of "/tavrin/v1" and "/graph".
webctx::Middleware RequireAndValidateRequest();
// The route guard; actions strongest first, not empty.
webctx::Middleware RequirePermissionAction(std::vector<std::string> actions);

}  // namespace tavrin::security::permission
