#include <cctype>

#include "connectors/integrations/columns.h"
#include "connectors/integrations/records.h"
#include "lib/logctl/logger.h"
#include "lib/util/hex.h"

namespace tavrin::connectors::integrations {

namespace {

using columns::Admits;
using columns::OrDash;

// Characters that stand in a URL path as they are (RFC 3986 pchar and "/").
bool PathChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

// Step 2b and 2d, shared by both conversions.
std::optional<Row> BuildRow(const TypesSet& types, const Selection& selected, const IntelIndicator& in) {
  if (types && types->count(in.OtherType) == 0) return std::nullopt;
  Row row{{"indicator", in.Indicator}, {"indicator_type", in.IndicatorType}, {"meta.source", OrDash(in.MetaSource)}};
  const std::pair<const char*, const std::string IntelIndicator::*> meta[] = {
      {"meta.desc", &IntelIndicator::MetaDesc},
      {"meta.url", &IntelIndicator::MetaUrl},
      {"meta.confidence", &IntelIndicator::MetaConfidence},
      {"meta.threat_score", &IntelIndicator::MetaThreatScore},
      {"meta.risk_score", &IntelIndicator::MetaRiskScore},
      {"meta.verdict", &IntelIndicator::MetaVerdict},
      {"meta.verdict_source", &IntelIndicator::MetaVerdictSource},
      {"meta.firstseen", &IntelIndicator::MetaFirstSeen},
      {"meta.lastseen", &IntelIndicator::MetaLastSeen},
      {"meta.associated", &IntelIndicator::MetaAssociated},
      {"meta.category", &IntelIndicator::MetaCategory},
      {"meta.reports", &IntelIndicator::MetaReports},
      {"meta.campaigns", &IntelIndicator::MetaCampaigns},
      {"meta.kill_chain", &IntelIndicator::MetaKillChain},
  };
  for (const auto& [col, field] : meta)
    if (Admits(selected, col)) row[col] = OrDash(in.*field);
  if (Admits(selected, "meta.do_notice")) row["meta.do_notice"] = in.MetaDoNotice;
  return row;
}

}  // namespace

std::optional<std::string> URLIndicatorTarget(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  text = text.substr(0, text.find('#'));  // the fragment is dropped
  std::string host;
  std::string_view rest = text;
  const size_t first_end = text.find_first_of("/?");
  const bool colon_in_first = text.substr(0, first_end).find(':') != std::string_view::npos;
  if (text.starts_with("//") || colon_in_first) {
    // An authority: a leading "//", or a first segment with a port or user
    // information in front of the host.
    std::string_view auth = text.starts_with("//") ? text.substr(2) : text;
    size_t end = auth.find_first_of("/?");
    rest = end == std::string_view::npos ? std::string_view{} : auth.substr(end);
    auth = auth.substr(0, end);
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
    if (auth.starts_with("[")) {
      size_t close = auth.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = std::string(auth.substr(1, close - 1));
    } else {
      host = std::string(auth.substr(0, auth.find(':')));
    }
  }
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  std::string out = host;
  if (path.empty()) out.push_back('/');
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '%') {
      if (i + 2 >= path.size() || util::HexDigitValue(path[i + 1]) < 0 || util::HexDigitValue(path[i + 2]) < 0)
        return std::nullopt;
      out.append(path.substr(i, 3));
      i += 2;
    } else if (PathChar(c)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      util::AppendHexByte(out, static_cast<uint8_t>(c), /*upper=*/true);
    }
  }
  if (q != std::string_view::npos) {
    out.push_back('?');
    out.append(rest.substr(q + 1));
  }
  return out;
}

std::vector<std::string> IntelColumns(const Selection& selected) {
  std::vector<std::string> cols = RequiredIntelHeadersForTSV;
  if (selected) cols.insert(cols.end(), selected->begin(), selected->end());
  return cols;
}

std::optional<Row> ZeekIntelRow(IntelIndicator in, const TypesSet& types, const Selection& selected) {
  if (in.IndicatorType.empty()) {
    auto m = IntelMapping.find(in.OtherType);
    if (m == IntelMapping.end() || m->second.empty()) {
      logctl::Debugf("Skipping indicator type '%s', does not have a Zeek indicator type", in.OtherType);
      return std::nullopt;
    }
    in.IndicatorType = m->second;
  }
  if (types && types->count(in.OtherType) == 0) return std::nullopt;
  if (in.IndicatorType == "Intel::URL") {
    const bool https_ok = types && types->count("https_url") && types->at("https_url");
    if (!https_ok && in.Indicator.starts_with("https://")) return std::nullopt;
    // Only a leading scheme goes: a URL inside the query stays whole.
    for (std::string_view scheme : {"https://", "http://", "tcp://"}) {
      if (in.Indicator.starts_with(scheme)) {
        in.Indicator.erase(0, scheme.size());
        break;
      }
    }
    auto target = URLIndicatorTarget(in.Indicator);
    if (!target) return std::nullopt;
    in.Indicator = *target;
  }
  return BuildRow(types, selected, in);
}

std::pair<std::vector<std::string>, std::vector<Row>> ConvertIndicatorToZeek(std::vector<IntelIndicator> indicators,
                                                                             const TypesSet& types,
                                                                             const Selection& selected) {
  std::vector<Row> rows;
  for (IntelIndicator& in : indicators)
    if (auto row = ZeekIntelRow(std::move(in), types, selected)) rows.push_back(std::move(*row));
  logctl::Debugf("Using %d indicators", rows.size());
  return {IntelColumns(selected), rows};
}

std::optional<Row> ConvertIntelRecordToMap(const std::map<std::string, std::string>& table, const TypesSet& types,
                                           const Selection& selected, IntelIndicator in) {
  if (in.IndicatorType.empty()) {
    auto m = table.find(in.OtherType);
    if (m == table.end()) {
      logctl::Debugf("Skipping indicator type '%s', does not have a Zeek indicator type", in.OtherType);
      return std::nullopt;
    }
    in.IndicatorType = m->second;
  }
  return BuildRow(types, selected, in);
}

}  // namespace tavrin::connectors::integrations
