// Re-indenting the pretty JSON form for stored and exported documents that
// are written with four spaces per level.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::vxjson {

// The pretty form (two spaces per level) with four spaces per level. Only
// structure starts a line (line breaks inside texts are escaped), so the
// leading blanks of each line are exactly its indentation.
std::string FourSpaceIndent(std::string_view pretty);

}  // namespace tavrin::vxjson
