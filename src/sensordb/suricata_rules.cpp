// The parsed rules of each Suricata policy's last build: replaced whole per
// build, searched, paged and counted in SQL for the rule browser.

#include <algorithm>

#include "domain/errors.h"
#include "domain/suricata.h"
#include "lib/logctl/logger.h"
#include "sensordb/sensordb.h"
#include "updater/suricata/rule.h"

namespace tavrin::sensordb {

namespace {

namespace srule = updater::suricata;

// ScanRule reads these columns by position, so a column added, dropped or moved here needs the
// same change in its Scan call. The text ends before WHERE, which GetSuricataRule and
// getSuricataRulesQueryArgs add. RawRule is left out because it serves the "global" search and is
// not shown.
constexpr std::string_view kRuleColumns =
    "SELECT ID, Action, Protocol, SrcAddress, SrcPort, Direction, DestAddress, DestPort, Options, Classtype, "
    "Disabled, Filename, Message, Revision, SID, UpdatedAt FROM SuricataRules";

// A stored rule's msg option as a client reads it: the text inside its
// quotes, with the rule language's backslash escapes undone. The column
// keeps the option as the rule has it (quotes included), as the rule file
// that is pushed to sensors does.
std::string RuleMessageText(std::string_view stored) {
  // Text without a quote at both ends comes back unchanged. The length test comes first because
  // front() and back() need a character, and because a single quote would otherwise count as both
  // the opening and the closing one.
  if (stored.size() < 2 || stored.front() != '"' || stored.back() != '"') return std::string(stored);
  stored = stored.substr(1, stored.size() - 2);
  std::string out;
  out.reserve(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    // The backslash is dropped and the character after it is copied whatever it is, so a\;b
    // becomes a;b and a doubled backslash becomes one. A backslash at the very end has nothing to
    // escape and is kept.
    if (stored[i] == '\\' && i + 1 < stored.size()) ++i;
    out += stored[i];
  }
  return out;
}

// The msg option that shows as `text`: quoted, with '"', '\\' and ';'
// escaped.
std::string RuleMessageOption(std::string_view text) {
  // The inverse of RuleMessageText: a;b becomes "a\;b", quotes included, and reads back as a;b.
  // The search needs this form because it compares the Message column by equality.
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\' || ch == ';') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// Serves both a single row and a row set, so the one-rule and the paged reads fill a rule alike.
// The header fields pass through locals because the rule takes them through Set. A scan error is
// returned as it is, which lets the caller add its own context.
util::Status ScanRule(sql::SQLQueryResult& r, domain::SuricataRule& out) {
  std::string action, protocol, src, sport, direction, dst, dport;
  bool disabled = false;
  if (auto st = r.Scan(out.ID, action, protocol, src, sport, direction, dst, dport, out.RawOptions, out.Classtype,
                       disabled, out.Filename, out.Message, out.Revision, out.SID, out.UpdatedAt);
      !st)
    return st;
  // From here Message differs from the stored column, while RawOptions still has the msg option as
  // the rule writes it.
  out.Message = RuleMessageText(out.Message);
  out.Rule.Set(srule::Field::Action, action);
  out.Rule.Set(srule::Field::Protocol, protocol);
  out.Rule.Set(srule::Field::SrcAddr, src);
  out.Rule.Set(srule::Field::SrcPort, sport);
  out.Rule.Set(srule::Field::Direction, direction);
  out.Rule.Set(srule::Field::DestAddr, dst);
  out.Rule.Set(srule::Field::DestPort, dport);
  out.Rule.Disabled = disabled;
  return util::Ok();
}

// A search value's default text form: a text as itself, anything else as
// it prints.
std::string SearchText(const vxjson::JSONValue& v) {
  // JSON values of different types can so name the same stored text: the number 3 and the string
  // "3" both search for 3.
  if (const std::string* s = v.string_if()) return *s;
  return util::Sprintf("%v", v);
}

// The list keys and the columns they select. The statement names the
// column from this list, never the caller's key.
constexpr std::pair<std::string_view, std::string_view> kListKeys[] = {
    {"action", "Action"},       {"classtype", "Classtype"},   {"destaddress", "DestAddress"},
    {"destport", "DestPort"},   {"direction", "Direction"},   {"filename", "Filename"},
    {"message", "Message"},     {"protocol", "Protocol"},     {"revision", "Revision"},
    {"sid", "SID"},             {"srcaddress", "SrcAddress"}, {"srcport", "SrcPort"},
};

// Each piece of conditions starts with " AND ", so the text can only follow a WHERE that already
// has a condition. args holds one value for each '?' in conditions, in the same order.
struct SearchQuery {
  std::string conditions;
  sql::Args args;
};

// " AND col = ?" for one value, " AND (col = ? OR col = ? ...)" for several.
void AddAlternatives(SearchQuery& q, std::string_view column, const std::vector<std::string>& values) {
  // An empty list puts no limit on the column: {"sid": []} finds the rules of every SID, not none.
  if (values.empty()) return;
  if (values.size() == 1) {
    q.conditions += util::Sprintf(" AND %s = ?", column);
  } else {
    // AND binds tighter than OR, so without the parentheses the second alternative would also
    // match rules of other policies. Two SIDs give " AND (SID = ? OR SID = ?)".
    for (size_t i = 0; i < values.size(); ++i)
      q.conditions += util::Sprintf(i == 0 ? " AND (%s = ?" : " OR %s = ?", column);
    q.conditions += ")";
  }
  // The values are bound, one for each '?' written above; only the column name becomes part of the
  // statement's text.
  for (const auto& v : values) q.args.emplace_back(v);
}

// Turns a search into SQL conditions: different keys must all hold, while the values within one
// list are alternatives. Both the page and the count statement are built from it, so they select
// the same rules. An absent or empty search gives no conditions.
util::Result<SearchQuery> searchParamsToQueryArgs(const vxjson::JSONObject& search) {
  SearchQuery q;
  if (search.IsAbsent() || search.empty()) return q;
  std::vector<std::string> keys;
  for (const auto& [key, v] : search) keys.push_back(key);
  // Sorting makes the statement, and the choice of which bad key is reported first, independent of
  // the order in which the object yields its keys.
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    const vxjson::JSONValue& value = search.Get(key);
    // Only the comparison uses the lower-case form; the lookup and the error messages keep the
    // caller's spelling. "SID" and "sid" in one search each add a condition, and both must hold.
    const std::string lower = util::ToLower(key);
    if (lower == "global") {
      // This key takes a plain value instead of a list and looks for it anywhere in the rule's
      // text. '%' and '_' in the value act as LIKE wildcards, so "%" alone matches whatever the
      // text is.
      q.conditions += " AND RawRule LIKE ?";
      q.args.emplace_back("%" + SearchText(value) + "%");
      continue;
    }
    const bool disabled = lower == "disabled";
    const auto* list_key = std::find_if(std::begin(kListKeys), std::end(kListKeys),
                                        [&](const auto& k) { return k.first == lower; });
    // An unknown key is passed over before its value is looked at, so it neither narrows the
    // search nor fails it.
    if (!disabled && list_key == std::end(kListKeys)) continue;
    const vxjson::JSONArray* items = value.array_if();
    if (!items) return util::Fail(util::Errorf("%w: %q value is not an array", domain::ErrInvalidSearchParam, key));
    std::vector<std::string> values;
    for (const vxjson::JSONValue& item : *items) {
      std::string text = SearchText(item);
      // The accepted spellings are folded to one form: true, "TRUE" and 1 all become "1". Listing
      // both true and false gives two alternatives and so finds rules in either state.
      if (disabled) {
        text = util::ToLower(text);
        if (text == "true" || text == "1") {
          text = "1";
        } else if (text == "false" || text == "0") {
          text = "0";
        } else {
          return util::Fail(
              util::Errorf("%w: %q value is not true, false, 0 or 1", domain::ErrInvalidSearchParam, key));
        }
      }
      // A message is searched as it is shown (its quotes off, its escapes
      // undone) or as the rule writes it.
      if (!disabled && list_key->second == "Message" && !(text.size() >= 2 && text.front() == '"' && text.back() == '"'))
        values.push_back(RuleMessageOption(text));
      // For a message this is the second alternative: rule 3 is searched both as "rule 3" with
      // quotes and as it was given. Text that already has its quotes is used only as it is. The
      // move has to come last, since RuleMessageOption still reads the text.
      values.push_back(std::move(text));
    }
    AddAlternatives(q, disabled ? "Disabled" : list_key->second, values);
  }
  return q;
}

util::Result<std::pair<std::string, sql::Args>> getSuricataRulesQueryArgs(int64_t policy_id, int64_t page,
                                                                          int64_t size,
                                                                          const vxjson::JSONObject& search) {
  auto q = searchParamsToQueryArgs(search);
  if (!q) return util::Fail(q.error());
  // SID sorts as text, so "10" comes before "2". ID breaks ties between rules of equal SID;
  // without it their order could change from one page query to the next, and a rule could be
  // repeated or missed.
  std::string statement =
      util::Sprintf("%s WHERE SuricataPolicyID = ?%s ORDER BY SID, ID", kRuleColumns, q->conditions);
  // A size of 0 or less returns all matches and ignores the page. Pages count from 1, and page 0
  // reads like page 1: page 3 of size 10 skips 20 rows.
  if (size > 0) {
    statement += util::Sprintf(" LIMIT %d", size);
    if (page > 0) statement += util::Sprintf(" OFFSET %d", (page - 1) * size);
  }
  // The policy's '?' stands before those of the conditions, so its value has to come first.
  sql::Args args = {policy_id};
  args.insert(args.end(), q->args.begin(), q->args.end());
  return std::pair{std::move(statement), std::move(args)};
}

util::Result<std::pair<std::string, sql::Args>> countSuricataRulesQueryArgs(int64_t policy_id,
                                                                            const vxjson::JSONObject& search) {
  auto q = searchParamsToQueryArgs(search);
  if (!q) return util::Fail(q.error());
  sql::Args args = {policy_id};
  args.insert(args.end(), q->args.begin(), q->args.end());
  return std::pair{"SELECT COUNT(ID) AS Items FROM SuricataRules WHERE SuricataPolicyID = ?" + q->conditions,
                   std::move(args)};
}

// The distinct texts of one query, in its order; never absent.
util::Result<std::vector<std::string>> DistinctTexts(sql::DBAccess& access, const std::string& query,
                                                     int64_t policy_id, std::string_view what) {
  auto rows = access.QueryRC(query, {policy_id});
  if (!rows) return util::Fail(util::Errorf("querying policy %d suricata rules %s: %w", policy_id, what, rows.error()));
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string s;
    if (auto st = rows->Scan(s); !st) return util::Fail(util::Errorf("scanning row: %w", st.error()));
    out.push_back(std::move(s));
  }
  // Tells a read that broke off from one that reached its end; without this check a partial list
  // would pass as the whole one.
  if (auto st = rows->Err(); !st) return util::Fail(util::Errorf("rows error: %w", st.error()));
  return out;
}

}  // namespace

