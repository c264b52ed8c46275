// The reply record of a stored file, shared by the routes that store files
// (the file manager's uploads, the YARA rule-file upload).
#pragma once

#include <cstdint>
#include <string>

#include "domain/files.h"
#include "lib/vxjson/record.h"

namespace tavrin::sensorapi::app {

// Empty members are left out.
struct apiFileInfo {
  std::string Desc;
  std::string Hash;
  int64_t ID = 0;
  std::string Name;
  int64_t SizeBytes = 0;
  std::string TenantID;

  template <class R = apiFileInfo>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("desc", &R::Desc, OmitEmpty), Field("hash", &R::Hash, OmitEmpty),
                          Field("id", &R::ID, OmitEmpty), Field("name", &R::Name, OmitEmpty),
                          Field("sizeBytes", &R::SizeBytes, OmitEmpty), Field("tenantID", &R::TenantID, OmitEmpty));
  }
};

inline apiFileInfo InfoOf(const domain::FileMgrFile& f) {
  return apiFileInfo{f.Desc, f.Hash, f.ID, f.Name, static_cast<int64_t>(f.SizeBytes), f.TenantID.value_or("")};
}

}  // namespace tavrin::sensorapi::app
