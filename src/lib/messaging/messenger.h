// The appliance sensor link as its users see it: one Connection per sensor
// websocket, and the process-wide Messenger that accepts, authenticates and
// lists the connections and hands inbound topic messages to their handlers.
//
// Sends come in two forms: the Async ones queue the message and report
// through a callback (run on an I/O thread: it must not block), for
// coroutines and callback code; the plain ones wait for that outcome and are
// for handler threads only (never an I/O thread).
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/messaging/config.h"
#include "lib/messaging/message.h"
#include "lib/util/error.h"

namespace tavrin::web {
class App;
}

namespace tavrin::messaging {

inline constexpr std::string_view kAuthenticationTopic = "__v1__/vantrel/authenticationflow";

class Messenger;

class Connection {
 public:
  using SendDone = std::move_only_function<void(util::Status)>;
  using ReplyDone = std::move_only_function<void(util::Result<Message>)>;

  virtual ~Connection() = default;

  virtual void ClearProperties() = 0;
  // Closes the socket; the connection then ends and cleans up.
  virtual void Close() = 0;
  virtual bool InConnectionList() const = 0;
  // Starts the reader and the writer and waits until the connection has
  // ended and cleaned up.
  virtual void ProcessMessages(Messenger& m) = 0;
  virtual std::optional<std::any> Property(std::string_view key) const = 0;
  virtual std::string RemoteIdentity() const = 0;

  // Numbers the message with the connection's next id (the first message
  // carries 2) and queues it. Fails with ErrClosedSocket on an ended
  // connection or a full queue (1024 waiting), ErrTimeoutExceeded when not
  // written within the write time-out (the message is then not written at
  // all unless its writing had already begun), or the write's failure.
  virtual void AsyncSendMessage(Message m, SendDone done) = 0;
  // The same, then waits for the reply (ErrTimeoutExceeded after
  // "reply-timeout"; ErrClosedSocket when the connection ends first).
  virtual void AsyncSendMessageWithReply(Message m, ReplyDone done) = 0;
  virtual util::Status SendMessage(Message m) = 0;
  virtual util::Result<Message> SendMessageWithReply(Message m) = 0;

  virtual void SetInConnectionList(bool listed) = 0;
  virtual void SetProperty(std::string key, std::any value) = 0;
  virtual void SetRemoteIdentity(std::string identity) = 0;
  // The remote identity, "; pending_replies=" and the number of waiters.
  virtual std::string String() const = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;
using TopicHandler = std::function<void(const ConnectionPtr&, Message)>;
using OnStateChangeFunc = std::function<void(const ConnectionPtr&)>;

class Messenger {
 public:
  virtual ~Messenger() = default;

  // Register handlers and callbacks before the link's server serves.
  virtual void AddTopicHandler(std::string topic, TopicHandler h) = 0;
  // GET on "url-path": the accepting handler.
  virtual void ConfigureServerHandler(web::App& app) = 0;
  virtual const Config& GetConfig() const = 0;
  virtual ConnectionPtr GetConnection(std::string_view identity) const = 0;
  virtual std::optional<std::any> GetConnectionProperty(std::string_view identity, std::string_view key) const = 0;
  // Runs the topic's handler in the calling task.
  virtual void InvokeTopicHandler(const ConnectionPtr& c, Message m) = 0;
  virtual bool IsConnected(std::string_view identity) const = 0;
  // The sensor's role: dials the server named in "bind-address", answers its
  // challenge and serves the connection, dialling again after
  // "reconnect-interval" whenever it ends, until Stop.
  virtual util::Status ListenToServer(std::string server_identity) = 0;
  virtual void OnConnect(const ConnectionPtr& c) = 0;
  virtual void OnDisconnect(const ConnectionPtr& c) = 0;
  virtual void OnPing(const ConnectionPtr& c) = 0;
  // ErrNotConnected for an identity that is not listed.
  virtual util::Status SendMessage(std::string_view identity, Message m) = 0;
  virtual util::Result<Message> SendMessageWithReply(std::string_view identity, Message m) = 0;
  virtual void SetOnConnect(OnStateChangeFunc f) = 0;
  virtual void SetOnDisconnect(OnStateChangeFunc f) = 0;
  virtual void SetOnPing(OnStateChangeFunc f) = 0;

  virtual std::vector<std::string> GetRemoteIdentities() const = 0;
  // Ends ListenToServer and closes every connection, those still
  // authenticating too; an exchange that would start afterwards is refused.
  virtual void Stop() = 0;
};

}  // namespace tavrin::messaging
