// The UniFi connector's run: the site listing, the three lists of a site
// (adopted devices, devices pending adoption, clients) paged side by side
// by member tasks, and the one writer that takes their rows through the host
// queue into the host file handed to the run's processor.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/integrations/records.h"
#include "connectors/integrations/unifi/models.h"
#include "connectors/shared-libs/tsv-utils/delimited.h"
#include "connectors/ui/models/http.h"
#include "lib/util/error.h"

namespace tavrin::connectors::integrations::unifi {

inline constexpr int64_t kPageLimit = 50;
inline constexpr int64_t kSitePageLimit = 100;
// Member tasks of one run at a time.
inline constexpr size_t kMaxMembers = 8;
inline constexpr std::string_view kOutputName = "hosts_data.tsv";

// A member's hand-over that gave up because the writer has stopped (its own
// error, or the end of its context, is the run's).
inline const util::Error ErrWriterStopped = util::Error::Sentinel("unifi host writer stopped");

// The hand-over of rows from the member tasks to the writer: a row is put
// only when the slot is free and the put returns once the writer has taken
// it. Neither side waits once its context has ended or the other side has
// stopped.
class HostQueue {
 public:
  enum class Put { Taken, WriterStopped, ContextEnded };
  Put Push(const ui::models::Context& ctx, HostData row);

  // The next row; nullopt when the queue is closed and empty, or when the
  // context ended first (ended is then set).
  std::optional<HostData> Take(const ui::models::Context& ctx, bool& ended);
  // No row follows (every member has ended).
  void Close();
  // The writer takes no more rows; members waiting give up.
  void StopWriter();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<HostData> slot_;
  uint64_t taken_ = 0, put_ = 0;
  bool closed_ = false, stopped_ = false;
};

// The list kinds of a site.
enum class Kind { Adopted, Pending, Client };
std::string ListURL(Kind kind, std::string_view site_id, const Config& config);

// Decodes one page of a kind's list and hands its rows over; returns the
// envelope's count. A decoding error is returned unchanged; a hand-over that
// gave up returns its reason (ErrWriterStopped, or the context's error).
util::Result<int64_t> ProcessPage(Kind kind, const Selection& selected, std::string_view body, HostQueue& queue,
                                  const ui::models::Context& ctx);

// Pages one list of one site (50 a page, by the envelope's count).
util::Status GetHostData(const ui::models::Context& ctx, const ui::models::HttpClient& client,
                         std::string_view site_id, const Config& config, const Selection& selected, HostQueue& queue,
                         Kind kind);

// Every site's ID, paged with offsets until the listing's total (or an
// empty page); "no unifi sites available" when there is none.
util::Result<std::vector<std::string>> GetAllSiteIDs(const ui::models::Context& ctx,
                                                     const ui::models::HttpClient& client, const Config& config);

// The writer: takes rows until the queue is closed and writes each one. A
// write failure ("unable to process host data %v: %w") or the end of the
// context stops it and tells the members (StopWriter).
util::Status ProcessHost(const ui::models::Context& ctx, const Selection& selected,
                         shared_libs::tsv_utils::RowWriter& writer, HostQueue& queue);

// A row as the run's errors print it: its fourteen fields in braces,
// separated by blanks.
std::string RecordText(const HostData& row);

// One run; it reports only through the input's processor.
void FetchInput(const ui::models::Context& run, const ui::models::HttpClient& client, const Config& config,
                InputData input);

}  // namespace tavrin::connectors::integrations::unifi
