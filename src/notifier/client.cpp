/*
 * Judges a URL by its text alone: a lower-case http or https scheme, something where the host
 * belongs, and no blanks or control characters.
 */
#include "notifier/client.h"

#include <algorithm>

namespace tavrin::notifier {

util::Status CheckRequestURL(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://"))
    rest = url.substr(8);
  else if (url.starts_with("http://"))
    rest = url.substr(7);
  else
    return util::Fail("unsupported protocol scheme (want http or https)");
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#')
    return util::Fail("no host in request URL");
  // Unsigned, so that bytes from 0x80 up are not negative and refused as control characters.
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; }))
    return util::Fail("invalid character in request URL");
  return util::Ok();
}

}  // namespace tavrin::notifier
