// The layout of a capture store: which directories are day directories.
#pragma once

#include <string_view>

namespace tavrin::zpcapkit::file {

// Whether the path ends in a date written as four digits, "-", two digits,
// "-", two digits ("caps/2024-05-01", also "old-2024-05-01"). The digits
// are not checked as a calendar date.
bool IsIndexDir(std::string_view path);

}  // namespace tavrin::zpcapkit::file
