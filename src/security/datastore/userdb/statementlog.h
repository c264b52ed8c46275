// The store's statement log: every statement, with its duration and row
// count, on the "AdminDB" log subsystem at DEBUG level; statements that take
// 200 ms or more also when only warnings are on. Statements are logged with
// their placeholders and never with their values, so hashes, secrets and
// settings stay out of the log.
#pragma once

#include <memory>

#include "lib/sql/sql.h"

namespace tavrin::security::datastore::userdb {

std::shared_ptr<sql::Database> WithStatementLog(std::shared_ptr<sql::Database> db);

}  // namespace tavrin::security::datastore::userdb
