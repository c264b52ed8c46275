// The strict password policy: rules on a new password alone, and how many
// positions a new password must change compared with the old one. Both read
// the current server settings on every call and refuse with an HTTP 400 error
// whose message is the broken rule's text.
#pragma once

#include <string_view>

#include "lib/util/error.h"

namespace tavrin::serversettings {
struct PropertySet;
}

namespace tavrin::security::authz {

// Under the switch "mode.password.strict": minimum and maximum length (in
// bytes of the UTF-8 text), upper- and lower-case letters, a number, one of
// the special characters "_~!@#$%^&*()", and not a single common word.
util::Status ValidatePassword(std::string_view password);
util::Status ValidatePassword(const serversettings::PropertySet& settings, std::string_view password);

// Under its own switch "strict_pw.min_char_diff.enable": the byte positions
// where the two differ (positions past the end of the shorter one count) must
// reach the minimum. An empty old password passes.
util::Status ValidatePasswordCharacterDifference(std::string_view old_password, std::string_view new_password);
util::Status ValidatePasswordCharacterDifference(const serversettings::PropertySet& settings,
                                                 std::string_view old_password, std::string_view new_password);

// Whether a word (lower-cased as the check does) is in the common-word list.
bool IsCommonWord(std::string_view word);

}  // namespace tavrin::security::authz
