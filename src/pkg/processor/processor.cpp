#include "pkg/processor/processor.h"

#include <charconv>

#include "connectors/ui/models/http.h"
#include "domain/files.h"
#include "lib/apidclient/usercontext.h"
#include "lib/logctl/logger.h"
#include "lib/util/text.h"
#include "pkg/processor/consumer.h"

namespace tavrin::pkg::processor {

namespace {

namespace models = connectors::ui::models;

bool Supported(const models::AppConnectorFeature& f) {
  namespace ft = models::features;
  return f == ft::Yara || f == ft::Input || f == ft::Intel || f == ft::SuricataRules || f == ft::AssetClassification;
}

util::Result<int64_t> ParseID(const std::string& text) {
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec == std::errc::result_out_of_range) return util::Fail(util::Sprintf("%q: value out of range", text));
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    return util::Fail(util::Sprintf("%q: not a decimal integer", text));
  return id;
}

}  // namespace

util::Status FileSourceProcessor::Process(const models::AppConnectorOutput& output) {
  logctl::Debugf("Processing output for connector based file source %s: %s", output.EntityID, output.Feature.String());
  auto id = ParseID(output.EntityID);
  if (!id) return util::Fail(util::Errorf("parsing entityID %s: %w", output.EntityID, id.error()));
  ID = *id;
  Output = output;
  auto consumer = API->GetFileSourceConsumer();

  bool job_failed = false;
  auto result = Handle(output, job_failed);

  if (!consumer) {
    logctl::Errorf("file source consumer not available for file source %d", ID);
  } else if (job_failed) {
    logctl::Debugf("marking file source %d as %s: %v", ID, StatusError, result.error());
    consumer->UpdateJobStatus(ID, StatusError, result.error().Message());
  } else {
    logctl::Debugf("marking file source %d as %s", ID, StatusCompleted);
    consumer->UpdateJobStatus(ID, StatusCompleted, std::nullopt);
  }
  return result;
}

// The outcome for the connector; job_failed when the job ends as ERROR (the
// file was not stored, nothing could be synced, or the sensors could not be
// sent the new content). A failed apply also becomes the source's last
// error: the file is stored, but no sensor has it, and the operator sees
// why. The next fetch brings the same content, which is not replaced and so
// is applied again: that is the retry.
util::Status FileSourceProcessor::Handle(const models::AppConnectorOutput& output, bool& job_failed) {
  auto fail = [&](util::Error e) {
    job_failed = true;
    return util::Status(util::Fail(std::move(e)));
  };
  if (!Supported(output.Feature))
    return fail(util::Error(util::Sprintf("unsupported feature: %s", output.Feature.String())));
  auto creator = util::Sprintf("connector-%s", util::ToLower(output.Feature.String()));
  logctl::Debugf("processing file for feature %s, file source %d", output.Feature.String(), ID);
  auto replaced = DB->FileSourceReplaceFile(ID, output, creator);
  if (!replaced) return fail(util::Errorf("replacing file for file source %d: %w", ID, replaced.error()));
  if (auto st = DB->DeleteFileSourceError(ID); !st)
    logctl::Errorf("deleting file source error for file source %d: %v", ID, st.error());
  if (*replaced) {
    auto collections = DB->GetFileSourceCollectionIDs(ID);
    if (!collections)
      return fail(util::Errorf("getting collection ids for file source %d: %w", ID, collections.error()));
    if (!collections->empty()) {
      API->ScheduleCollectionSync(*collections);
      return util::Ok();
    }
  }
  logctl::Debugf("applying configuration to sensor policies for file source %d", ID);
  auto system = apidclient::NewUserContext(std::string(apidclient::SystemUser));
  if (auto st = API->ApplyConfigurationToFileSource(*system, ID); !st) {
    util::Error e = util::Errorf("applying configuration for file source %d: %w", ID, st.error());
    domain::FileSourceError stored;
    stored.FileSourceID = ID;
    stored.Message = e.Message();
    stored.CreatedAt = std::chrono::system_clock::now();
    if (auto up = DB->UpsertFileSourceError(stored); !up)
      logctl::Errorf("unable to upsert file error for file source %d: %v", ID, up.error());
    return fail(std::move(e));
  }
  return util::Ok();
}

util::Status FileSourceProcessor::ProcessError(const models::AppConnectorOutputError& output) {
  std::string message = output.Error ? output.Error->Message() : "";
  logctl::Debugf("Processing error output for connector based file source %s: %s", output.EntityID, message);
  auto id = ParseID(output.EntityID);
  if (!id)
    return util::Fail(util::Errorf("unable to persist file source error failed to parse entityID %s: %w",
                                   output.EntityID, id.error()));
  // A fetch the server's stop cut short says nothing about the source: its
  // last error stays as it was, and the next start fetches it again.
  if (output.Error && output.Error->Is(models::ErrCanceled)) {
    logctl::Infof("fetch of file source %d cancelled by the stop: %s", *id, message);
    if (auto consumer = API->GetFileSourceConsumer()) consumer->UpdateJobStatus(*id, StatusError, message);
    return util::Ok();
  }
  logctl::Debugf("upserting error file source %d: %s", *id, message);
  domain::FileSourceError e;
  e.FileSourceID = *id;
  e.Message = message;
  e.CreatedAt = std::chrono::system_clock::now();
  auto stored = DB->UpsertFileSourceError(e);
  if (auto consumer = API->GetFileSourceConsumer()) {
    consumer->UpdateJobStatus(*id, StatusError, message);
  } else {
    logctl::Errorf("file source consumer not available for fsID %d", *id);
  }
  return stored;
}

}  // namespace tavrin::pkg::processor
