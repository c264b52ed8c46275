// Private to the web package: HTTP dates ("Sun, 20 Dec 2026 06:08:50 GMT")
// of whole seconds, and a cache that formats one once per second asked for:
// every reply carries one and most carry the same as the reply before.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace tavrin::web::detail {

// The HTTP date of `t` into `out` (64 bytes are enough); its length.
inline size_t FormatHttpDate(time_t t, char (&out)[64]) {
  struct tm tm;
  gmtime_r(&t, &tm);
  return strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
}

inline std::string FormatHttpDate(time_t t) {
  char buf[64];
  return std::string(buf, FormatHttpDate(t, buf));
}

class HttpDateCache {
 public:
  // The date of `t`; valid until the next call.
  std::string_view At(time_t t) {
    if (t != last_ || len_ == 0) {
      len_ = FormatHttpDate(t, text_);
      last_ = t;
    }
    return {text_, len_};
  }

 private:
  time_t last_ = 0;
  size_t len_ = 0;
  char text_[64];
};

}  // namespace tavrin::web::detail
