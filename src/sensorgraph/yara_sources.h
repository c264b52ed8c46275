// The check of an uploaded YARA rule file that validateYaraFile answers
// and that createYaraSource and updateYaraSource run before they store a
// file while the server enforces checked rule files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/graphql/scalars.h"

namespace tavrin::sensorgraph {

// The largest rule file that is checked: parsing is work any permitted
// session may ask for, and a rule file is far smaller.
inline constexpr uint64_t kMaxYaraValidationBytes = uint64_t{64} << 20;

// The failure's text, or nullopt for valid rules: "YARA file is larger than
// %d bytes"; for an upload held in memory, a 0600 file "validate-yara-*"
// in $TMPDIR (else "/tmp"), removed on every path ("Unable to validate
// yara: %v", "unable to read yara rules %q for validation: %v"); a spooled
// upload is checked in place; then "YARA file is not valid: %v", naming
// the upload's file name where the parser names the file checked.
std::optional<std::string> ValidateYaraUpload(const graphql::Upload& u);

}  // namespace tavrin::sensorgraph
