/*
 * Takes one capability's content from the cache for its entitlement and feed, fetched through the
 * given client where needed, and turns the answer into a single hand-over. A cache error goes to
 * HandOverError and ends the work; a result goes to the processor as path, hash and, if the
 * capability wants it, name.
 */
#include "connectors/integrations/vantrel/fetch.h"

#include "connectors/integrations/vantrel/cache.h"
#include "lib/logctl/logger.h"

namespace tavrin::connectors::integrations::vantrel {

void FetchContent(const ui::models::Context& run, const ui::models::HttpClient& client, const std::string& server_url,
                  const models::Capability& cap, const runs::RunFields& order) {
  auto& cache = GetContentCache(order.PersistPath, cap.Entitlement, cap.Feed);
  CacheResult r = cache.GetOrFetch(run, client, server_url);
  if (r.Err) {
    runs::HandOverError(order, *r.Err);
    return;
  }
  // Checked only after the cache has answered, so an order without a processor still runs
  // GetOrFetch and still reports its errors.
  if (!order.DataProcessor) return;
  ui::models::AppConnectorOutput out{.EntityID = order.EntityID,
                                     .Feature = order.Feature,
                                     .Sha256 = r.SHA256,
                                     .Filepath = r.FilePath,
                                     .CustomFilename = cap.DesiredName ? r.Filename : std::string()};
  // A failed hand-over ends in the log: no HandOverError follows, as the processor has already had
  // its call for this order.
  if (auto st = order.DataProcessor->Process(out); !st)
    logctl::Warnf("handing over the Vantrel content of file source %s: %v", order.EntityID, st.error());
}

}  // namespace tavrin::connectors::integrations::vantrel
