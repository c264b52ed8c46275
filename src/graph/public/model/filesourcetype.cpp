/*
 * Converts between the enum's text and store names, with a different check in each direction.
 * UnmarshalJSON only establishes that the bytes are a quoted text, then leaves the enum check to
 * UnmarshalGQL. Marshalling writes whatever value is held, valid or not. ToFileStore checks the
 * converted name against the stores rather than calling IsValid, so it accepts two names the enum
 * refuses.
 */
#include "graph/public/model/filesourcetype.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"

namespace tavrin::graph::publicmodel {

namespace {

// Each value must turn into an entry of kStores when lowered and hyphenated. One added only here
// would pass IsValid and then fail in ToFileStore.
constexpr std::array<std::string_view, 14> kValues = {
    "CA_BUNDLES", "GCS_KEY", "INPUT", "INTEL", "KAFKA", "RESOURCE", "ZORPAPCAP", "SURICATA_CLASSIFICATION",
    "SURICATA_CONFIGURATION_FILES", "SURICATA_REFERENCE", "SURICATA", "SURICATA_THRESHOLD", "SURICATA_YAML", "YARA"};

// The stores a file source may name, and the two the server keeps for
// itself (the mutations refuse those).
constexpr std::array<std::string_view, 16> kStores = {
    "ca-bundles", "gcs-key", "input", "intel", "kafka", "resource", "zorpapcap", "suricata-classification",
    "suricata-configuration-files", "suricata-reference", "suricata", "suricata-threshold", "suricata-yaml", "yara",
    "exporter-icon", "sensor-metadata"};

util::Error NotValid(std::string_view text) { return util::Error(util::Sprintf("%s is not a valid FileSourceType", text)); }

}  // namespace

bool FileSourceType::IsValid() const {
  return std::find(kValues.begin(), kValues.end(), value) != kValues.end();
}

util::Result<FileSourceType> FileSourceType::UnmarshalGQL(const vxjson::JSONValue& v) {
  const std::string* s = v.string_if();
  if (!s) return util::Fail("enums must be strings");
  FileSourceType t{*s};
  if (!t.IsValid()) return util::Fail(NotValid(*s));
  return t;
}

std::string FileSourceType::MarshalGQL() const {
  std::string out;
  vxjson::AppendJSONString(out, value);
  return out;
}

util::Result<FileSourceType> FileSourceType::UnmarshalJSON(std::string_view bytes) {
  vxjson::JSONValue text;
  // The size test guards front() against empty bytes. The first byte must be the quote itself, so
  // leading white space is refused.
  if (bytes.size() < 2 || bytes.front() != '"' || !vxjson::Decode(bytes, text) || !text.string_if())
    return util::Fail("invalid syntax");
  return UnmarshalGQL(text);
}

util::Result<domain::FileStoreName> ToFileStore(const std::optional<FileSourceType>& t) {
  if (!t) return util::Fail("file source type is nil");
  std::string store = t->value;
  // SURICATA_YAML becomes suricata-yaml. The cast to unsigned char is needed because std::tolower
  // is undefined for negative values.
  for (char& c : store) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The error quotes the text as it was given, not the converted name.
  if (std::find(kStores.begin(), kStores.end(), store) == kStores.end()) return util::Fail(NotValid(t->value));
  return store;
}

std::string FromFileStore(std::string_view store) {
  std::string out(store);
  for (char& c : out) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace tavrin::graph::publicmodel
