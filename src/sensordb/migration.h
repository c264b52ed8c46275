// The schema steps of the sensor database, shared by the step list and the
// store's tests.
#pragma once

#include <array>
#include <string_view>

namespace tavrin::sensordb {

// The legacy stores of allow-list files that step 53 adds and step 62 folds
// into the store "input"; a file-ID parameter of one is its name followed by
// "-file-id".
inline constexpr std::array<std::string_view, 11> kLegacyAllowListStores = {
    "bzar-allowlist", "conn-allowlist", "dns-allowlist", "http-allowlist", "kerberos-allowlist", "ntlm-allowlist",
    "rdp-allowlist",  "smb-allowlist",  "ssh-allowlist", "ssl-allowlist",  "generated-allowlist"};

// The number of schema steps: the store's schema version.
inline constexpr size_t kSchemaSteps = 153;

}  // namespace tavrin::sensordb
