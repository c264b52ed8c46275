// What a sensor reports as its installed Zeek packages, in the form the
// bundle decision of the configuration delta needs: whether it runs custom
// (unsigned) packages at all, and whether exactly a bundle's are installed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "domain/records.h"
#include "lib/metadata/apirecords.h"

namespace tavrin::sensorapi::configuration {

class InstalledPackageInfo {
 public:
  void AddPackages(const std::vector<metadata::MorskApidPackageInfo>& packages);
  bool HasCustomPackages() const { return customPackageCount > 0; }
  // True without a bundle or its package list; otherwise the custom count
  // must equal the bundle's package count and every bundle package must
  // have a record of its name with the same version (exact text) and, when
  // the bundle gives one, the same revision.
  bool HasAllCustomPackagesInstalled(const domain::Bundle* bundle) const;
  // "Installed Packages: <total>" and the records by name (debug logs).
  std::string String() const;

 private:
  std::map<std::string, std::vector<metadata::MorskApidPackageInfo>> installedPackages;
  int customPackageCount = 0;
  int totalCount = 0;
};

}  // namespace tavrin::sensorapi::configuration