// Takes no lock itself; ReplaceSuricataRules holds the write lock around it.
util::Status SensorDB::replaceSuricataRules(int64_t suricata_policy_id, const std::vector<domain::RulePtr>& rules) {
  // With nothing to insert, the single DELETE is already whole by itself and needs no transaction.
  if (rules.empty()) {
    if (auto r = ExecRC("DELETE FROM SuricataRules WHERE SuricataPolicyID = ?", {suricata_policy_id}); !r)
      return util::Fail(util::Errorf("deleting suricata policy %d suricata rules: %w", suricata_policy_id, r.error()));
    return util::Ok();
  }
  // The delete and the inserts share one transaction, and each failure returns before the commit.
  // A refused rule therefore leaves the policy's previous set in place.
  return runInTx("beginning tx", [&](sql::SmarterTx& tx) -> util::Status {
    if (auto r = tx.ExecRC("DELETE FROM SuricataRules WHERE SuricataPolicyID = ?", {suricata_policy_id}); !r)
      return util::Fail(util::Errorf("deleting policy %d suricata rules: %w", suricata_policy_id, r.error()));
    auto insert = tx.PrepareRC(
        "INSERT INTO SuricataRules (SuricataPolicyID, Action, Protocol, SrcAddress, SrcPort, Direction, DestAddress, "
        "DestPort, Options, Classtype, Disabled, Filename, Message, RawRule, Revision, SID) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!insert) return util::Fail(util::Errorf("preparing suricata rule insert statement: %w", insert.error()));
    // One argument list is reused for each rule. Its 16 slots follow the column list of the
    // INSERT, so a new column means changing the list, the placeholders, the size and the indexes
    // together.
    sql::Args args(16);
    for (const domain::RulePtr& r : rules) {
      // A null entry is skipped, so fewer rows than rules.size() may be stored; a list of nothing
      // but nulls still clears the policy.
      if (!r) continue;
      args[0] = suricata_policy_id;
      args[1] = r->Action();
      args[2] = r->Protocol();
      args[3] = r->SrcAddr();
      args[4] = r->SrcPort();
      args[5] = r->Direction();
      args[6] = r->DestAddr();
      args[7] = r->DestPort();
      args[8] = r->Options().Text();
      args[9] = r->ClassType();
      args[10] = r->Disabled;
      args[11] = r->Filename();
      // Stored with its quotes and escapes, which ScanRule takes off on reading and the message
      // search puts back on.
      args[12] = r->Message();
      args[13] = r->Text();
      args[14] = r->Revision();
      args[15] = r->SID();
      if (auto done = insert->Exec(args); !done)
        return util::Fail(util::Errorf("inserting suricata policy %d rules: %w", suricata_policy_id, done.error()));
    }
    return tx.CommitRC();
  });
}

util::Status SensorDB::ReplaceSuricataRules(int64_t suricata_policy_id, const std::vector<domain::RulePtr>& rules) {
  WriteHold hold(lock_);
  return replaceSuricataRules(suricata_policy_id, rules);
}

// Looks the rule up by its row ID, not its SID, and in whichever policy it belongs to. An unknown
// ID gives an error that still matches sql::ErrNoRows through the added context.
util::Result<domain::SuricataRule> SensorDB::GetSuricataRule(int64_t id) {
  ReadHold hold(lock_);
  domain::SuricataRule out;
  sql::Row row = QueryRow(util::Sprintf("%s WHERE ID = ?", kRuleColumns), {id});
  if (auto st = ScanRule(row, out); !st) return util::Fail(util::Errorf("scanning suricata rule: %w", st.error()));
  return out;
}

util::Result<domain::SuricataRules> SensorDB::GetSuricataRules(int64_t suricata_policy_id, int64_t page,
                                                               int64_t page_size, const vxjson::JSONObject& search) {
  // Held across the page and both counts, so that no ReplaceSuricataRules can come between them
  // and make the numbers disagree with the items.
  ReadHold hold(lock_);
  auto statement = getSuricataRulesQueryArgs(suricata_policy_id, page, page_size, search);
  // Unwrapped, so that callers recognise a bad search.
  if (!statement) return util::Fail(statement.error());
  domain::SuricataRules out;
  {
    // The enclosing block ends the row set before the count queries run.
    auto rows = QueryRC(statement->first, statement->second);
    if (!rows) return util::Fail(util::Errorf("querying suricata rules: %w", rows.error()));
    while (rows->Next()) {
      domain::SuricataRule r;
      if (auto st = ScanRule(*rows, r); !st) return util::Fail(util::Errorf("scanning row: %w", st.error()));
      out.Items.push_back(std::move(r));
    }
    if (auto st = rows->Err(); !st) return util::Fail(util::Errorf("rows error: %w", st.error()));
  }
  // Right as it stands when everything was read; with paging, the count query below overwrites it.
  out.TotalItemCount = static_cast<int64_t>(out.Items.size());
  if (page_size > 0) {
    auto count = countSuricataRulesQueryArgs(suricata_policy_id, search);
    if (!count) return util::Fail(util::Errorf("querying suricata rules count: %w", count.error()));
    if (auto st = QueryRow(count->first, count->second).Scan(out.TotalItemCount); !st)
      return util::Fail(util::Errorf("scanning row count: %w", st.error()));
    // Division rounded up: 25 matches at 10 a page give (25 + 9) / 10 = 3 pages.
    out.TotalPageCount = out.TotalItemCount > 0 ? (out.TotalItemCount + page_size - 1) / page_size : 0;
  } else {
    out.TotalPageCount = out.Items.empty() ? 0 : 1;
  }
  // Counts the whole policy whatever the search, so a client can show "5 of 25".
  auto st = QueryRow("SELECT COUNT(*) FROM SuricataRules WHERE SuricataPolicyID = ?", {suricata_policy_id})
                .Scan(out.TotalRuleCount);
  if (!st && !st.error().Is(sql::ErrNoRows)) return util::Fail(util::Errorf("scanning total rules count: %w", st.error()));
  return out;
}

// A policy without rules, or whose rules have no class, gives an empty list and no error.
util::Result<std::vector<std::string>> SensorDB::GetSuricataRulesClassTypes(int64_t suricata_policy_id) {
  ReadHold hold(lock_);
  return DistinctTexts(*this,
                       "SELECT DISTINCT Classtype FROM SuricataRules WHERE SuricataPolicyID = ? AND Classtype != '' "
                       "ORDER BY Classtype",
                       suricata_policy_id, "class types");
}

util::Result<std::vector<std::string>> SensorDB::GetSuricataRulesFilenames(int64_t suricata_policy_id) {
  ReadHold hold(lock_);
  return DistinctTexts(*this,
                       "SELECT DISTINCT Filename FROM SuricataRules WHERE SuricataPolicyID = ? AND Filename != '' "
                       "AND Filename != '.' ORDER BY Filename",
                       suricata_policy_id, "filename");
}

}  // namespace tavrin::sensordb
