/*
 * Ends the threaded parts of start-up before the objects they use are destroyed. Destructors reuse
 * the explicit stop functions, which therefore have to bear a second call. Members that a failed
 * start never made are null and skipped.
 */
#include "cmd/vantrel-tavrind/parts.h"

#include "lib/httpforwarder/forwarder.h"
#include "lib/messaging/imp/messenger.h"
#include "lib/messaging/wshttp/wshttp.h"
#include "pkg/queue/nats.h"
#include "sensorapi/app/app.h"
#include "sensorapi/configuration/manager.h"
#include "sensorapi/configuration/sensordriver/softsensor/messenger.h"
#include "sensorapi/upgrademanager/facade.h"
#include "sensorgraph/private/private.h"
#include "sensorgraph/yara_resolvers.h"

namespace tavrin::cmd::vantrel_tavrind {

BackgroundWork::~BackgroundWork() { StopAndJoin(); }

void BackgroundWork::Add(std::string name, std::function<void()> join) {
  joins_.emplace_back(std::move(name), std::move(join));
}

void BackgroundWork::StopAndJoin() {
  stop_.request_stop();
  while (!joins_.empty()) {
    // Taken off the list before it runs, so a later call, such as the destructor's, never joins
    // the same part twice.
    auto [name, join] = std::move(joins_.back());
    joins_.pop_back();
    logctl::Debugf("stopping: %v", name);
    join();
  }
}

ServingTask::ServingTask(web::Server& s, std::function<void(const util::Error&)> ended)
    : server_(s), thread_([&s, ended = std::move(ended)] { ended(s.Wait()); }) {}

ServingTask::~ServingTask() {
  // After Join() the thread is no longer joinable, and the server is left untouched.
  if (!thread_.joinable()) return;
  server_.Close();
  thread_.join();
}

void ServingTask::Join() { thread_.join(); }

SensorLinks::SensorLinks() : SensorLinks(messaging::wshttp::ServerLinkThreads()) {}

SensorLinks::SensorLinks(const messaging::wshttp::LinkThreads& threads)
    : io{threads.io, "link-io"}, handlers{threads.handlers, threads.handler_queue, "link-handlers"} {
  io.Start();
}

SensorLinks::~SensorLinks() {
  Stop();
  if (upgrades) upgrades->Stop();
  if (queue) queue->Close();
}

void SensorLinks::Stop() {
  if (soft_sensors) soft_sensors->Stop();
  if (appliances) appliances->Stop();
  if (manager) manager->Stop();
  handlers.Stop();
  io.Stop();
  // No I/O thread is left to run a callback once this returns; only then may the messengers below
  // be destroyed.
  io.Join();
  soft_sensors.reset();
  appliances.reset();
  // The stopped manager itself stays until the links go: the job queue,
  // released later, may still hand it a job.
}

DetachManager::~DetachManager() {
  if (api) api->DetachConfigManager();
}

// Defined here because the unique_ptr members need complete types, which the header only
// forward-declares.
Parts::Parts() = default;
Parts::~Parts() = default;

}  // namespace tavrin::cmd::vantrel_tavrind
