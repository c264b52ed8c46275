/*
 * Merges CVE rows so that each distinct host ends up with one row and one comma-joined list of
 * ids, then writes the result as a table ordered by address. Rows enter through CVEMerger::Add,
 * which groups them and collects ids in sets, and leave through Finish, which joins, sorts and
 * empties the merger. ConvertCVEData turns the merged rows into named columns, and ProcessCVEData
 * ties these steps to the writer. AddressKey supplies the ordering for both CVESorter and Finish.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <tuple>

#include "connectors/integrations/columns.h"
#include "connectors/integrations/records.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"

namespace tavrin::connectors::integrations {

using columns::Admits;
using columns::OrDash;

std::string AddressKey(const std::string& text) {
  unsigned char b[16] = {0};
  // The length is passed explicitly because address bytes may be zero, and a C-string constructor
  // would stop at the first one.
  if (inet_pton(AF_INET6, text.c_str(), b) == 1) return std::string(reinterpret_cast<char*>(b), 16);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    b[10] = b[11] = 0xff;
    std::memcpy(b + 12, v4, 4);
    return std::string(reinterpret_cast<char*>(b), 16);
  }
  // Text that is neither kind of address gets an empty key, which sorts ahead of every 16-byte
  // key, so such rows come first.
  return {};
}

// Parses both addresses on each comparison, whereas Finish computes its keys once up front. Both
// indexes must be within rows.
bool CVESorter::Less(size_t i, size_t j) const { return AddressKey(rows[i].IP) < AddressKey(rows[j].IP); }

// Rows belong together when all eight key fields match. HostID is not among them, so rows that
// differ only in HostID are merged.
void CVEMerger::Add(const CVEdata& r) {
  Key k{r.IP, r.Hostname, r.HostUID, r.HostCriticality, r.MachineDomain, r.OSVersion, r.Source, r.CustomerID};
  // The size before the push is the position the new group will take. For a known key emplace
  // changes nothing and the iterator leads to the existing group.
  auto [it, fresh] = index_.emplace(std::move(k), groups_.size());
  if (fresh) {
    CVEdata g = r;
    // A group may cover several HostIDs, so none is kept; CVE_List is rebuilt from the id set in
    // Finish.
    g.HostID.clear();
    g.CVE_List.clear();
    groups_.push_back(std::move(g));
    // groups_ and ids_ must grow together, because one index from index_ addresses both.
    ids_.emplace_back();
  }
  std::string_view list = r.CVE_List;
  size_t start = 0;
  // Splits on commas and drops blank pieces. For "CVE-2, CVE-1," the commas are at 5 and 12,
  // giving "CVE-2" and the trimmed "CVE-1"; the last round starts at 13, the end of the text,
  // finds an empty piece and stops.
  while (true) {
    size_t comma = list.find(',', start);
    std::string_view piece =
        util::TrimSpace(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) ids_[it->second].emplace(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

std::vector<CVEdata> CVEMerger::Finish() {
  // The stored positions refer to the groups moved out below; a later Add must not find them.
  index_.clear();
  std::vector<CVEdata> groups = std::move(groups_);
  std::vector<std::set<std::string>> ids = std::move(ids_);
  groups_.clear();
  ids_.clear();
  for (size_t i = 0; i < groups.size(); ++i) {
    std::string joined;
    // The set yields ids without duplicates in text order, so CVE-2024-10000 precedes
    // CVE-2024-9999. Testing joined for emptiness is enough to place the commas because Add stores
    // no empty id.
    for (const std::string& id : ids[i]) joined += (joined.empty() ? "" : ",") + id;
    groups[i].CVE_List = std::move(joined);
    ids[i].clear();  // each host's ids go as its list is joined
  }
  // Sort on precomputed keys: the address of every row is read once.
  std::vector<std::string> keys;
  keys.reserve(groups.size());
  for (const CVEdata& g : groups) keys.push_back(AddressKey(g.IP));
  std::vector<size_t> order(groups.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts positions rather than rows, which keeps keys and groups aligned. Being stable, it leaves
  // rows with equal addresses in the order their groups were first added.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<CVEdata> out;
  out.reserve(groups.size());
  for (size_t i : order) out.push_back(std::move(groups[i]));
  return out;
}

// Keeps cve_id as given; splitting and trimming happen only once the row reaches CVEMerger::Add.
// HostID is carried here but is blank after a merge.
CVEdata HostCVE(const HostData& h, std::string cve_id) {
  return CVEdata{.IP = h.IP,
                 .Hostname = h.Hostname,
                 .HostUID = h.HostUID,
                 .HostID = h.HostID,
                 .CustomerID = h.CustomerID,
                 .HostCriticality = h.HostCriticality,
                 .MachineDomain = h.MachineDomain,
                 .OSVersion = h.OS_Version,
                 .Source = h.Source,
                 .CVE_List = std::move(cve_id)};
}

// Even rows without duplicates come back changed: sorted by address, with HostID blank and the ids
// of each list in order.
std::vector<CVEdata> DedupCVEs(const std::vector<CVEdata>& rows) {
  CVEMerger merger;
  for (const CVEdata& r : rows) merger.Add(r);
  return merger.Finish();
}

std::pair<std::vector<std::string>, std::vector<Row>> ConvertCVEData(const std::vector<CVEdata>& rows,
                                                                     const Selection& selected) {
  // These two columns lead whatever is selected; the selected names follow in the selection's own
  // order.
  std::vector<std::string> cols = {"ip", "cve_list"};
  if (selected) cols.insert(cols.end(), selected->begin(), selected->end());
  // Maps output column names to row fields, for example "uid" to HostUID. A new optional column
  // needs an entry here to get a value.
  const std::vector<std::pair<std::string, std::string CVEdata::*>> fields = {
      {"hostname", &CVEdata::Hostname},
      {"uid", &CVEdata::HostUID},
      {"cid", &CVEdata::CustomerID},
      {"criticality", &CVEdata::HostCriticality},
      {"machine_domain", &CVEdata::MachineDomain},
      {"os_version", &CVEdata::OSVersion},
      {"source", &CVEdata::Source}};
  std::vector<Row> out;
  out.reserve(rows.size());
  for (const CVEdata& r : rows) {
    Row row{{"ip", r.IP}, {"cve_list", r.CVE_List}};
    for (const auto& [col, field] : fields)
      if (Admits(selected, col)) row[col] = OrDash(r.*field);
    out.push_back(std::move(row));
  }
  return {cols, out};
}

util::Status ProcessCVEData(shared_libs::tsv_utils::DelimitedWriter& w, const std::vector<CVEdata>& rows,
                            const Selection& selected) {
  CVEMerger merger;
  for (const CVEdata& r : rows) merger.Add(r);
  return ProcessCVEData(w, merger, selected);
}

// Drains the merger through Finish, so a second call with the same one has no rows unless more
// were added. An empty merger only causes a warning, and the writer is still called with the
// columns and no rows.
util::Status ProcessCVEData(shared_libs::tsv_utils::DelimitedWriter& w, CVEMerger& merged, const Selection& selected) {
  if (merged.Empty()) logctl::Warnf("no CVE data to process");
  auto [cols, converted] = ConvertCVEData(merged.Finish(), selected);
  if (auto st = WriteTSVFile(w, cols, converted); !st)
    return util::Fail(util::Errorf("writing inputData: %w", st.error()));
  return util::Ok();
}

}  // namespace tavrin::connectors::integrations
