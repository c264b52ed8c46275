/*
 * Connects the route table to the handler methods and holds two helpers: one parses file ids, the
 * other turns errors into HTTP replies. Constructing an API fills a name-to-handler map;
 * SetupEndpoints then walks the table, looks up each row's handler by name and registers it behind
 * that row's permission guard. A row and its binding meet only through the handler name, so the
 * two spellings must match exactly. The registered handlers point into the API object, which
 * therefore has to outlive the serving.
 */
#include "rest/rest.h"

#include <limits>

#include "domain/errors.h"
#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "rest/impl.h"
#include "security/permission/permission.h"
#include "web/router.h"

namespace tavrin::rest {

// A function-local static is built on first use, so rows can be added while other static objects
// are still being initialised.
vxjson::BodyDocs& Bodies() {
  static vxjson::BodyDocs rows;
  return rows;
}

const std::vector<vxjson::BodyDoc>& BodyTable() { return Bodies().Rows(); }

// The views in each row point at string literals, which live as long as the program.
const std::vector<RouteRow>& RouteTable() {
  static const std::vector<RouteRow> rows{
      {1, "POST", "/filemgr/stores/:storeName", "createFile", {"edit_files_shared", "edit_files"}},
      {2, "PATCH", "/filemgr/files/:fileId", "patchFileProps", {"edit_files_shared", "edit_files"}},
      {3, "GET", "/filemgr/files/:fileId/info", "getFileInfo", {"list_files"}},
      {4, "GET", "/filemgr/files/:fileId/content", "getFileContent", {"list_files"}},
      {5, "GET", "/notifications", "getNotifications", {"list_sensors", "get_notifications"}},
      {6,
       "POST",
       "/notifications/dismiss",
       "dismissNotifications",
       {"edit_sensors_shared", "edit_sensors", "dismiss_notifications"}},
      {7, "GET", "/settings/notifications", "getNotificationSettings", {"get_notifications"}},
      {8, "PATCH", "/settings/notifications", "updateNotificationSettings", {"edit_notifications"}},
      {9, "GET", "/settings/notifications/clients", "getNotificationClients", {"get_notifications"}},
      {10, "GET", "/settings/notifications/clients/slack", "getSlackNotificationSettings", {"get_notifications"}},
      {11, "PATCH", "/settings/notifications/clients/slack", "updateSlackNotificationSettings", {"edit_notifications"}},
      {12,
       "POST",
       "/settings/notifications/clients/slack/test",
       "testSlackNotificationSettings",
       {"edit_notifications"}},
  };
  return rows;
}

namespace {

// 99 is above every base in use, so the caller's single `d >= base` test rejects both foreign
// characters and digits too large for the base.
int DigitValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'Z') return ch - 'A' + 10;
  return 99;
}

}  // namespace

