/*
 * Builds the store's error values and converts between stored column values and C++ ones: times,
 * user ids and organisation lists. A failed insert passes through TranslateInsertError, which
 * picks a template, and StoreError, which adds the context and keeps the cause. Times are cut to
 * microseconds by Now, written by TimeText and read back through ScanTime and ParseTimeText, so a
 * stored time compares equal to the one written.
 */
#include <chrono>
#include <cstdio>

#include "domain/errors.h"
#include "lib/sql/postgres.h"
#include "lib/util/gofmt.h"
#include "security/audit/builder.h"
#include "security/datastore/userdb/internal.h"

namespace tavrin::security::datastore::userdb {

// On unless switched off; atomic, so it can be changed while other threads read it.
std::atomic<bool> RestrictUsersToOneRole{true};

// ---- errors ----

namespace {
// The object is never freed, so references to it stay valid even while statics are destroyed at
// exit.
const vxexception::ExceptionBase& Template(const vxexception::ExceptionType& type, const char* text) {
  // Each call site keeps its own static, so every template is made once.
  return *new vxexception::ExceptionBase(vxexception::NewBase(type, text));
}
}  // namespace

// Defines an accessor whose template is made on the first call; the language makes that
// initialisation thread-safe.
#define TAVRIN_USERDB_TEMPLATE(Name, Type, Text)                       \
  const vxexception::ExceptionBase& Name() {                           \
    static const vxexception::ExceptionBase& t = Template(Type, Text); \
    return t;                                                          \
  }
TAVRIN_USERDB_TEMPLATE(ErrRoleIDEmpty, vxexception::BadRequest, "No role ID was specified")
TAVRIN_USERDB_TEMPLATE(ErrUsernameEmpty, vxexception::BadRequest, "No username was specified")
TAVRIN_USERDB_TEMPLATE(ErrPasswordEmpty, vxexception::BadRequest, "No password was specified")
TAVRIN_USERDB_TEMPLATE(ErrIDConversionFailure, vxexception::BadRequest, "An invalid ID was specified")
TAVRIN_USERDB_TEMPLATE(ErrNotFound, vxexception::NotFound, "No record was found")
TAVRIN_USERDB_TEMPLATE(ErrQueryFailed, vxexception::Runtime, "The query failed")
TAVRIN_USERDB_TEMPLATE(ErrUserCreationFailed, vxexception::Runtime, "User creation failed")
TAVRIN_USERDB_TEMPLATE(ErrDuplicateKey, vxexception::Conflict, "A duplicate record exists")
TAVRIN_USERDB_TEMPLATE(ErrPreconditionFailed, vxexception::BadRequest, "Precondition failed")
TAVRIN_USERDB_TEMPLATE(ErrUserLockedOut, vxexception::Unauthorized, "User is temporarily locked out")
TAVRIN_USERDB_TEMPLATE(ErrAuthenticationFailed, vxexception::Unauthorized, "Authentication Failed")
TAVRIN_USERDB_TEMPLATE(ErrChallengeRequired, vxexception::ChallengeRequired, "Challenge Required")
#undef TAVRIN_USERDB_TEMPLATE

util::Error StoreError(const vxexception::ExceptionBase& base, std::string_view context,
                       const std::optional<util::Error>& cause) {
  util::Error e = vxexception::NewException(base, std::string(context), cause).ToError();
  // The cause stays on the chain, so callers can still test for it.
  return cause ? util::Error::WithCauses(e.Message(), {e, *cause}) : e;
}

// The extended type is made once, while each call builds a fresh error from it, without a cause.
util::Error ErrToManyRolesAssigned() {
  static const vxexception::ExceptionType type =
      vxexception::Unauthorized.Extend({.HTTPStatusCode = 401, .Description = "too many roles"});
  return type.New(std::nullopt, "User has more than 1 role or security group assigned").ToError();
}

// The result has at least one element, and empty pieces keep their place: "a, ,b" gives "a", ""
// and "b", and "a," gives "a" and "".
std::vector<std::string> SplitTenantIDs(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = list.find(',', start);
    std::string_view piece = list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const size_t first = piece.find_first_not_of(" \t\r\n");
    piece = first == std::string_view::npos ? std::string_view{} : piece.substr(first);
    // For an empty piece find_last_not_of returns npos, and npos + 1 wraps to 0, so the piece
    // stays empty.
    piece = piece.substr(0, piece.find_last_not_of(" \t\r\n") + 1);
    out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

bool IsConstraintViolation(const util::Error& err) {
  // SQLite reports constraint failures under code 19; PostgreSQL's 23505 is a unique violation.
  if (auto* c = err.As<sql::SQLiteErrorCode>()) return c->code == 19;
  if (auto* p = err.As<sql::PostgresErrorCode>()) return p->sqlstate == "23505";
  return false;
}

util::Error TranslateInsertError(const util::Error& err, std::string_view context) {
  // Tested before the constraint codes, so the user-name case wins when an error matches both.
  if (err.Is(domain::ErrHistoryUsernameNotUnique)) return StoreError(ErrUserCreationFailed(), "", err);
  if (IsConstraintViolation(err)) return StoreError(ErrDuplicateKey(), context, err);
  return StoreError(ErrQueryFailed(), context, err);
}

// ---- times ----

TimePoint Now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

std::string TimeText(TimePoint t) {
  auto us = std::chrono::time_point_cast<std::chrono::microseconds>(t);
  // Rounded down, not towards zero, so the time of day is not negative before 1970: one
  // microsecond before the epoch gives 1969-12-31 23:59:59.999999.
  auto day = std::chrono::floor<std::chrono::days>(us);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<std::chrono::microseconds> hms{us - day};
  return util::Sprintf("%04d-%02d-%02d %02d:%02d:%02d.%06d", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

util::Result<TimePoint> ParseTimeText(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  auto bad = [&] { return util::Fail(util::Sprintf("stored time %q is not a timestamp", text)); };
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') || text[13] != ':' ||
      text[16] != ':')
    return bad();
  std::string head(text.substr(0, 19));
  // Both accepted separators become a blank, so one scan format serves them.
  head[10] = ' ';
  if (std::sscanf(head.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &sec) != 6) return bad();
  int64_t micros = 0;
  size_t i = 19;
  if (i < text.size() && text[i] == '.') {
    int digits = 0;
    // Digits after the sixth are skipped, not rounded, and shorter fractions are padded: ".5"
    // gives 500000 and ".1234567" gives 123456.
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
      if (digits < 6) micros = micros * 10 + (text[i] - '0');
    for (; digits < 6; ++digits) micros *= 10;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // Refuses dates the calendar lacks, such as 30 February.
  if (!ymd.ok()) return bad();
  // An offset other than UTC is applied, so times written elsewhere compare right.
  int64_t offset_minutes = 0;
  std::string_view zone = text.substr(i);
  while (!zone.empty() && zone.front() == ' ') zone.remove_prefix(1);
  if (!zone.empty() && zone != "Z" && zone != "UTC" && (zone[0] == '+' || zone[0] == '-') && zone.size() >= 3) {
    int zh = 0, zm = 0;
    std::string z(zone.substr(1));
    if (std::sscanf(z.c_str(), "%2d:%2d", &zh, &zm) < 1 && std::sscanf(z.c_str(), "%2d%2d", &zh, &zm) < 1) return bad();
    offset_minutes = (zone[0] == '-' ? -1 : 1) * (zh * 60 + zm);
  }
  // The offset is subtracted to reach UTC: 12:00 at "+02:00" has an offset of 120 minutes and
  // becomes 10:00.
  auto tp = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec) +
            std::chrono::microseconds(micros) - std::chrono::minutes(offset_minutes);
  return TimePoint(std::chrono::time_point_cast<TimePoint::duration>(tp));
}

// NULL gives an empty optional, which is a success; text that does not parse is an error.
util::Result<std::optional<TimePoint>> ScanTime(const sql::Value& v) {
  if (v.is_null()) return std::optional<TimePoint>();
  if (v.type() == sql::Value::Type::Text) {
    auto t = ParseTimeText(v.text());
    if (!t) return util::Fail(t.error());
    return std::optional<TimePoint>(*t);
  }
  if (v.type() == sql::Value::Type::Blob) {
    auto t = ParseTimeText(std::string(v.blob().begin(), v.blob().end()));
    if (!t) return util::Fail(t.error());
    return std::optional<TimePoint>(*t);
  }
  // Any other column type is refused rather than read as a count of seconds.
  return util::Fail("stored time " + v.String() + " is not a timestamp");
}

// ---- user ids ----

util::Result<std::string> ParseUUID(std::string_view text) {
  // Just the plain form of 36 characters is taken, with hyphens at offsets 8, 13, 18 and 23;
  // version and variant digits are not checked.
  if (text.size() != 36) return util::Fail(util::Sprintf("invalid UUID length: %d", text.size()));
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return util::Fail("invalid UUID format");
      continue;
    }
    // Lowered before the hex check, which therefore tests lower case alone. The result has one
    // spelling per id, so ids can be compared as text.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return util::Fail("invalid UUID format");
  }
  return out;
}

std::string NewUUID() { return audit::NewUUID(); }

// An empty id counts as zero too, although ParseUUID would refuse it.
bool IsZeroUUID(std::string_view id) { return id.empty() || id == "00000000-0000-0000-0000-000000000000"; }

}  // namespace tavrin::security::datastore::userdb
