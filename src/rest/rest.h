// The file-manager and notification routes of "/tavrin/v1": operators put
// files into the sensor database's content-addressed file store and read
// them back, read and dismiss stored notifications, and set how health
// checks raise notifications and how the Slack channel delivers them.
//
// The route table is data (RouteTable): every row names its method, path,
// handler and the permission actions of its guard, strongest first. Rows
// carry no audit action type and no change lock: the changing handlers set
// their own audit type as their first step.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/httpclient/httpclient.h"
#include "lib/util/error.h"
#include "lib/vxjson/describer.h"
#include "lib/webctx/webctx.h"

namespace tavrin::domain {
class DBRepo;
class Monitor;
}  // namespace tavrin::domain
namespace tavrin::notifier {
class Manager;
}
namespace tavrin::security::datastore::userdb {
class UserRepository;
}
namespace tavrin::web {
class App;
class Group;
}  // namespace tavrin::web

namespace tavrin::rest {

// What the Slack update and test routes require of a webhook URL unless the
// configuration file names another prefix.
inline constexpr std::string_view kSlackWebhookPrefix = "https://hooks.slack.com/";

struct RouteRow {
  int No = 0;  // the order of registration
  std::string_view Method;
  std::string_view Path;                // inside the group
  std::string_view Handler;             // the handler's name
  std::vector<std::string_view> Guard;  // permission actions, strongest first
};

// The twelve rows, in registration order.
const std::vector<RouteRow>& RouteTable();

// What the handlers of the table read and answer, by handler name, for the
// API document (lib/vxjson/describer.h).
const std::vector<vxjson::BodyDoc>& BodyTable();

// A file id as the path gives it: a signed 64-bit integer in decimal, or
// after "0x", "0o", "0b" (or a leading "0" for octal) in that base, with
// underscores between digits. The failure's text is the reason, as
// `parsing "abc": invalid syntax` or `parsing "...": value out of range`.
util::Result<int64_t> ParseFileID(std::string_view text);

// A Slack webhook URL as the settings show it: empty stays empty, up to 32
// characters become "***", longer ones their first 26 characters, "***"
// and their last 6.
std::string MaskWebhookURL(std::string_view url);

// What the object serves from; it owns none of it, and all of it outlives
// the object.
struct Services {
  domain::DBRepo* DB = nullptr;                                   // required
  security::datastore::userdb::UserRepository* UserDB = nullptr;  // required: the server settings
  domain::Monitor* Monitor = nullptr;                             // optional: the health monitor
  notifier::Manager* Notifier = nullptr;                          // optional
  bool DevelopmentMode = false;
  // The prefix every Slack webhook URL must carry; kSlackWebhookPrefix when
  // empty.
  std::string SlackWebhookPrefix;
  // The transport of the Slack test message; the Slack client's own (its
  // 10-second time-out, certificate checks on) when null.
  httpclient::TransportPtr SlackTransport;
};

class API {
 public:
  explicit API(Services services);
  ~API();
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Registers the twelve rows on `group` (the "/tavrin/v1" group with its
  // session chain installed), each behind its permission guard. Once,
  // before serving.
  void SetupEndpoints(web::App& e, web::Group& group);

  // The handler of a row's name, or an empty function when there is none.
  webctx::Handler HandlerFor(std::string_view name);

  const std::string& SlackPrefix() const { return slack_prefix_; }

  struct Impl;

 private:
  Services services_;
  std::string slack_prefix_;
  web::App* e_ = nullptr;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::rest
