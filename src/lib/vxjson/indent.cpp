/*
 * Doubles the leading blanks of each line in one pass over the text, copying all other characters
 * through unchanged.
 */
#include "lib/vxjson/indent.h"

namespace tavrin::vxjson {

std::string FourSpaceIndent(std::string_view pretty) {
  std::string out;
  out.reserve(pretty.size() * 5 / 4);
  bool line_start = true;
  for (char c : pretty) {
    if (line_start && c == ' ') {
      out += "  ";
      continue;
    }
    line_start = c == '\n';
    out += c;
  }
  return out;
}

}  // namespace tavrin::vxjson
