// One page of file sources as `fileSources` lists it. The fields below a
// listed source that read the store (its file, its connector instance, its
// collections) read them once for the whole page, when the first source of
// the page asks, rather than once per source: a page of 1,000 sources
// would otherwise make 3,000 reads.
//
// A record the page does not hold, or a batched read that failed (logged),
// answers nullptr, and the field reads that one record alone: the answer,
// and its error text, stay those of the single read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "domain/files.h"
#include "lib/graphql/execute.h"

namespace tavrin::domain {
class DBRepo;
}

namespace tavrin::sensorgraph {

class SourcePage {
 public:
  SourcePage(domain::DBRepo& db, const std::vector<domain::FileSource>& sources);

  // The file of a listed source's FileID.
  const domain::FileMgrFile* File(int64_t file_id);
  // The instance of a listed source's ConnectorID, secrets as stored.
  const domain::TavrinConnector* Connector(int64_t connector_id);
  // The collections holding a listed source (empty when none).
  const std::vector<domain::FileCollection>* Collections(int64_t source_id);

 private:
  domain::DBRepo& db_;
  domain::IDList sources_, files_, connectors_;
  std::once_flag files_once_, connectors_once_, collections_once_;
  bool files_read_ = false, connectors_read_ = false, collections_read_ = false;
  std::map<int64_t, domain::FileMgrFile> file_rows_;
  std::map<int64_t, domain::TavrinConnector> connector_rows_;
  std::map<int64_t, std::vector<domain::FileCollection>> collection_rows_;
};

// A source of a listed page: the record, and the page it came with.
struct ListedSource {
  domain::FileSource source;
  std::shared_ptr<SourcePage> page;
};

// The records of a page, each a "FileSource".
std::vector<graphql::Resolved> ListSources(domain::DBRepo& db, std::vector<domain::FileSource> sources);
// The source a FileSource record holds, listed or read alone; nullptr for
// any other record.
const domain::FileSource* SourceOf(const graphql::Resolved& record);
// The page a listed source came with; nullptr for a source read alone.
SourcePage* PageOf(const graphql::Resolved& record);

}  // namespace tavrin::sensorgraph
