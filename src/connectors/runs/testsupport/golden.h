// The golden-file check every connector's self-description test shares.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "connectors/ui/models/forms.h"
#include "lib/util/base64.h"
#include "lib/util/resources.h"
#include "lib/vxjson/codec.h"

namespace tavrin::connectors::runs::testsupport {

// The self-description equals the golden JSON (GOLDEN_OUT=path writes the
// current form there, to review a deliberate change) and its logo's data URL
// carries a PNG: the embedded image itself when `logo_path` names it.
inline void ExpectGoldenDescription(const ui::models::AppConnector& d, std::string_view golden_path,
                                    std::string_view logo_path = {}) {
  const std::string got = vxjson::MustEncodePretty(d);
  if (const char* out = std::getenv("GOLDEN_OUT")) std::ofstream(out) << got;
  auto golden = util::resources::Get(golden_path);
  ASSERT_TRUE(golden) << golden_path;
  EXPECT_EQ(got, *golden);
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  ASSERT_TRUE(d.Logo.URL.starts_with(kPrefix));
  auto png = util::Base64Decode(d.Logo.URL.substr(kPrefix.size()));
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
  if (!logo_path.empty()) {
    auto logo = util::resources::Get(logo_path);
    ASSERT_TRUE(logo) << logo_path;
    EXPECT_EQ(*png, *logo);
  }
}

}  // namespace tavrin::connectors::runs::testsupport
