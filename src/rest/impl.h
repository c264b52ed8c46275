// The handlers of the API object and what they share.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/webctx/webctx.h"
#include "rest/rest.h"

namespace tavrin::rest {

// The rows of BodyTable, which the handlers' files add as the program loads.
vxjson::BodyDocs& Bodies();

struct API::Impl {
  explicit Impl(API& a) : api(a) {}
  API& api;
  std::map<std::string, webctx::Handler, std::less<>> handlers;

  void BindHandlers();

  // File manager (files.cpp).
  util::Status createFile(webctx::Context& c);
  util::Status patchFileProps(webctx::Context& c);
  util::Status getFileInfo(webctx::Context& c);
  util::Status getFileContent(webctx::Context& c);

  // Notifications and their settings (notifications.cpp).
  util::Status getNotifications(webctx::Context& c);
  util::Status dismissNotifications(webctx::Context& c);
  util::Status getNotificationSettings(webctx::Context& c);
  util::Status updateNotificationSettings(webctx::Context& c);
  util::Status getNotificationClients(webctx::Context& c);
  util::Status getSlackNotificationSettings(webctx::Context& c);
  util::Status updateSlackNotificationSettings(webctx::Context& c);
  util::Status testSlackNotificationSettings(webctx::Context& c);
};

// A failure of the stores as a reply: not found 404, blank name 400,
// validation 400 with the first joined member's text, each with the
// failure's own text; anything else is logged and answered 500 with the
// generic text.
util::Status translateError(webctx::Context& c, const util::Error& err);

}  // namespace tavrin::rest
