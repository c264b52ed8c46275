/*
 * Renders the records as text: a package as indented JSON, a bundle as a plain listing of packages
 * in name order.
 */
#include "lib/datastructures/bundle.h"

namespace tavrin::datastructures {

std::string PkgInfo::String() const { return vxjson::MustEncodePretty(*this); }

std::string BundleInfo::String() const {
  std::string s = "Name: " + Name;
  if (Packages.empty()) return s + "\n Packages: []";
  s += "\n Packages: [\n";
  for (const auto& [name, pkg] : Packages) s += "   Name: " + name + "\n   REV: " + pkg.Revision + "\n";
  return s + "]";
}

}  // namespace tavrin::datastructures
