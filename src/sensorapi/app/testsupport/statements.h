// The statement counter of the store's test support, under the name the
// API tests use.
#pragma once

#include "sensordb/testsupport/statements.h"

namespace tavrin::sensorapi::app::testsupport {

using sensordb::testsupport::StatementCounter;

}  // namespace tavrin::sensorapi::app::testsupport
