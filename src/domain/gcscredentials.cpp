/*
 * Decodes an uploaded key once into a JSON object, runs the checks on that object from the outside
 * in, and hands the text back unparsed, so formatting and extra members survive.
 */
#include "domain/gcscredentials.h"

#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/value.h"

namespace tavrin::domain {

util::Result<std::string> ValidateGCSCredentials(std::string bytes) {
  if (bytes.empty()) return util::Fail("credentials JSON is empty");
  vxjson::JSONObject key;
  if (auto st = vxjson::Decode(bytes, key); !st)
    return util::Fail(util::Errorf("credentials JSON is not valid JSON: %w", st.error()));
  if (!key.Contains("type") || key.AsString("type") != "service_account")
    return util::Fail("credentials JSON is not a valid service account");
  // Fields are tested in this order and the first fault ends the check: with only "type" present,
  // the error names "project_id" and says nothing of the other two.
  for (const char* field : {"project_id", "private_key", "client_email"}) {
    const vxjson::JSONValue* v = key.Find(field);
    if (!v) return util::Fail(util::Sprintf("credentials JSON missing required field: %s", field));
    if (v->IsNull()) return util::Fail(util::Sprintf("credentials JSON required field %s is null", field));
    if (const std::string* s = v->string_if(); s && util::TrimSpace(*s).empty())
      return util::Fail(util::Sprintf("credentials JSON required field %s is empty", field));
  }
  return bytes;
}

}  // namespace tavrin::domain
