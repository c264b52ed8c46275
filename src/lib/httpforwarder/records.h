// The request and reply records in which every call to a sensor's REST API
// and its answer travel over the sensor links, with helpers to test and
// decode a reply.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/base64.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::httpforwarder {

// Canonical header name to its values.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// A header map as a JSON object of arrays of texts (names in map order).
void WriteHeaders(vxjson::Writer& w, const HeaderMap& h);

// One sensor API call. JSON form: {"URL","Method","Query","Headers","Body"}
// with the body in standard base64 (null when empty).
struct HTTPRequest {
  std::string URL;     // path of the sensor API call, "/api/configuration"
  std::string Method;  // HTTP method
  std::string Query;   // raw query without "?"
  HeaderMap Headers;
  std::string Body;

  util::Result<std::string> ToJSON() const;
  static util::Result<HTTPRequest> FromJSON(std::string_view json);
};

// Its answer. JSON form: {"StatusCode","Headers","Body"}.
struct HTTPResponse {
  int StatusCode = 0;
  HeaderMap Headers;
  std::string Body;

  util::Result<std::string> ToJSON() const;
  static util::Result<HTTPResponse> FromJSON(std::string_view json);
  // The first value of a header, "" when absent (names compared without case).
  std::string Header(std::string_view name) const;
};

// The operations accept a missing reply (nullptr).
bool IsGood(const HTTPResponse* r);
bool IsBad(const HTTPResponse* r);
// "nil"; "status=%d %s, body:%s" with the body quoted when it is ASCII
// text without NUL bytes, else "status=%d %s, body(base64):%s".
std::string String(const HTTPResponse* r);

namespace detail {
// Which target a reply's body goes to: 0 none, 1 the first, 2 the second.
int ChooseTarget(const HTTPResponse* r, bool first_present, bool second_present, bool two_targets);
util::Status DecodeBody(std::string_view body, vxjson::JSONValue& target);
template <class T>
util::Status DecodeBody(std::string_view body, T& target) {
  return vxjson::Decode(body, target);
}
}  // namespace detail

// Decodes the reply's JSON body for the caller's own use: a 2xx body into
// the first target, a 4xx/5xx body into the second when two are given
// (else the first); nothing for other statuses, empty bodies or absent
// targets. A content type other than JSON is logged and nothing decoded.
template <class A, class B = std::nullptr_t>
util::Status DecodeResponseBody(const HTTPResponse* r, A* first, B* second = nullptr) {
  constexpr bool two = !std::is_same_v<B, std::nullptr_t>;
  int which = detail::ChooseTarget(r, first != nullptr, second != nullptr, two);
  if (which == 1) return detail::DecodeBody(r->Body, *first);
  if constexpr (two) {
    if (which == 2) return detail::DecodeBody(r->Body, *second);
  }
  return util::Ok();
}

using util::Base64Decode;
using util::Base64Encode;

}  // namespace tavrin::httpforwarder
