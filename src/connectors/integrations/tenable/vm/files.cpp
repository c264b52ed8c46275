/*
 * Turns the stored assets and findings into two tab-separated files and hands them to the run.
 * Each exporter creates a temporary file, streams records from the store through a converter that
 * drops unusable ones, and passes the finished file on under its final name; after a failure the
 * file is removed instead. One set of selected fields decides both the columns and the values the
 * converters fill in. Host rows are written one by one, while findings are merged by address,
 * which works only if the store returns them in address order.
 */
#include <set>
#include <utility>
#include <vector>

#include "connectors/domain/helpers.h"
#include "connectors/integrations/tenable/vm/vm.h"
#include "connectors/runs/runs.h"
#include "lib/fileapi/fileapi.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"

namespace tavrin::connectors::integrations::tenable::vm {

namespace {

using util::Errorf;
using util::Fail;
using util::Ok;
using util::Status;

// The set drops repeated keys and sorts the rest. An empty list gives an empty set and not an
// absent one, which Pick needs because it dereferences without a check.
Selection Selected(const std::vector<std::string>& keys) { return std::set<std::string>(keys.begin(), keys.end()); }

std::string First(const std::vector<std::string>& list) { return list.empty() ? std::string() : list.front(); }

// The value is worked out by the caller even when its column isn't selected; it is then dropped
// and the field stays empty.
std::string Pick(const Selection& s, const char* key, std::string value) {
  return s->count(key) ? std::move(value) : std::string();
}

// A failed file goes, whatever step failed.
void Discard(runs::OutputFile& out) {
  // The writer goes before the file is closed, so it can't outlive the file it writes to.
  out.Writer.reset();
  if (out.File) (void)out.File->Close();
  out.File.reset();
  // A failed removal is only logged, so the caller still returns the error that led here.
  if (auto st = fileapi::Default()->Remove(out.Path); !st)
    logctl::Errorf("unable to remove tmp file %q: %v", out.Path, st.error());
}

// Takes over cleaning up: if the checksum fails the file is discarded here, and callers must not
// do it again. The format in done has to take two strings, the path and the checksum.
Status HandOver(const InputData& input, runs::OutputFile& out, const char* name, const char* done) {
  auto sum = out.Writer->Sha256();
  if (!sum) {
    Discard(out);
    return Fail(Errorf("unable to calculate sha256: %w", sum.error()));
  }
  logctl::Debugf(done, out.Path, *sum);
  runs::HandOver(input.Run, out, std::nullopt, name);
  return Ok();
}

}  // namespace

// An empty result means that the record is skipped, not that the export failed. The first IPv4
// address is used, and the first IPv6 address only if there is no IPv4 at all.
std::optional<HostData> ConvertAssetToHostDataVM(const DbAssetDataVM& a, const Selection& selected) {
  if (a.IPv4.empty() && a.IPv6.empty()) {
    logctl::Warnf("Asset record missing Network data (ID: %s), skipping", a.ID);
    return std::nullopt;
  }
  std::string ip = a.IPv4.empty() ? a.IPv6.front() : a.IPv4.front();
  // A list can hold an empty string in first place. Later entries are not tried.
  if (ip.empty()) {
    logctl::Warnf("Asset record missing IP address (ID: %s), skipping", a.ID);
    return std::nullopt;
  }
  std::string hostname = a.Hostname.empty() ? First(a.FQDN) : a.Hostname.front();
  // Designated initializers must keep the order in which HostData declares its fields. Criticality
  // gets one decimal, so 7.26 becomes "7.3"; zero or less leaves the field empty.
  return HostData{
      .IP = std::move(ip),
      .MAC = Pick(selected, "mac", First(a.MACAddress)),
      .Hostname = Pick(selected, "hostname", std::move(hostname)),
      .HostUID = Pick(selected, "uid", a.ID),
      .MachineDomain = Pick(selected, "machine_domain", First(a.FQDN)),
      .OS_Version = Pick(selected, "os_version", domain::NormalizeString(vxjson::JSONValue(First(a.OperatingSystem)))),
      .HostCriticality = Pick(selected, "criticality", a.Criticality > 0 ? util::Sprintf("%.1f", a.Criticality) : ""),
      .Source = Pick(selected, "source", std::string(kSource)),
  };
}

// Needs an address, a severity and at least one CVE. Unlike in the host rows, the criticality here
// is the severity word of the finding and not a number.
std::optional<CVEdata> ConvertVulnToCVEDataVM(const VulnerabilityDataVM& v, const Selection& selected) {
  if (v.Asset.IPv4.empty() || v.Severity.empty() || v.Plugin.CVE.empty()) return std::nullopt;
  std::string cves;
  for (size_t i = 0; i < v.Plugin.CVE.size(); ++i) cves += (i ? "," : "") + v.Plugin.CVE[i];
  return CVEdata{
      .IP = v.Asset.IPv4,
      .Hostname = Pick(selected, "hostname", v.Asset.Hostname),
      .HostUID = Pick(selected, "uid", v.Asset.UUID),
      .HostCriticality = Pick(selected, "criticality", v.Severity),
      .MachineDomain = Pick(selected, "machine_domain", v.Asset.FQDN),
      .OSVersion =
          Pick(selected, "os_version", domain::NormalizeString(vxjson::JSONValue(First(v.Asset.OperatingSystem)))),
      .Source = Pick(selected, "source", std::string(kSource)),
      .CVE_List = std::move(cves),
  };
}

Status exportAssetsFromDatabaseVM(const Context& ctx, SqliteDBVM& store, const InputData& input) {
  const Selection selected = Selected(input.HostEnrichmentFieldsVM);
  std::vector<std::string> columns = {"ip"};
  columns.insert(columns.end(), selected->begin(), selected->end());
  auto out = runs::CreateOutputFile(input.Run.TmpPath, "tenablevm-hosts-*.tsv", std::move(columns));
  if (!out) return Fail(Errorf("unable to create tmp file: %w", out.error()));
  // Rows are written as the assets are read, so the store is never held
  // in memory.
  int64_t read = 0, written = 0;
  // Write errors pass through ForEachAsset and come out as its status, like errors of the store
  // itself. Keeping them apart here lets the checks below report the right cause.
  std::optional<util::Error> write_error;
  auto st = store.ForEachAsset(ctx, [&](DbAssetDataVM a) -> Status {
    ++read;
    auto host = ConvertAssetToHostDataVM(a, selected);
    // Returning Ok keeps the walk going past a skipped asset; it counts as read but not as
    // written.
    if (!host) return Ok();
    if (auto w = WriteTSVFile(*out->Writer, {}, {ConvertHostRecordToMap(selected, *host)}); !w) {
      write_error = w.error();
      return w;
    }
    ++written;
    return Ok();
  });
  if (write_error) {
    Discard(*out);
    return Fail(Errorf("failed to process host data: %w", Errorf("writing inputData: %w", *write_error)));
  }
  if (!st) {
    Discard(*out);
    return Fail(Errorf("failed to get assets from database: %w", st.error()));
  }
  logctl::Debugf("Retrieved %d assets from database", read);
  // Assets that were all skipped count as no data too. A host file without rows is an error,
  // whereas the CVE file may consist of its header alone.
  if (written == 0) {
    Discard(*out);
    return Fail(Errorf("failed to process host data: %w", util::Error("no host data to process")));
  }
  return HandOver(input, *out, "hosts_data.tsv", "Successfully exported assets from database, file: %s, sha256: %s");
}

Status exportVulnsFromDatabaseVM(const Context& ctx, SqliteDBVM& store, const InputData& input) {
  const Selection selected = Selected(input.CVEEnrichmentFieldsVM);
  std::vector<std::string> columns = {"ip", "cve_list"};
  columns.insert(columns.end(), selected->begin(), selected->end());
  auto out = runs::CreateOutputFile(input.Run.TmpPath, "tenablevm-vulns-*.tsv", std::move(columns));
  if (!out) return Fail(Errorf("unable to create tmp file: %w", out.error()));
  // The findings arrive ordered by address; the rows of one address are
  // merged and written before the next address's begin, which gives the
  // bytes of merging them all at once without holding them all.
  int64_t read = 0;
  // Set once anything has been flushed. If no finding gave a row, it is still false at the end and
  // forces one flush with an empty merger, so the file is finished as an empty one.
  bool any = false;
  CVEMerger merger;
  std::string key;
  std::optional<util::Error> write_error;
  // The same merger is filled again afterwards, so ProcessCVEData has to leave it empty, or an
  // address would be written twice.
  auto flush = [&]() -> Status {
    any = true;
    auto w = ProcessCVEData(*out->Writer, merger, selected);
    if (!w) write_error = w.error();
    return w;
  };
  auto st = store.ForEachOpenVulnerability(ctx, VulnOrder::kAddress, [&](VulnerabilityDataVM v) -> Status {
    ++read;
    auto row = ConvertVulnToCVEDataVM(v, selected);
    if (!row) return Ok();
    // Rows are grouped by this key and not by the address as spelled. For rows with keys A, A, B
    // the first finds an empty merger, the second has the same key, and the third writes A before
    // B is added.
    std::string k = AddressKey(row->IP);
    if (k != key && !merger.Empty())
      if (auto w = flush(); !w) return w;
    key = std::move(k);
    merger.Add(*row);
    return Ok();
  });
  // Writes the last address, which no later row pushes out. After a failed walk nothing more is
  // written.
  if (st && (!merger.Empty() || !any)) st = flush();
  // Checked before st, because a failed flush also makes st fail and would be blamed on the
  // database.
  if (write_error) {
    Discard(*out);
    return Fail(Errorf("failed to process CVE data: %w", *write_error));
  }
  if (!st) {
    Discard(*out);
    return Fail(Errorf("failed to get vulnerabilities from database: %w", st.error()));
  }
  logctl::Debugf("Retrieved %d vulnerabilities from database", read);
  return HandOver(input, *out, "cve_data.tsv",
                  "Successfully exported vulnerabilities from database, file: %s, sha256: %s");
}

}  // namespace tavrin::connectors::integrations::tenable::vm
