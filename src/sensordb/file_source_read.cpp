// The read of one file source with its tenant, which the policy side, the
// tenancy checks and the file-source operations share.

#include "domain/errors.h"
#include "sensordb/filesources.h"
#include "sensordb/helpers.h"

namespace tavrin::sensordb {

util::Result<domain::FileSource> getFileSource(sql::DBAccess& access, int64_t id) {
  const std::string query = util::Sprintf(
      "SELECT %s FROM FileSource fs JOIN ResourceTenant rt ON rt.ResourceType = 'file_source' AND "
      "rt.ResourceID = CAST(fs.ID AS TEXT) WHERE fs.ID = ?",
      kFileSourceReadColumns);
  sql::Row row = access.QueryRow(query, {id});
  domain::FileSource source;
  if (auto st = scanFileSource(row, source); !st) {
    if (st.error().Is(sql::ErrNoRows)) return util::Fail(domain::ErrNotFound);
    return util::Fail(util::Errorf("querying file source %d: %w", id, st.error()));
  }
  return source;
}

}  // namespace tavrin::sensordb
