// What the routes that move whole files (offline images, server backups)
// share: the full-disk test of a failure.
#pragma once

#include "lib/util/error.h"

namespace tavrin::sensorapi::app {

// Whether a file operation on the chain (wrapped or joined) failed with
// "no space left on device".
bool IsNoSpace(const util::Error& e);

}  // namespace tavrin::sensorapi::app