// Reads the sign, then the base prefix, then the digits, building an unsigned magnitude that gets
// its sign at the end. "0x1F" gives 31, "-017" gives -15.
util::Result<int64_t> ParseFileID(std::string_view text) {
  // Both failures quote `text`, the whole input, because `s` loses its sign and prefix on the way.
  auto syntax = [&] { return util::Fail(util::Sprintf("parsing %q: invalid syntax", text)); };
  auto range = [&] { return util::Fail(util::Sprintf("parsing %q: value out of range", text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  int base = 10;
  bool prefixed = false;  // an underscore may follow the base prefix
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 folds ASCII capitals to lower case, so "0X" works like "0x"; digits already
    // have that bit and stay as they are.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
      s.remove_prefix(1);
      prefixed = true;  // the leading "0" counts as a digit before "_"
    }
    if (s.empty() && base != 8) return syntax();
  }
  // Underscores only between digits (or between the prefix and a digit).
  uint64_t value = 0;
  bool any_digit = false, last_underscore = false, overflow = false;
  // The negative range reaches one further than the positive: magnitude 2^63 against 2^63 - 1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t(std::numeric_limits<int64_t>::max());
  for (size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    if (ch == '_') {
      if (base == 10 && !prefixed) return syntax();
      // "0x_1F" passes because the prefix counts as a digit, while "0x1__F" fails here.
      if (last_underscore || (!any_digit && !prefixed)) return syntax();
      last_underscore = true;
      continue;
    }
    const int d = DigitValue(ch);
    if (d >= base) return syntax();
    last_underscore = false;
    any_digit = true;
    // Scanning goes on after an overflow, so a bad character later in the text is still reported
    // as a syntax error, not as a range error.
    if (overflow) continue;
    // Tests value * base + d > limit without letting the product wrap. In decimal with value
    // 922337203685477580, digit 7 still fits, but digit 8 lowers the quotient to
    // 922337203685477579 and sets the overflow.
    if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (last_underscore) return syntax();
  if (!any_digit && !(base == 8 && s.empty())) return syntax();
  if (overflow) return range();
  // Magnitude 2^63 has no positive int64_t counterpart to negate, so the minimum is returned
  // directly.
  if (negative)
    return value == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

// The first matching kind decides the reply: 404 for not found, 400 for a missing name or failed
// validation, 500 for the rest.
util::Status translateError(webctx::Context& c, const util::Error& err) {
  if (err.Is(domain::ErrNotFound)) return httputil::NotFound(c, err.Message());
  if (err.Is(domain::ErrNoName)) return httputil::BadRequest(c, err.Message());
  if (err.Is(domain::ErrValidation)) {
    // A content check joins its own text with the kind: the reply is the
    // check's text alone.
    const auto& members = err.Causes();
    // More than one cause marks a joined error, whose first member has to be the check's own text.
    return httputil::BadRequest(c, members.size() > 1 ? members.front().Message() : err.Message());
  }
  // The full error goes to the log only; the client gets a fixed message.
  logctl::Warnf("file manager: %v", err);
  return httputil::InternalServerError(c, httputil::kCheckLogsMessage);
}

// The prefix is read from `services_`, since the parameter has been moved from by then; this needs
// `services_` declared before `slack_prefix_`.
API::API(Services services)
    : services_(std::move(services)),
      slack_prefix_(services_.SlackWebhookPrefix.empty() ? std::string(kSlackWebhookPrefix)
                                                         : services_.SlackWebhookPrefix),
      impl_(std::make_unique<Impl>(*this)) {
  impl_->BindHandlers();
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
API::~API() = default;

webctx::Handler API::HandlerFor(std::string_view name) {
  auto it = impl_->handlers.find(name);
  return it == impl_->handlers.end() ? webctx::Handler() : it->second;
}

void API::SetupEndpoints(web::App& e, web::Group& group) {
  e_ = &e;
  for (const auto& row : RouteTable()) {
    std::vector<std::string> guard(row.Guard.begin(), row.Guard.end());
    group.Add(row.Method, row.Path, HandlerFor(row.Handler),
              {security::permission::RequirePermissionAction(std::move(guard))});
  }
}

void API::Impl::BindHandlers() {
  auto bind = [this](std::string name, util::Status (Impl::*f)(webctx::Context&)) {
    // The closure keeps the raw Impl pointer, so a handler obtained from HandlerFor must not be
    // called once the API is gone.
    handlers[std::move(name)] = [this, f](webctx::Context& c) { return (this->*f)(c); };
  };
  bind("createFile", &Impl::createFile);
  bind("patchFileProps", &Impl::patchFileProps);
  bind("getFileInfo", &Impl::getFileInfo);
  bind("getFileContent", &Impl::getFileContent);
  bind("getNotifications", &Impl::getNotifications);
  bind("dismissNotifications", &Impl::dismissNotifications);
  bind("getNotificationSettings", &Impl::getNotificationSettings);
  bind("updateNotificationSettings", &Impl::updateNotificationSettings);
  bind("getNotificationClients", &Impl::getNotificationClients);
  bind("getSlackNotificationSettings", &Impl::getSlackNotificationSettings);
  bind("updateSlackNotificationSettings", &Impl::updateSlackNotificationSettings);
  bind("testSlackNotificationSettings", &Impl::testSlackNotificationSettings);
}

}  // namespace tavrin::rest
