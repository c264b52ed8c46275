// Shared by the row converters of this package: column selection and the
// Zeek TSV form of an empty cell.
#pragma once

#include <string>

#include "connectors/integrations/records.h"

namespace tavrin::connectors::integrations::columns {

// Whether the selection (none: every column) takes the column.
inline bool Admits(const Selection& s, const std::string& col) { return !s || s->count(col) > 0; }

// An empty cell as Zeek writes it.
inline std::string OrDash(const std::string& v) { return v.empty() ? "-" : v; }

}  // namespace tavrin::connectors::integrations::columns
