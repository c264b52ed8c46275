// What the members of the domain's most used records mean, for the API
// document. The tables live in recorddocs.cpp, not beside the records in
// records.h: most of the tree includes that header, and a change of a
// description compiles this one file.
#pragma once

#include <vector>

#include "lib/vxjson/fielddoc.h"

namespace tavrin::domain {

const std::vector<vxjson::TypeDocs>& RecordDocs();

}  // namespace tavrin::domain
