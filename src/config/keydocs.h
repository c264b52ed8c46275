// The documented default and meaning of every configuration key, by dotted
// path (see reference.h): the one place a key's documentation is written.
#pragma once

#include <string_view>
#include <vector>

namespace tavrin::config {

struct KeyDoc {
  std::string_view key;
  std::string_view default_text;  // what applies when the key is absent
  std::string_view meaning;
};

const std::vector<KeyDoc>& KeyDocs();

}  // namespace tavrin::config
