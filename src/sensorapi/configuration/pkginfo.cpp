/*
 * Groups a sensor's reported packages by name and decides whether they satisfy a bundle.
 * AddPackages fills the map and both counts together, and repeated calls add up; the matching and
 * the text dump only read them. The custom count is of records, not of distinct names.
 */
#include "sensorapi/configuration/pkginfo.h"

#include "lib/logctl/logctl.h"

namespace tavrin::sensorapi::configuration {

void InstalledPackageInfo::AddPackages(const std::vector<metadata::MorskApidPackageInfo>& packages) {
  for (const auto& p : packages) {
    installedPackages[p.Name].push_back(p);
    if (p.IsCustomPackage()) ++customPackageCount;
    ++totalCount;
  }
}

bool InstalledPackageInfo::HasAllCustomPackagesInstalled(const domain::Bundle* bundle) const {
  if (!bundle || !bundle->Metadata) return true;
  const auto& wanted = bundle->Metadata->Packages;
  // Rules out extra custom packages before names are compared: custom records of a 0.9 and a 1.2
  // count as 2, so a bundle wanting only a 1.2 is refused here.
  if (static_cast<size_t>(customPackageCount) != wanted.size()) return false;
  for (const auto& [name, want] : wanted) {
    bool satisfied = false;
    if (auto it = installedPackages.find(name); it != installedPackages.end()) {
      for (const auto& have : it->second) {
        if (have.Name != want.Name || have.Version != want.Version) continue;
        if (want.Revision.empty() || have.Revision == want.Revision) {
          satisfied = true;
          break;
        }
        // Same name and version but another revision: the search goes on, since a later record of
        // this name may still match.
        logctl::Debugf("PACKAGE REV MISMATCH for %v have: %v want: %v", name, have.Revision, want.Revision);
      }
      if (!satisfied) logctl::Debugf("No sensor packages suited for satisfying %v", name);
    }
    if (!satisfied) {
      logctl::Debugf("package is missing from list %v", name);
      return false;
    }
  }
  return true;
}

std::string InstalledPackageInfo::String() const {
  std::string out = "Installed Packages: " + std::to_string(totalCount);
  for (const auto& [name, records] : installedPackages) {
    out += "\n\t" + name + ":";
    for (const auto& r : records) {
      out += "\n\t\tName: " + r.Name;
      out += "\n\t\tPackageName: " + r.PackageName;
      out += "\n\t\tRevision: " + r.Revision;
      out += std::string("\n\t\tSigned: ") + (r.Signed ? "true" : "false");
    }
  }
  return out + "\n";
}

}  // namespace tavrin::sensorapi::configuration
