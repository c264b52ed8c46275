// Reading a whole file into memory, for the small files a program reads at
// start (configuration, schemas).
#pragma once

#include <string>

#include "lib/util/error.h"

namespace tavrin::util {

// The bytes of the file. Failures read "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace tavrin::util
