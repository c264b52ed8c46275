// What a Zeek package bundle holds: its packages by name, each with the
// commit the bundle pins.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "lib/vxjson/record.h"

namespace tavrin::datastructures {

struct PkgInfo {
  std::string Name;
  std::string Description;
  std::string Version;
  std::vector<std::string> Tags;  // null when the metadata has none
  std::string SourceBranch;
  std::string SourceRepo;
  std::string Revision;
  std::string TestCommand;  // not serialised
  std::string ScriptDir;    // not serialised

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("name", &PkgInfo::Name), Field("description", &PkgInfo::Description),
                          Field("version", &PkgInfo::Version), Field("tags", &PkgInfo::Tags, vxjson::NullIfEmpty),
                          Field("source-branch", &PkgInfo::SourceBranch), Field("source-repo", &PkgInfo::SourceRepo),
                          Field("revision", &PkgInfo::Revision));
  }

  // The record as indented JSON.
  std::string String() const;
};

struct BundleInfo {
  std::string Name;  // the bundle file's base name; not serialised
  std::map<std::string, PkgInfo> Packages;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("packages", &BundleInfo::Packages));
  }

  // "Name: <name>" and the packages with their revisions.
  std::string String() const;
};

}  // namespace tavrin::datastructures
