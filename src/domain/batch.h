// A small engine for file-processing jobs that arrive in batches. A Factory
// supplies processors and the two channels that batches and results travel
// on; the Consumer keeps a pool of processors and runs every batch from the
// factory's input channel through one of them, on its one loop thread, one
// batch at a time in arrival order (the pool only picks which processor
// object runs it). Results go to the factory's output channel, read by the
// owner of the consumer.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "lib/util/error.h"
#include "lib/util/timefmt.h"
#include "lib/vxsync/channel.h"

namespace tavrin::domain {

// One job of a batch.
struct FileProcessingJob {
  int64_t ID = 0;       // the job's subject (for YARA builds: the rule set)
  std::string FileURL;  // where the job's input file is
  std::any Meta;        // job-specific data for the processor
  std::string DesiredFilename;
  bool Priority = false;

  // For logs: "{id url name priority}".
  std::string String() const;
};
using FileProcessingBatch = std::vector<FileProcessingJob>;

struct JobRun {
  util::TimePoint StartTime{};
  util::TimePoint EndTime{};
  std::chrono::nanoseconds Duration{0};
  bool Successful = false;
  std::string String() const;
};

struct JobStatus {
  bool InProgress = false;
  // Newest first; copies of a status share the runs.
  std::vector<std::shared_ptr<JobRun>> Runs;
};

struct FileOutput {
  int64_t ID = 0;
  std::string Filepath;
  std::string DesiredFilename;
  std::string Hash;
};

struct FileProcessingResult {
  int64_t ID = 0;
  std::optional<util::Error> Err;  // absent on success
  std::shared_ptr<FileOutput> FileInfo;
  std::any Result;
  JobRun Status;
};

using BatchChannel = vxsync::Channel<FileProcessingBatch>;
using ResultChannel = vxsync::Channel<FileProcessingResult>;

class Processor {
 public:
  virtual ~Processor() = default;
  // Handles the batch and reports through the factory's output channel.
  virtual void Process(const FileProcessingBatch& batch) = 0;
};

class Factory {
 public:
  virtual ~Factory() = default;
  virtual std::shared_ptr<Processor> CreateProcessor() = 0;
  virtual std::optional<JobStatus> GetJobStatus(int64_t id) = 0;
  virtual BatchChannel& InputChannel() = 0;
  virtual std::string Name() = 0;
  virtual ResultChannel& OutputChannel() = 0;
};

class Consumer {
 public:
  // A pool size below 1 becomes the number of processors of the machine at
  // Start. The cipher key is carried for the jobs' owner; the consumer does
  // not use it.
  Consumer(std::shared_ptr<Factory> factory, int num_workers, std::string cipher_key = "");
  ~Consumer();  // Stop()
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Fills the pool and starts the loop thread.
  void Start();
  // Ends the loop after the batch in hand, if any (one just taken when the
  // stop came may be dropped), and waits for it. Idempotent.
  void Stop();
  // Puts the batch on the input channel, waiting while it is full. Meant for
  // a running consumer: after Stop nothing takes batches any more.
  void Send(FileProcessingBatch batch);
  // As Send, waiting at most `timeout` for room: false when the batch was
  // not taken (the queue stayed full, or the input channel is closed).
  bool SendFor(FileProcessingBatch batch, std::chrono::milliseconds timeout);
  std::optional<JobStatus> GetJobStatus(int64_t id);
  BatchChannel& InputChannel() { return factory_->InputChannel(); }
  ResultChannel& OutputChannel() { return factory_->OutputChannel(); }
  int NumWorkers() const { return num_workers_; }

 private:
  void Loop(std::stop_token done);

  std::shared_ptr<Factory> factory_;
  int num_workers_;
  std::string cipher_key_;
  std::unique_ptr<vxsync::Channel<std::shared_ptr<Processor>>> pool_;
  std::jthread loop_;
};

}  // namespace tavrin::domain
