/*
 * Turns the list of API operations into a Swagger 2.0 document and serves it beside an optional
 * embedded page. BuildTemplate groups the operations by path and writes each one, while a shared
 * schema set gathers the types they mention; the definitions can therefore be written only after
 * the paths. The result is a text template whose placeholders stand for the title, version, host
 * and the like. Provider keeps that template with its values, and ReadDoc fills it in with a small
 * scanner that knows just the actions BuildTemplate emits, so the two must change together.
 */
#include "docs/docs.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <utility>

#include "lib/httputil/httputil.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/describe.h"
#include "web/static.h"

namespace tavrin::docs {

namespace {

// Stands in for the schemes while the JSON is written. The writer can only put it down as a quoted
// string, and BuildTemplate later swaps it, quotes included, for a template action that yields an
// array.
constexpr std::string_view kSchemesMark = "@@schemes@@";

bool TakesBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// "/sensor/:uid/x/*" -> "/sensor/{uid}/x/{path}", with the names in order.
std::pair<std::string, std::vector<std::string>> SwaggerPath(std::string_view path) {
  std::string out;
  std::vector<std::string> names;
  size_t i = 0;
  while (i < path.size()) {
    // The search starts after the segment's own slash. In "/sensor/:uid" the first segment ends at
    // 7, giving "/sensor", and the second runs to the end, giving "/:uid".
    const size_t end = std::min(path.find('/', i + 1), path.size());
    std::string_view seg = path.substr(i, end - i);  // with its leading "/"
    if (seg.size() > 1 && seg[1] == ':') {
      names.emplace_back(seg.substr(2));
      out += "/{" + names.back() + "}";
    } else if (seg == "/*") {
      // A wildcard has no name of its own, so it is called "path"; this must agree with the
      // "{path}" written into the text.
      names.emplace_back("path");
      out += "/{path}";
    } else {
      out += seg;
    }
    i = end;
  }
  return {out.empty() ? "/" : out, names};
}

// "getSensorCatalog" -> "Get sensor catalog"; a run of capitals stays one
// word ("httpHandleInternalAPIList" -> "Http handle internal APIList").
std::string Summary(std::string_view id) {
  std::string out;
  auto lower = [](char ch) { return std::islower(static_cast<unsigned char>(ch)) != 0; };
  for (size_t i = 0; i < id.size(); ++i) {
    char ch = id[i];
    // A word starts only where a small letter comes before. In "InternalAPIList" the A starts one,
    // but the L follows a capital and does not, which keeps "APIList" together.
    const bool starts_word = i > 0 && !lower(ch) && lower(id[i - 1]);
    if (starts_word) out += ' ';
    // A capital that begins a word of small letters is written small.
    if (starts_word && i + 1 < id.size() && lower(id[i + 1])) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out += ch;
  }
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// The statuses of the operation: its own or the defaults, with those of its
// documented replies.
std::vector<int> StatusesOf(const Operation& op) {
  // For a POST without path parameters that documents a 201 reply, the defaults 200, 400, 401,
  // 403, 500 become 201, 400, 401, 403, 500.
  auto statuses = op.Statuses.empty() ? DefaultStatuses(op.Method, op.Path, false) : op.Statuses;
  // A documented success other than 200 is the one answered in its place.
  auto success = [](int s) { return s >= 200 && s < 300; };
  const bool own_success = std::any_of(op.Replies.begin(), op.Replies.end(), [&](const auto& r) { return success(r.status); });
  const bool own_200 = std::any_of(op.Replies.begin(), op.Replies.end(), [](const auto& r) { return r.status == 200; });
  // When 200 is documented alongside another success, both stay.
  if (own_success && !own_200) std::erase(statuses, 200);
  // The insertion uses a binary search, so the statuses must already be in ascending order, an
  // operation's own list included.
  for (const auto& r : op.Replies)
    if (std::find(statuses.begin(), statuses.end(), r.status) == statuses.end())
      statuses.insert(std::upper_bound(statuses.begin(), statuses.end(), r.status), r.status);
  return statuses;
}

// Writes the object that follows the method's key, which the caller has already written. The id is
// the one made unique, while the summary is made from the operation's plain id. Asking for request
// and reply schemas also records their types in the schema set, so this must run before the
// definitions are written.
void WriteOperation(vxjson::Writer& w, const Operation& op, const std::string& id,
                    const std::vector<std::string>& params, vxjson::SchemaSet& schemas) {
  w.BeginObject();
  w.Key("tags");
  w.BeginArray();
  w.String(op.Tag.empty() ? TagForPath(op.Path) : op.Tag);
  w.EndArray();
  w.Key("summary"), w.String(Summary(op.OperationID));
  w.Key("operationId"), w.String(id);
  // A DELETE that binds a list of ids takes a body too (a handler that
  // serves every method, the proxy, reads one only where a body is sent).
  const bool form = !op.Form.empty();
  // Swagger 2.0 does not allow a body parameter and form fields in one operation, so form fields
  // rule out the body. A request type on a method such as GET adds no body.
  const bool body = !form && !op.Bodiless && (TakesBody(op.Method) || (op.Request && op.Method == "DELETE"));
  if (body || form) {
    w.Key("consumes");
    w.BeginArray();
    if (!op.Consumes.empty())
      w.String(op.Consumes);
    else
      w.String(form ? "multipart/form-data" : "application/json");
    w.EndArray();
  }
  w.Key("produces");
  w.BeginArray();
  if (op.Produces.empty()) {
    w.String("application/json");
  } else {
    for (const auto& type : op.Produces) w.String(type);
    // Refusals are JSON error records.
    if (std::find(op.Produces.begin(), op.Produces.end(), "application/json") == op.Produces.end())
      w.String("application/json");
  }
  w.EndArray();
  w.Key("parameters");
  w.BeginArray();
  // Swagger requires path parameters to be marked required, and their names must match the braces
  // in the path; both come from SwaggerPath.
  for (const auto& name : params) {
    w.BeginObject();
    w.Key("type"), w.String("string");
    w.Key("name"), w.String(name);
    w.Key("in"), w.String("path");
    w.Key("required"), w.Bool(true);
    w.EndObject();
  }
  if (body) {
    w.BeginObject();
    w.Key("name"), w.String("body");
    w.Key("in"), w.String("body");
    w.Key("required"), w.Bool(true);
    w.Key("schema");
    // Members listed in Skip are taken out of the request's schema. Without a request type the
    // body is described merely as an object.
    if (op.Request)
      w.Value(vxjson::JSONValue(schemas.Without(op.Request(schemas), op.Skip)));
    else
      w.Value(vxjson::JSONValue(vxjson::JSONObject{{"type", vxjson::JSONValue("object")}}));
    w.EndObject();
  }
  for (const auto& f : op.Form) {
    w.BeginObject();
    w.Key("type"), w.String(f.file ? "file" : "string");
    w.Key("name"), w.String(f.name);
    w.Key("in"), w.String("formData");
    if (!f.description.empty()) w.Key("description"), w.String(f.description);
    w.Key("required"), w.Bool(f.required);
    w.EndObject();
  }
  w.EndArray();
  w.Key("responses");
  w.BeginObject();
  for (int status : StatusesOf(op)) {
    w.Key(std::to_string(status));
    w.BeginObject();
    w.Key("description"), w.String(util::StatusText(status));
    // A documented body wins for any status. Otherwise statuses from 400 up get the common error
    // record, and the rest, such as a 204, get no schema.
    auto own = std::find_if(op.Replies.begin(), op.Replies.end(), [&](const auto& r) { return r.status == status; });
    if (own != op.Replies.end() && own->body) {
      w.Key("schema"), w.Value(vxjson::JSONValue(own->body(schemas)));
    } else if (status >= 400) {
      w.Key("schema"), w.Value(vxjson::JSONValue(schemas.Of<httputil::ErrorResp>()));
    }
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
}

}  // namespace

std::string SwaggerPathOf(std::string_view path) { return SwaggerPath(path).first; }

std::string TagForPath(std::string_view path) {
  // The table below is written without the API's base path, so that is cut off first.
  if (path.starts_with("/tavrin/v1")) path.remove_prefix(std::string_view("/tavrin/v1").size());
  // The first prefix that matches names the tag: longer prefixes first.
  static const std::vector<std::pair<std::string_view, std::string_view>> kPrefixes = {
      {"/sensor/tag", "tag"},
      {"/sensor/bundle", "bundle"},
      {"/sensor/group", "group"},
      {"/super-group", "group"},
      {"/sensor/policy", "policy"},
      {"/zorpapcap", "zpcap"},
      {"/suricata", "suricata"},
      {"/yara", "yara"},
      {"/sensor-update/images", "offline-updates"},
      {"/sensor-update", "updates"},
      {"/server/backup", "backup"},
      {"/filemgr", "fileMgr"},
      {"/files", "files"},
      {"/notifications", "notifications"},
      {"/settings/notifications", "notifications"},
      {"/exporter/filter", "filter"},
      {"/exporter", "exporter"},
      {"/secret", "secret"},
      {"/metrics", "metrics"},
      {"/diagnostic", "diagnostic"},
      {"/audit", "diagnostic"},
      {"/info", "info"},
      {"/timezones", "info"},
      {"/ping", "info"},
      {"/oauth2/clients", "oauth2Client"},
      {"/oauth2", "oauth2Auth"},
      {"/tenants", "tenant"},
      {"/login", "auth"},
      {"/logout", "auth"},
      {"/auth", "auth"},
      {"/nginx-auth-provider", "auth"},
      {"/users", "user"},
      {"/roles", "user"},
      {"/current", "user"},
      {"/userinfo", "user"},
      {"/settings", "user"},
  };
  // The sensor's id stands between the two parts, so no prefix in the table could pick this out;
  // the path would end up as "sensor".
  if (path.starts_with("/sensor/") && path.ends_with("/zpcap")) return "zpcap";
  // A prefix must end at a segment boundary: "/files/x" matches "/files", but "/filesystem" does
  // not.
  for (const auto& [prefix, tag] : kPrefixes)
    if (path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/'))
      return std::string(tag);
  // Paths that no prefix claims, plain "/sensor/:uid" among them, belong to the sensors.
  return "sensor";
}

// The statuses are added in ascending order, which StatusesOf relies on when it inserts more. A
// GET of "/sensor/:uid" gives 200, 400, 401, 403, 404, 500; without the parameter the 400 and 404
// drop out.
std::vector<int> DefaultStatuses(std::string_view method, std::string_view path, bool change_lock) {
  std::vector<int> out{200};
  const bool params = path.find("/:") != std::string_view::npos || path.ends_with("/*");
  // A parameter of the wrong form (an id that is no number) is refused as
  // the request's fault.
  if (TakesBody(method) || params) out.push_back(400);
  out.insert(out.end(), {401, 403});
  if (params) out.push_back(404);
  if (change_lock) out.push_back(409);
  out.push_back(500);
  return out;
}

// Returns the template text that Provider fills in. When problems is not null, its contents are
// replaced by what the schema set reports.
std::string BuildTemplate(const std::vector<Operation>& operations, std::vector<std::string>* problems,
                          const std::vector<vxjson::TypeDocs>& docs) {
  // Paths in the order met, each with its operations in the order met.
  std::vector<std::string> order;
  // The map sorts its keys, so the order met is kept in the separate list. The pointers refer to
  // the caller's vector, which stays unchanged throughout the call.
  std::map<std::string, std::vector<const Operation*>> by_path;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& op : operations) {
    auto [path, params] = SwaggerPath(op.Path);
    if (!seen.emplace(path, op.Method).second) continue;
    auto [it, fresh] = by_path.try_emplace(path);
    if (fresh) order.push_back(path);
    it->second.push_back(&op);
  }
  // Swagger wants operation ids unique: a handler that serves several rows
  // (the proxy) gets the method, then a number, after its name.
  std::set<std::string> ids;
  // Three GET rows with the id "proxy" become "proxy", "proxyGet" and "proxyGet2". Each call
  // claims its id, so it must be called once for each operation, and the order of the operations
  // decides who keeps the plain name.
  auto unique_id = [&](const Operation& op) {
    std::string id = op.OperationID;
    if (!ids.insert(id).second) {
      std::string base = id + util::ToUpper(op.Method.substr(0, 1)) + util::ToLower(op.Method.substr(1));
      id = base;
      for (int n = 2; !ids.insert(id).second; ++n) id = base + std::to_string(n);
    }
    return id;
  };

  vxjson::SchemaSet schemas;
  // The type docs go in before any operation asks for a schema.
  schemas.AddDocs(docs);
  std::string out;
  // The pretty form matters beyond looks: the edits at the end search for a member with a space
  // after its colon and for the line break before it.
  vxjson::Writer w(out, {.pretty = true, .trailing_newline = false});
  w.BeginObject();
  w.Key("schemes"), w.String(kSchemesMark);
  w.Key("swagger"), w.String("2.0");
  w.Key("info");
  w.BeginObject();
  // This placeholder and those like it sit inside the quotes of a JSON string, so ReadDoc must put
  // in text that is valid there.
  w.Key("description"), w.String("{{.Description}}");
  w.Key("title"), w.String("{{.Title}}");
  w.Key("termsOfService"), w.String("https://www.vantrel.com/legal/terms");
  w.Key("contact");
  w.BeginObject();
  w.Key("name"), w.String("Vantrel support");
  w.Key("url"), w.String("https://www.vantrel.com/support");
  w.EndObject();
  w.Key("license");
  w.BeginObject();
  w.Key("name"), w.String("Vantrel end-user licence");
  w.Key("url"), w.String("https://www.vantrel.com/legal/license");
  w.EndObject();
  w.Key("version"), w.String("{{.Version}}");
  w.EndObject();
  // Host and basePath must each be followed by another member, since the search below expects the
  // comma after them.
  w.Key("host"), w.String("{{.Host}}");
  w.Key("basePath"), w.String("{{.BasePath}}");
  w.Key("paths");
  w.BeginObject();
  for (const auto& path : order) {
    w.Key(path);
    w.BeginObject();
    for (const Operation* op : by_path[path]) {
      w.Key(util::ToLower(op->Method));
      WriteOperation(w, *op, unique_id(*op), SwaggerPath(op->Path).second, schemas);
    }
    w.EndObject();
  }
  w.EndObject();
  w.Key("definitions");
  w.BeginObject();
  // By now all operations are written, so the set holds the types they asked for.
  for (const auto& [name, schema] : schemas.Definitions()) w.Key(name), w.Value(vxjson::JSONValue(schema));
  w.EndObject();
  if (problems) *problems = schemas.Problems();
  w.Key("securityDefinitions");
  w.BeginObject();
  w.Key("BasicAuth");
  w.BeginObject();
  w.Key("type"), w.String("basic");
  w.EndObject();
  w.EndObject();
  w.Key("x-extension-openapi");
  w.BeginObject();
  w.Key("example"), w.String("value on a json format");
  w.EndObject();
  w.EndObject();
  w.Finish();
  // Appended, not "\"" + string: GCC 12 warns falsely about the insert that
  // operator+ inlines (-Wstringop-overflow).
  std::string quoted = "\"";
  quoted += kSchemesMark;
  quoted += '"';
  // Only the first match is replaced, and that is the right one because the schemes are the
  // document's first member. The quotes go too, so the filled-in value is an array and not a
  // string.
  if (auto at = out.find(quoted); at != std::string::npos) out.replace(at, quoted.size(), "{{ marshal .Schemes }}");
  // The host and the base path are left out when empty: each member, with
  // the line it starts, becomes a section of its placeholder.
  for (std::string_view name : {"Host", "BasePath"}) {
    const std::string key = name == "Host" ? "host" : "basePath";
    const std::string member = "\"" + key + "\": \"{{." + std::string(name) + "}}\",";
    const auto at = out.find(member);
    if (at == std::string::npos) continue;
    // The section starts at the line break before the member, so that an omitted host leaves no
    // blank line behind.
    const auto line = out.rfind('\n', at);
    if (line == std::string::npos) continue;
    // The end marker goes in first because it lies further on; inserting the opening one first
    // would shift the position held in "at".
    out.insert(at + member.size(), "{{end}}");
    out.insert(line, "{{if ." + std::string(name) + "}}");
  }
  return out;
}

Provider::Provider(std::string template_text, SwaggerInfo info)
    : template_(std::move(template_text)), info_(std::move(info)) {}

// Fills the template in one pass from left to right. Anything malformed or unknown makes it return
// the template unchanged rather than a half-filled document. Values put in are not scanned again,
// so braces inside a title or description do no harm to the scan.
std::string Provider::ReadDoc() const {
  SwaggerInfo info = info_;
  std::string description;
  // A raw line break is not allowed inside a JSON string, so it becomes a backslash and an n.
  for (char ch : info.Description) description += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  auto schemes = vxjson::JSONArray::New();
  for (const auto& s : info.Schemes) schemes.Append(vxjson::JSONValue(s));
  std::string marshalled = vxjson::MustEncode(vxjson::JSONValue(std::move(schemes)));
  while (!marshalled.empty() && marshalled.back() == '\n') marshalled.pop_back();

  std::string out;
  out.reserve(template_.size() + 256);
  // Marks where the text not yet handled begins; each branch moves it past the closing braces of
  // the action just read.
  size_t i = 0;
  bool skipping = false;  // inside a section whose value is empty
  bool in_section = false;
  while (true) {
    const size_t open = template_.find("{{", i);
    if (open == std::string::npos) break;
    const size_t close = template_.find("}}", open + 2);
    if (close == std::string::npos) return template_;
    // Trimming lets "{{.Host}}" and "{{ marshal .Schemes }}" be compared without regard to inner
    // spaces.
    const std::string action(util::TrimSpace(std::string_view(template_).substr(open + 2, close - open - 2)));
    // "if .Host" ... "end": the text between is kept only for a value that
    // is not empty (sections do not nest).
    if (action == "if .Host" || action == "if .BasePath" || action == "end") {
      const bool starts = action != "end";
      // One test catches both errors: an "if" inside an open section and an "end" without one.
      if (starts == in_section) return template_;
      // With an empty host, the text before "{{if .Host}}" is copied here. At "{{end}}" skipping
      // is still set, so the member between is dropped, and copying resumes after the marker.
      if (!skipping) out.append(template_, i, open - i);
      in_section = starts;
      skipping = starts && (action == "if .Host" ? info.Host : info.BasePath).empty();
      i = close + 2;
      continue;
    }
    // Placeholders in a dropped section are passed over without being looked up.
    if (skipping) {
      i = close + 2;
      continue;
    }
    std::string value;
    if (action == ".Version")
      value = info.Version;
    else if (action == ".Host")
      value = info.Host;
    else if (action == ".BasePath")
      value = info.BasePath;
    else if (action == ".Title")
      value = info.Title;
    else if (action == ".Description")
      value = description;
    else if (action == "marshal .Schemes")
      value = marshalled;
    else
      return template_;  // an action this document does not know: the template as it is
    out.append(template_, i, open - i);
    out += value;
    i = close + 2;
  }
  // A section that was never closed also gives back the template as it is.
  if (in_section) return template_;
  // What follows the last action has not been copied yet.
  out.append(template_, i, std::string::npos);
  return out;
}

// Must be mounted on a wildcard route, since the rest of the path is read from the "*" parameter.
// The handler shares ownership of the provider, which therefore lives as long as the handler does.
webctx::Handler PageHandler(std::shared_ptr<const Provider> provider) {
  web::EmbeddedOptions opts;
  // Browsers may store the page's files but must check them again before each use.
  opts.cache_control = [](std::string_view) { return std::string("no-cache"); };
  // Without an embedded page this is an empty handler, which the request code tests for and
  // answers with 404.
  webctx::Handler files = HasPage() ? web::EmbeddedFiles("docs/swagger-ui", opts) : webctx::Handler();
  return [provider = std::move(provider), files](webctx::Context& c) -> util::Status {
    const std::string rel = c.Param("*");
    // Checked before the page's files, so the document is served even in a build without the page.
    // It is filled in anew for each request.
    if (rel == "doc.json") {
      c.ResponseHeaders().Set("Cache-Control", "no-cache");
      return c.Blob(200, "application/json; charset=utf-8", provider->ReadDoc());
    }
    if (!files) return util::Fail(webctx::HTTPError(404).ToError());
    return files(c);
  };
}

}  // namespace tavrin::docs

namespace tavrin::docs {

#ifndef TAVRIN_DOCS_PAGE
// A build that embeds the page defines this as nonzero; left undefined, the page counts as absent.
#define TAVRIN_DOCS_PAGE 0
#endif
bool HasPage() { return TAVRIN_DOCS_PAGE != 0; }

}  // namespace tavrin::docs
