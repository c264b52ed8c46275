/*
 * Checks a new password against the strict rules held in the server settings, and separately
 * against the old password. The overloads without settings pass the shared ones on to those that
 * do the work. Rules run in a fixed order and the first broken one ends the check, so a caller
 * sees one message at a time. Character rules share a single pass over the text, while the
 * common-word rule looks the whole password up in a set that is loaded on first use.
 */
#include "security/authz/password.h"

#include <unicode/uchar.h>

#include <mutex>
#include <unordered_set>

#include "lib/logctl/logctl.h"
#include "lib/util/resources.h"
#include "lib/util/text.h"
#include "lib/util/utf8.h"
#include "lib/webctx/webctx.h"
#include "serversettings/serversettings.h"

namespace tavrin::security::authz {

namespace {

// The word list carried in the program (from the Debian word list the build
// names).
constexpr std::string_view kAuthContentPWDict = "pwdict.txt";
constexpr std::string_view kSpecials = "_~!@#$%^&*()";

// Lower-cases one code point at a time, independent of locale. The word list and the candidate
// both pass through here, which is what makes their spellings comparable.
std::string UnicodeLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    util::Rune r = util::DecodeRune(s, i);
    i += r.len;
    util::AppendRune(out, r.valid() ? static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.value))) : r.value);
  }
  return out;
}

// A set of lower-cased words, filled by the first lookup. After that it is only read, so lookups
// from several threads need no lock; code that changes the set later would need one.
class Dictionary {
 public:
  bool Contains(const std::string& word) {
    std::call_once(once_, [this] { Load(); });
    return words_.contains(word);
  }

 private:
  void Load() {
    auto bytes = util::resources::Get(kAuthContentPWDict);
    if (!bytes) {
      logctl::Errorf("reading pwdict.txt resource: %v", "resource not embedded");
      return;
    }
    // Only a sizing guess of one word per eight bytes, to save rehashing; a wrong guess costs no
    // correctness.
    words_.reserve(bytes->size() / 8);
    std::string_view rest = *bytes;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = util::TrimSpace(rest.substr(0, nl));
      // The last line may lack a newline. Without the npos case, nl + 1 would wrap to 0 and the
      // loop would never end.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty()) words_.insert(UnicodeLower(line));
    }
  }
  std::once_flag once_;
  std::unordered_set<std::string> words_;
};

Dictionary& PwDict() {
  // Allocated once and never deleted, so threads still running at process exit cannot meet a
  // destroyed set.
  static Dictionary* d = new Dictionary();
  return *d;
}

util::Status Refuse(std::string message) {
  logctl::Debugf("password refused: %s", message);
  return util::Fail(webctx::HTTPError(400, std::move(message)).ToError());
}

struct Classes {
  bool upper = false, lower = false, number = false, special = false;
};
// Collects every class in one pass. Bytes that do not decode are stepped over and add no letter or
// number class.
Classes Classify(std::string_view pw) {
  Classes c;
  for (size_t i = 0; i < pw.size();) {
    util::Rune r = util::DecodeRune(pw, i);
    // The specials are all single-byte characters, so the length test keeps a byte of a longer
    // sequence from being looked up.
    if (r.len == 1 && kSpecials.find(pw[i]) != std::string_view::npos) c.special = true;
    i += r.len;
    if (!r.valid()) continue;
    // Sorting by Unicode category lets "Ä" count as upper case and "¼" as a number. Title-case
    // letters and scripts without case fall to the default and satisfy neither letter rule.
    switch (u_charType(static_cast<UChar32>(r.value))) {
      case U_UPPERCASE_LETTER: c.upper = true; break;
      case U_LOWERCASE_LETTER: c.lower = true; break;
      case U_DECIMAL_DIGIT_NUMBER:
      case U_LETTER_NUMBER:
      case U_OTHER_NUMBER: c.number = true; break;
      default: break;
    }
  }
  return c;
}

}  // namespace

bool IsCommonWord(std::string_view word) { return PwDict().Contains(UnicodeLower(word)); }

util::Status ValidatePassword(std::string_view password) { return ValidatePassword(*serversettings::Get(), password); }

util::Status ValidatePassword(const serversettings::PropertySet& s, std::string_view password) {
  if (!s.StrictPwEnable.Value()) {
    logctl::Debugf("strict password mode is off: password accepted");
    return util::Ok();
  }
  const auto length = static_cast<int64_t>(password.size());
  // Each length limit needs both its switch and a positive value, so 0 turns the rule off.
  if (s.StrictPwMinLengthEnable.Value() && s.StrictPwMinLength.Value() > 0 && length < s.StrictPwMinLength.Value())
    return Refuse(util::Sprintf("Password must be at least %v characters long", s.StrictPwMinLength.Value()));
  if (s.StrictPwMaxLengthEnable.Value() && s.StrictPwMaxLength.Value() > 0 && length > s.StrictPwMaxLength.Value())
    return Refuse(util::Sprintf("Password must be no more than %v characters long", s.StrictPwMaxLength.Value()));
  Classes c = Classify(password);
  if (s.StrictPwUpperAndLower.Value() && (!c.upper || !c.lower))
    return Refuse("Password must contain both upper and lower case letters");
  if (s.StrictPwDigits.Value() && !c.number) return Refuse("Password must contain at least one number");
  if (s.StrictPwSpecials.Value() && !c.special) return Refuse("Password must contain at least one special character");
  // The whole password is looked up, so "sunshine" is refused but "sunshine1" passes this rule.
  if (s.StrictPwDictionary.Value() && IsCommonWord(password))
    return Refuse("Password must not be a single common word");
  logctl::Debugf("password accepted by the strict password rules");
  return util::Ok();
}

util::Status ValidatePasswordCharacterDifference(std::string_view old_password, std::string_view new_password) {
  return ValidatePasswordCharacterDifference(*serversettings::Get(), old_password, new_password);
}

// Compares byte by byte at equal positions, not by edit distance: "secret" to "xsecret" shifts
// every letter and counts 7. The strict-mode switch is not consulted here.
util::Status ValidatePasswordCharacterDifference(const serversettings::PropertySet& s, std::string_view old_password,
                                                 std::string_view new_password) {
  const int64_t minimum = s.StrictPwMinCharDiff.Value();
  if (!s.StrictPwMinCharDiffEnable.Value() || old_password.empty() || minimum < 1) {
    logctl::Debugf("password character difference not checked");
    return util::Ok();
  }
  // Running to the longer length makes added and removed positions count: "abcdef" to "abc" gives
  // 3. The bounds tests must stay ahead of the indexing in the condition below.
  const size_t n = std::max(old_password.size(), new_password.size());
  int64_t differing = 0;
  for (size_t i = 0; i < n; ++i)
    if (i >= old_password.size() || i >= new_password.size() || old_password[i] != new_password[i]) ++differing;
  if (differing < minimum)
    return Refuse(
        util::Sprintf("New password must differ from the old password in at least %v character positions", minimum));
  logctl::Debugf("password differs in %d positions", differing);
  return util::Ok();
}

}  // namespace tavrin::security::authz
