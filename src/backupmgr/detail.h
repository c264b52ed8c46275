// Path helpers the backup's files share.
#pragma once

#include <string>

namespace tavrin::backupmgr::detail {

inline std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// SQLite keeps a database's recent changes and its locks in files beside it;
// a database moved without them loses the changes, and a restored database
// that found the old ones beside it would take them for its own.
inline constexpr const char* kSideFiles[] = {"-wal", "-shm", "-journal"};

}  // namespace tavrin::backupmgr::detail
