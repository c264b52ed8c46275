// Writes refused for want of space. The layers that make such failures mark
// them where they are made: a file write failing with ENOSPC or EDQUOT
// (fileapi's PathFailure, the web server's body files, the audit file),
// SQLite's SQLITE_FULL and PostgreSQL's disk_full (lib/sql). A marked error
// carries ErrNoSpace on its chain, so that any caller can tell it apart
// (Is), and is counted process-wide, so that the web server can tell a
// request that failed while the storage ran full from one that failed
// otherwise, whatever reply its handler made of the failure.
#pragma once

#include <cstdint>

#include "lib/util/error.h"

namespace tavrin::util {

inline const Error ErrNoSpace = Error::Sentinel("insufficient storage");

// `e` with ErrNoSpace on its chain (its text and payloads unchanged),
// counted; an error marked already is returned as it is.
Error MarkNoSpace(Error e);
// MarkNoSpace(e) when `err` says the storage is full, else `e` as it is.
Error MarkIfNoSpace(Error e, int err);
bool IsNoSpaceErrno(int err);
// How many marked failures the process has made since it started.
uint64_t NoSpaceCount();

}  // namespace tavrin::util
