/*
 * Defines the records' JSON codecs out of line and renders a User as JSON text.
 */
#include "security/datastore/userdb/records.h"

namespace tavrin::security::datastore::userdb {

VXJSON_DEFINE_OUT_OF_LINE_CODEC(Role)
VXJSON_DEFINE_OUT_OF_LINE_CODEC(AuthProvider)
VXJSON_DEFINE_OUT_OF_LINE_CODEC(Oauth2Client)
VXJSON_DEFINE_OUT_OF_LINE_CODEC(User)

std::string User::String() const {
  // Blanking happens on a copy, so the record keeps its passwords.
  User shown = *this;
  shown.Password.clear();
  shown.CurrentPassword.clear();
  auto text = vxjson::Encode(shown);
  return text ? *text : std::string();
}

}  // namespace tavrin::security::datastore::userdb
