#include <cctype>

#include "connectors/domain/helpers.h"
#include "connectors/integrations/columns.h"
#include "connectors/integrations/records.h"
#include "lib/util/gofmt.h"

namespace tavrin::connectors::integrations {

namespace {

using columns::Admits;
using columns::OrDash;

using Setter = std::string HostData::*;
const std::vector<std::pair<std::string, Setter>> hostSetters = {
    {"ip", &HostData::IP},
    {"mac", &HostData::MAC},
    {"hostname", &HostData::Hostname},
    {"uid", &HostData::HostUID},
    {"id", &HostData::HostID},
    {"machine_domain", &HostData::MachineDomain},
    {"machine_type", &HostData::MachineType},
    {"os_version", &HostData::OS_Version},
    {"os_type", &HostData::OS_Type},
    {"criticality", &HostData::HostCriticality},
    {"status", &HostData::Status},
    {"cid", &HostData::CustomerID},
    {"desc", &HostData::Desc},
    {"source", &HostData::Source},
};

}  // namespace

Row ConvertHostRecordToMap(const Selection& selected, const HostData& h) {
  Row row{{"ip", h.IP}};
  if (Admits(selected, "mac")) row["mac"] = OrDash(connectors::domain::NormalizeMAC(h.MAC));
  for (const auto& [col, field] : hostSetters) {
    if (col == "ip" || col == "mac" || !Admits(selected, col)) continue;
    row[col] = OrDash(h.*field);
  }
  return row;
}

std::pair<std::vector<std::string>, std::vector<Row>> ConvertHostData(const std::vector<HostData>& hosts,
                                                                      const Selection& selected) {
  std::vector<std::string> cols = {"ip"};
  if (selected) cols.insert(cols.end(), selected->begin(), selected->end());
  std::vector<Row> rows;
  rows.reserve(hosts.size());
  for (const HostData& h : hosts) rows.push_back(ConvertHostRecordToMap(selected, h));
  return {cols, rows};
}

util::Status ProcessHostData(shared_libs::tsv_utils::DelimitedWriter& w, const std::vector<HostData>& hosts,
                             const Selection& selected) {
  if (hosts.empty()) return util::Fail("no host data to process");
  auto [cols, rows] = ConvertHostData(hosts, selected);
  if (auto st = WriteTSVFile(w, cols, rows); !st) return util::Fail(util::Errorf("writing inputData: %w", st.error()));
  return util::Ok();
}

util::Status FillHostDataFromMap(HostData& host, const shared_libs::tsv_utils::Record& record) {
  for (const auto& [col, field] : hostSetters) {
    auto it = record.find(col);
    if (it == record.end()) continue;
    if (const auto* s = std::get_if<std::string>(&it->second)) {
      host.*field = *s;
    } else if (std::holds_alternative<std::monostate>(it->second)) {
      host.*field = "";
    } else {
      host.*field = shared_libs::tsv_utils::valueOrDash(it->second);
    }
  }
  return util::Ok();
}

util::Status Hosts::WriteRecord(const shared_libs::tsv_utils::Record& record) {
  HostData h;
  (void)FillHostDataFromMap(h, record);
  std::lock_guard lock(mu_);
  hosts_.push_back(std::move(h));
  return util::Ok();
}

std::vector<HostData> Hosts::Snapshot() const {
  std::lock_guard lock(mu_);
  return hosts_;
}

util::Status WriteTSVFile(shared_libs::tsv_utils::DelimitedWriter& w, const std::vector<std::string>& columns,
                          const std::vector<Row>& rows) {
  if (auto st = w.WriteHeader(); !st) {
    std::string joined;
    for (size_t i = 0; i < w.Headers.size(); ++i) joined += (i ? "," : "") + w.Headers[i];
    return util::Fail(util::Errorf("writing headers %q: %w", joined, st.error()));
  }
  (void)columns;  // the writer's own ordered list is what is written
  std::vector<std::string> cells;
  for (const Row& row : rows) {
    cells.clear();
    for (const std::string& h : w.Headers) {
      auto it = row.find(h);
      cells.push_back(it == row.end() ? std::string() : it->second);
    }
    if (auto st = w.WriteCells(cells); !st) return util::Fail(util::Errorf("writing record: %w", st.error()));
  }
  return util::Ok();
}

}  // namespace tavrin::connectors::integrations
