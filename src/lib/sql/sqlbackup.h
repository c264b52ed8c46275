// Online copy of a live SQLite database into a file.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "lib/sql/sql.h"

namespace tavrin::sql {

// The source or the destination stayed busy or locked for every try.
inline const util::Error ErrBackupBusy = util::Error::Sentinel("source or destination database stayed busy");

struct BackupOptions {
  // The copy is tried again while SQLite answers busy or locked, waiting
  // retry_wait between tries, up to max_tries tries and at most max_wait in
  // all; then it fails with ErrBackupBusy on its chain.
  int max_tries = 12;
  std::chrono::milliseconds retry_wait{5000};
  std::chrono::milliseconds max_wait{60000};
};

// Copies the "main" database of `source` into the file `dest_path` (created
// when missing, its content replaced) while other tasks keep writing to the
// source: the copy is a consistent snapshot. `stop` cancels the wait for a
// source connection and the waits between tries.
util::Status SQLBackupDB(std::stop_token stop, Database& source, const std::string& dest_path,
                         const BackupOptions& options = {});

}  // namespace tavrin::sql
