// Small shared services of connectors: the bounded download of one file, the
// query parameters of vendor APIs, and normalisers for table cells.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/ui/models/http.h"
#include "lib/util/error.h"
#include "lib/util/text.h"
#include "lib/vxjson/value.h"

namespace tavrin::connectors::domain {

inline constexpr size_t DownloadLimit = 209'715'200;      // 200 MiB
inline constexpr size_t MaxAPIResponseSize = 10'485'760;  // 10 MiB

inline const util::Error ErrDownloadLimitExceeded = util::Error::Sentinel("download size exceeds the configured limit");

// GETs the URL with the client and returns the whole body of a 2xx reply. A
// body longer than DownloadLimit ends the transfer (it is never held whole)
// and fails with ErrDownloadLimitExceeded on the chain.
util::Result<std::string> DownloadFile(const ui::models::Context& ctx, const ui::models::HttpClient& client,
                                       const std::string& url);
// The same with another limit.
util::Result<std::string> DownloadFileWithLimit(const ui::models::Context& ctx, const ui::models::HttpClient& client,
                                                const std::string& url, size_t limit);

// The two refusals of a download, worded once for both forms of it: "api
// returned status %d for %s: %s" (the URL's password masked) and "%w: file
// size exceeds %d bytes" around ErrDownloadLimitExceeded.
util::Error DownloadStatusError(int code, const std::string& url, const std::string& status);
util::Error DownloadLimitError(size_t limit);

// Query parameters of vendor APIs; empty texts and lists and numbers of 0 or
// less are not sent.
struct QueryParams {
  std::string AddedAfter;
  std::string After;
  std::string Cursor;
  std::vector<std::string> CVESeverity;
  std::vector<std::string> Facet;
  std::string Filter;
  int64_t Limit = 0;
  std::vector<std::string> ManagedStates;
  std::string MatchType;
  std::string Next;
  int64_t Skip = 0;
  std::string Sort;
  int64_t Top = 0;

  // Put into a URL with util::EncodeQuery (keys sorted, form escaping).
  util::QueryValues ToValues() const;
};

// Six lower-case pairs joined by ":" when the text holds exactly twelve
// hexadecimal digits; otherwise the text lower-cased.
std::string NormalizeMAC(std::string_view text);
// The text of a value (a text, or the first item of a list when that is a
// text; else ""), with line feeds as "," and tabs as blanks.
std::string NormalizeString(const vxjson::JSONValue& value);
// The first character upper-cased and the rest lower-cased, by characters
// (UTF-8), not bytes: letters of the Latin, Greek and Cyrillic blocks change
// case, other characters and bytes that are not UTF-8 stay as they are.
std::string CapitalizeFirstLetter(std::string_view text);

// "https://host[:port]" of an https URL with a host, its path, query and
// fragment dropped: the base of a vendor API whose requests carry a key or a
// token, so a plain-text address is refused ("%s must be an https URL, got
// %q" with `what` and the address without its password).
util::Result<std::string> HTTPSOrigin(std::string_view url, std::string_view what);

}  // namespace tavrin::connectors::domain
