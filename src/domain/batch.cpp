/*
 * Runs batches of file jobs one after another on a single loop thread. Start builds the pool and
 * then the thread that draws on it; Loop takes a batch, borrows a processor, runs it and puts the
 * processor back. Stop ends the loop through its stop token and joins it. The other calls pass
 * straight on to the factory.
 */
#include "domain/batch.h"

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"

namespace tavrin::domain {

std::string FileProcessingJob::String() const {
  return util::Sprintf("{%d %s %s %v}", ID, FileURL, DesiredFilename, Priority);
}

std::string JobRun::String() const { return util::Sprintf("{%v %v %v %v}", StartTime, EndTime, Duration, Successful); }

Consumer::Consumer(std::shared_ptr<Factory> factory, int num_workers, std::string cipher_key)
    : factory_(std::move(factory)), num_workers_(num_workers), cipher_key_(std::move(cipher_key)) {}

Consumer::~Consumer() { Stop(); }

void Consumer::Start() {
  if (num_workers_ < 1) num_workers_ = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  logctl::Infof("%s consumer started numWorkers=%d", factory_->Name(), num_workers_);
  pool_ = std::make_unique<vxsync::Channel<std::shared_ptr<Processor>>>(num_workers_);
  // The pool has room for exactly this many, so no offer is turned away. It must be full before
  // the thread starts, as Loop uses it without a check.
  for (int i = 0; i < num_workers_; ++i) pool_->TryOffer(factory_->CreateProcessor());
  loop_ = std::jthread([this](std::stop_token done) { Loop(done); });
}

void Consumer::Loop(std::stop_token done) {
  const std::string name = factory_->Name();
  for (;;) {
    auto batch = factory_->InputChannel().Receive(done);
    if (!batch) {
      // Stopped, or the input channel was closed and drained.
      logctl::Debugf("%s consumer loop stopping via done channel", name);
      return;
    }
    // The batch has already left the input channel, so a stop during this wait drops it.
    auto processor = pool_->Receive(done);
    if (!processor) {
      logctl::Debugf("%s consumer job stopping via done channel", name);
      return;
    }
    logctl::Debugf("%s consumer started processing job %v", name, *batch);
    (*processor)->Process(*batch);
    logctl::Debugf("%s consumer finished processing job %v", name, *batch);
    pool_->TryOffer(std::move(*processor));
  }
}

void Consumer::Stop() {
  // Not joinable before Start or after an earlier Stop, which lets the destructor call Stop in
  // either case.
  if (!loop_.joinable()) return;
  loop_.request_stop();
  loop_.join();
  logctl::Debugf("%s consumer Stopped", factory_->Name());
}

void Consumer::Send(FileProcessingBatch batch) {
  logctl::Debugf("%s consumer sending jobs: %v", factory_->Name(), batch);
  factory_->InputChannel().Send(std::move(batch));
}

bool Consumer::SendFor(FileProcessingBatch batch, std::chrono::milliseconds timeout) {
  logctl::Debugf("%s consumer sending jobs: %v", factory_->Name(), batch);
  return factory_->InputChannel().SendFor(std::move(batch), timeout);
}

std::optional<JobStatus> Consumer::GetJobStatus(int64_t id) {
  logctl::Debugf("%s consumer getting job status: %d", factory_->Name(), id);
  return factory_->GetJobStatus(id);
}

}  // namespace tavrin::domain
