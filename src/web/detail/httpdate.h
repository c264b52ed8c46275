// Private to the web package: HTTP dates ("Sun, 20 Dec 2026 06:08:50 GMT")
// of whole seconds, formatted once per second asked for: every reply carries
// one and most carry the same as the reply before.
#pragma once

#include <ctime>
#include <string_view>

namespace tavrin::web::detail {

class HttpDateCache {
 public:
  // The date of `t`; valid until the next call.
  std::string_view At(time_t t) {
    if (t != last_ || len_ == 0) {
      struct tm tm;
      gmtime_r(&t, &tm);
      len_ = strftime(text_, sizeof text_, "%a, %d %b %Y %H:%M:%S GMT", &tm);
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
