// Connector input: answers checked against a connector's forms, secrets
// opened from their stored form, and the merge of delivered TSV files.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "connectors/shared-libs/encryption/encryption.h"
#include "connectors/shared-libs/tsv-utils/merger.h"
#include "connectors/ui/models/forms.h"
#include "connectors/ui/validation/validation.h"
#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "lib/util/hex.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/record.h"

namespace tavrin::fuzz {

int FuzzConnectorValidation(const uint8_t* data, size_t size) {
  QuietLogs();
  // "<connector JSON>\0<answers JSON>"
  auto parts = SplitParts(AsText(data, size), 2);
  connectors::ui::models::AppConnector connector;
  if (!vxjson::Decode(parts[0], connector)) return 0;
  connectors::ui::models::JSON answers = vxjson::JSONObject::New();
  if (parts.size() > 1 && !vxjson::Decode(parts[1], answers)) return 0;
  if (answers.IsAbsent()) answers = vxjson::JSONObject::New();
  (void)connectors::ui::validation::ValidateConnectorInput(answers, connector);
  // The filled answers are stored: they must still be writable JSON.
  Check(vxjson::Encode(vxjson::JSONValue(answers)).has_value(), "filled answers cannot be written");
  return 0;
}

namespace {
// A fixed 32-byte key: "0123456789abcdef0123456789abcdef".
constexpr std::string_view kKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
}  // namespace

int FuzzSecretDecrypt(const uint8_t* data, size_t size) {
  namespace enc = connectors::shared_libs::encryption;
  std::string_view text = AsText(data, size);
  // As the stored hexadecimal form.
  (void)util::HexDecode(text);
  (void)util::HexDecode(text, {.lower_case_only = true});
  (void)enc::Decrypt(kKey, text);
  (void)enc::DecryptJSONValue(kKey, text);
  // As the raw nonce and sealed text, past the hexadecimal layer.
  std::string hex = util::HexEncode(text);
  auto decoded = util::HexDecode(hex, {.lower_case_only = true});
  Check(decoded.has_value() && *decoded == text, "hexadecimal text does not read back");
  (void)enc::Decrypt(kKey, hex);
  // As a key.
  (void)enc::Decrypt(text, "00");
  // What is sealed opens again.
  if (auto sealed = enc::EncryptToHex(kKey, text)) {
    auto opened = enc::Decrypt(kKey, *sealed);
    Check(opened.has_value() && *opened == text, "a sealed secret does not open to its clear text");
  }
  return 0;
}

int FuzzTSVMerge(const uint8_t* data, size_t size) {
  QuietLogs();
  ClearScratch();
  // "<type selector byte><file 1>\0<file 2>\0<file 3>"
  static const connectors::shared_libs::tsv_utils::MergeType kTypes[] = {
      connectors::shared_libs::tsv_utils::MergeTypeGeneric, connectors::shared_libs::tsv_utils::MergeTypeInput,
      connectors::shared_libs::tsv_utils::MergeTypeIntel};
  std::string_view text = AsText(data, size);
  connectors::shared_libs::tsv_utils::MergeType type = connectors::shared_libs::tsv_utils::MergeTypeGeneric;
  if (!text.empty()) {
    type = kTypes[static_cast<unsigned char>(text[0]) % 3];
    text.remove_prefix(1);
  }
  std::vector<std::string> files;
  int n = 0;
  for (std::string_view part : SplitParts(text, 3))
    files.push_back(WriteScratchFile("in" + std::to_string(n++) + ".tsv", part).string());
  const std::string out_dir = (ScratchDir() / "out").string();
  auto merger = connectors::shared_libs::tsv_utils::NewMerger(out_dir, "merged.tsv", files, false, type);
  Check(merger.has_value(), "a merger over existing files cannot be made");
  auto result = merger->Merge();
  if (!result) return 0;
  std::error_code ec;
  Check(std::filesystem::is_regular_file(result->OutputPath, ec), "a merge reports an output that is not there");
  Check(result->TotalDataRows >= 0, "a merge counts negative rows");
  return 0;
}

}  // namespace tavrin::fuzz
