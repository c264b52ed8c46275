/*
 * Spares a list of file sources one query per entry when their files, connectors and collections
 * are asked for. ListSources gives all entries one shared page; the first lookup of a kind reads
 * the rows for the whole list, and later ones are answered from memory. A failed read is logged
 * and not repeated, so lookups of that kind then give null.
 */
#include "sensorgraph/sourcepage.h"

#include <set>

#include "domain/repo.h"
#include "lib/logctl/logctl.h"

namespace tavrin::sensorgraph {

namespace {

domain::IDList Distinct(const std::set<int64_t>& ids) { return domain::IDList(ids.begin(), ids.end()); }

}  // namespace

// Only collects ids and runs no query. Ten sources on one connector contribute a single id; unset
// file and connector ids are skipped.
SourcePage::SourcePage(domain::DBRepo& db, const std::vector<domain::FileSource>& sources) : db_(db) {
  std::set<int64_t> ids, files, connectors;
  for (const auto& s : sources) {
    ids.insert(s.ID);
    if (s.FileID) files.insert(*s.FileID);
    if (s.ConnectorID) connectors.insert(*s.ConnectorID);
  }
  sources_ = Distinct(ids);
  files_ = Distinct(files);
  connectors_ = Distinct(connectors);
}

// The callback returns normally even after a failed read, so call_once counts it as done. Null
// means either a failed read or an unknown id. The pointer refers to the page's own map and is
// valid while the page lives.
const domain::FileMgrFile* SourcePage::File(int64_t file_id) {
  std::call_once(files_once_, [this] {
    auto got = db_.GetFilesInfo(files_);
    if (!got) {
      logctl::Errorf("failed to read the files of %d listed file sources at once: %v", sources_.size(), got.error());
      return;
    }
    file_rows_ = std::move(*got);
    files_read_ = true;
  });
  auto it = file_rows_.find(file_id);
  return files_read_ && it != file_rows_.end() ? &it->second : nullptr;
}

const domain::TavrinConnector* SourcePage::Connector(int64_t connector_id) {
  std::call_once(connectors_once_, [this] {
    auto got = db_.GetConnectorsByIDs(connectors_);
    if (!got) {
      logctl::Errorf("failed to read the connectors of %d listed file sources at once: %v", sources_.size(),
                     got.error());
      return;
    }
    connector_rows_ = std::move(*got);
    connectors_read_ = true;
  });
  auto it = connector_rows_.find(connector_id);
  return connectors_read_ && it != connector_rows_.end() ? &it->second : nullptr;
}

// Here null means the read failed, while a source without collections gets the empty static list.
const std::vector<domain::FileCollection>* SourcePage::Collections(int64_t source_id) {
  static const std::vector<domain::FileCollection> kNone;
  std::call_once(collections_once_, [this] {
    auto got = db_.GetFileSourcesCollections(sources_);
    if (!got) {
      logctl::Errorf("failed to read the collections of %d listed file sources at once: %v", sources_.size(),
                     got.error());
      return;
    }
    collection_rows_ = std::move(*got);
    collections_read_ = true;
  });
  if (!collections_read_) return nullptr;
  auto it = collection_rows_.find(source_id);
  return it != collection_rows_.end() ? &it->second : &kNone;
}

std::vector<graphql::Resolved> ListSources(domain::DBRepo& db, std::vector<domain::FileSource> sources) {
  // Must be built before the loop moves the sources away. Each record shares ownership, so the
  // page lives as long as the last of them.
  auto page = std::make_shared<SourcePage>(db, sources);
  std::vector<graphql::Resolved> out;
  out.reserve(sources.size());
  for (auto& s : sources) out.push_back(graphql::Resolved::Record(ListedSource{std::move(s), page}, "FileSource"));
  return out;
}

const domain::FileSource* SourceOf(const graphql::Resolved& record) {
  if (const auto* listed = record.As<ListedSource>()) return &listed->source;
  return record.As<domain::FileSource>();
}

// Null for a source that was not listed; callers must be ready to do without a page.
SourcePage* PageOf(const graphql::Resolved& record) {
  const auto* listed = record.As<ListedSource>();
  return listed ? listed->page.get() : nullptr;
}

}  // namespace tavrin::sensorgraph
