/*
 * Collects one audit record step by step, then derives whether an API request succeeded. The
 * setters return the builder for chaining and write straight into a shared record, which Build
 * hands out by reference, so later setter calls still change it. For API requests the status has
 * to be set before Build, which computes the success flag from it. Two free functions serve the
 * code around the builder: one finds the builder stored in a request context, the other works out
 * the client's address.
 */
#include "security/audit/builder.h"

#include <array>

#include "lib/util/gofmt.h"
#include "lib/util/random.h"
#include "lib/util/text.h"

namespace tavrin::security::audit {

// Makes a random (version 4) UUID: 32 hex digits and 4 dashes, 36 characters.
std::string NewUUID() {
  std::array<uint8_t, 16> b{};
  util::MustSecureRandomBytes(b);
  // The high half of byte 6 becomes the version, 4, so 0xAB turns into 0x4B. The top two bits of
  // byte 8 become the variant, binary 10, so 0xFF turns into 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes before these bytes give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

RecordBuilder::RecordBuilder() : RecordBuilder(util::Clock::now()) {}

RecordBuilder::RecordBuilder(util::TimePoint now) : record_(std::make_shared<audit::Record>()) {
  record_->RID = NewUUID();
  record_->Action.TimeStamp = now;
  // Stands until Actor names a user.
  record_->Action.User = std::string(kActorNotAvailable);
  record_->Action.Details = vxjson::JSONObject::New();
}

std::shared_ptr<RecordBuilder> NewRecordBuilder() { return std::make_shared<RecordBuilder>(); }

// Inside the class this method's name hides the enum, hence the qualified `audit::ActionType`.
RecordBuilder& RecordBuilder::ActionType(audit::ActionType t) {
  record_->Action.Type = t;
  return *this;
}

RecordBuilder& RecordBuilder::Actor(std::string_view user) {
  record_->Action.User = std::string(user);
  return *this;
}

RecordBuilder& RecordBuilder::AddDetail(std::string key, vxjson::JSONValue value) {
  record_->Action.Details.Set(std::move(key), std::move(value));
  return *this;
}

// A repeated key keeps the last value.
RecordBuilder& RecordBuilder::AddFormData(std::string key, std::string value) {
  record_->Action.FormData[std::move(key)] = std::move(value);
  return *this;
}

audit::Record& RecordBuilder::Build() {
  auto& a = record_->Action;
  // Overrides an earlier Success call for API requests; other records keep what was set. Status
  // 204 counts as success, 302 does not.
  if (a.APIRequest) a.Success = a.Status >= 200 && a.Status <= 299;
  return *record_;
}

RecordBuilder& RecordBuilder::Request(const webctx::Context& c) {
  auto& a = record_->Action;
  a.Method = std::string(c.Method());
  RequestURL(c.RequestURI());
  a.Host = std::string(c.Host());
  a.UserAgent = c.RequestHeader("User-Agent");
  a.Referer = c.RequestHeader("Referer");
  return *this;
}

// The body is a single field, so the last of the three RequestBody methods called decides it.
RecordBuilder& RecordBuilder::RequestBodyList(vxjson::JSONArray body) {
  record_->Action.Body = vxjson::JSONValue(std::move(body));
  return *this;
}

RecordBuilder& RecordBuilder::RequestBodyObj(vxjson::JSONObject body) {
  record_->Action.Body = vxjson::JSONValue(std::move(body));
  return *this;
}

RecordBuilder& RecordBuilder::RequestBodyCut(uint64_t size) {
  record_->Action.Body = vxjson::JSONValue(util::Sprintf("...(cut, %d bytes)", size));
  return *this;
}

RecordBuilder& RecordBuilder::RequestID(std::string id) {
  record_->Action.ID = std::move(id);
  return *this;
}

RecordBuilder& RecordBuilder::RequestIPAddress(std::string address) {
  record_->Action.RemoteHost = std::move(address);
  return *this;
}

// Without a target, Path and Params stay as they are.
RecordBuilder& RecordBuilder::RequestURL(std::optional<std::string_view> target) {
  if (!target) return *this;
  auto& a = record_->Action;
  size_t q = target->find('?');
  a.Path = std::string(target->substr(0, q));
  a.Params = vxjson::JSONObject();
  if (q == std::string_view::npos) return *this;
  // Pair by pair, values in their given order; a malformed pair loses only
  // itself, as the request context reads queries.
  std::map<std::string, std::string> joined;
  // "a=1&b=2&a=3" ends as a: "1,3" and b: "2", with keys in sorted order.
  std::string_view rest = target->substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto parsed = util::ParseQuery(pair);
    if (!parsed) continue;
    for (auto& [k, vs] : *parsed)
      for (auto& v : vs) {
        // try_emplace leaves an existing value alone, so a repeat is appended after a comma.
        auto [it, fresh] = joined.try_emplace(k, v);
        if (!fresh) it->second += "," + v;
      }
  }
  // If no pair could be read, Params stays the default object set above.
  if (joined.empty()) return *this;
  a.Params = vxjson::JSONObject::New();
  for (auto& [k, v] : joined) a.Params.Set(k, v);
  return *this;
}

RecordBuilder& RecordBuilder::Response(int status) {
  record_->Action.Status = status;
  return *this;
}

RecordBuilder& RecordBuilder::Success(bool success) {
  record_->Action.Success = success;
  return *this;
}

RecordBuilder& RecordBuilder::WithEchoContext(const webctx::Context&) {
  auto& a = record_->Action;
  a.APIRequest = true;
  a.Success = a.Status >= 200 && a.Status <= 299;
  return *this;
}

// Null when the context has no builder. The pointer does not own it and is valid only while a
// shared_ptr keeps the builder alive.
RecordBuilder* RecordBuilderOf(webctx::Context& c) {
  auto* p = c.Get<std::shared_ptr<RecordBuilder>>(kAuditRecordBuilderKey);
  return p ? p->get() : nullptr;
}

std::string RealIP(const webctx::Context& c) {
  std::string_view addr = c.RemoteAddr();
  if (addr.starts_with("user://")) return std::string(addr);
  if (std::string xff = c.RequestHeader("X-Forwarded-For"); !xff.empty()) {
    std::string_view first = util::TrimSpace(std::string_view(xff).substr(0, xff.find(',')));
    return std::string(first);
  }
  if (std::string real = c.RequestHeader("X-Real-IP"); !real.empty()) return real;
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close != std::string_view::npos) return std::string(addr.substr(1, close - 1));
  }
  size_t colon = addr.rfind(':');
  // A single colon means host and port. An unbracketed IPv6 address has several and is returned
  // whole, since cutting at the last one would damage it.
  if (colon != std::string_view::npos && addr.find(':') == colon) return std::string(addr.substr(0, colon));
  return std::string(addr);
}

}  // namespace tavrin::security::audit
