#include "security/providers/samlprovider/page.h"

#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/value.h"

namespace tavrin::security::providers::samlprovider {

namespace {

constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  function value(id) {
    var el = document.getElementById(id);
    return el ? el.value : "";
  }
  function run() {
    var store = window.localStorage;
    if (!document.getElementById("vantrel-user-id")) {
      store.setItem("vantrel-saml-error", value("vantrel-saml-error"));
    } else {
      store.removeItem("vantrel-saml-error");
      var token = value("vantrel-auth-token");
      if (token.indexOf(" ") < 0) {
        token = "Bearer " + token;
      }
      store.setItem("vantrel-auth-token", token);
      store.setItem("vantrel-is-auth", true);
      ["vantrel-user", "vantrel-user-theme", "vantrel-permissions", "vantrel-roles", "vantrel-user-id"].forEach(
        function (id) {
          store.setItem(id, value(id));
        });
      store.setItem("vantrel-user-theme-modal",
        value("vantrel-user-theme") === "dark-theme" ? "dark-modal-theme" : "light-modal-theme");
      store.setItem("vantrel-is-admin", JSON.parse(value("vantrel-is-admin")));
      store.setItem("vantrel-user-menu", JSON.parse(value("vantrel-user-menu")));
    }
    window.location.replace("/login");
  }
  window.addEventListener("load", run);
})();
)JS";

// The hidden inputs of a successful login: element ID and data key.
constexpr std::pair<std::string_view, std::string_view> kInputs[] = {
    {"vantrel-auth-token", "auth-token"},   {"vantrel-user", "username"},
    {"vantrel-user-theme", "theme"},        {"vantrel-user-theme-modal", "theme-modal"},
    {"vantrel-permissions", "permissions"}, {"vantrel-roles", "roles"},
    {"vantrel-is-admin", "is-admin"},       {"vantrel-is-editor", "is-editor"},
    {"vantrel-user-id", "user-id"},         {"vantrel-user-menu", "user-menu"},
};

}  // namespace

std::string JSONText(const vxjson::JSONValue& v) {
  vxjson::EncodeOptions o;
  o.trailing_newline = false;
  auto text = vxjson::Encode(v, o);
  return text ? *text : "null";
}

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string RenderAcsPage(const AcsPageData& data) {
  std::string body;
  if (data.values.contains("auth-token")) {
    for (const auto& [id, key] : kInputs) {
      auto it = data.values.find(std::string(key));
      body += util::Sprintf("    <input type=\"hidden\" id=\"%s\" value=\"%s\">\n", id,
                            EscapeHTML(it == data.values.end() ? std::string_view() : std::string_view(it->second)));
    }
  } else {
    // Written in this key order for the web UI.
    const std::string json = util::Sprintf("{\"status\":%d,\"message\":%s}", data.errorStatus.value_or(500),
                                           JSONText(vxjson::JSONValue(data.errorMessage)));
    body += util::Sprintf("    <input type=\"hidden\" id=\"vantrel-saml-error\" value=\"%s\">\n", EscapeHTML(json));
  }
  return "<!DOCTYPE html>\n<html>\n  <head>\n    <meta charset=\"utf-8\">\n    <title>Vantrel Tavrin</title>\n"
         "    <script src=\"/saml/acs.js\"></script>\n  </head>\n  <body>\n" +
         body + "  </body>\n</html>\n";
}

std::string_view AcsScript() { return kScript; }

}  // namespace tavrin::security::providers::samlprovider
