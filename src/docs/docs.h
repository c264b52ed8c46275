// The interactive documentation page of the REST API: a Swagger 2.0
// document made once from the route tables, filled with the document
// information on every read, and the page that shows it.
//
// The document lists every operation it is given (the caller collects them
// from every route table, registered or not, so it is the same in every
// mode); it is a template whose placeholders ReadDoc fills. The page's
// scripts and styles are the API-documentation library's, compiled into the
// program; its own index.html and initializer carry no inline script, so
// the production Content-Security-Policy holds.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/vxjson/describer.h"
#include "lib/vxjson/fielddoc.h"
#include "lib/webctx/webctx.h"

namespace tavrin::docs {

// What ReadDoc fills into the template.
struct SwaggerInfo {
  std::string Version = "1.0";
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title = "Tavrin REST API";
  std::string Description = "Vantrel Tavrin management";
};

// One operation of the API. Path is the full path as routed ("/tavrin/v1/users/:id",
// a final "*" for the rest of the path); it is written in Swagger's form
// ("{id}", "{path}") with a path parameter for each.
struct Operation {
  std::string Method;  // upper case
  std::string Path;
  std::string OperationID;
  std::string Tag;            // empty: TagForPath
  std::vector<int> Statuses;  // empty: DefaultStatuses
  // The media types of its replies; empty: "application/json". Replies of
  // a status of 400 and above are JSON error records whatever the route's
  // own type, so "application/json" joins a list that lacks it.
  std::vector<std::string> Produces;
  // The record its body binds (none: a body of no fixed form, an
  // object); the replies whose body has a form of its own, a status
  // missing from Statuses joining them. Other refusals answer the common
  // error record (httputil.ErrorResp).
  vxjson::Describer Request = nullptr;
  std::vector<vxjson::ReplyDoc> Replies;
  // The keys of Request's record whose rules the handler leaves unchecked
  // (its definition is then one without them), the multipart form read in
  // place of a JSON body, and whether it reads no body at all
  // (vxjson::BodyDoc).
  std::vector<std::string_view> Skip;
  std::vector<vxjson::FormField> Form;
  bool Bodiless = false;
  std::string_view Consumes;  // empty: "application/json"
};

// A routed path in Swagger's form: "/sensor/:uid/x/*" ->
// "/sensor/{uid}/x/{path}".
std::string SwaggerPathOf(std::string_view path);

// The tag of a path of the API, one of the document's 25.
std::string TagForPath(std::string_view path);
// 200, 400 for methods that take a body and paths with parameters, 401,
// 403, 404 for paths with parameters, 409 when the change lock may refuse
// it, 500.
std::vector<int> DefaultStatuses(std::string_view method, std::string_view path, bool change_lock);

// The document template: the operations in the order given (one path entry
// for each distinct path, its methods in the order met), the shared
// definitions (those of the records the operations name) and the
// placeholders of SwaggerInfo. Operations of one method and path after the
// first are left out. `docs` describes records whose tables are kept apart
// from them (vxjson::TypeDocs). What the records' documentation tables name
// wrongly goes to `problems`.
std::string BuildTemplate(const std::vector<Operation>& operations, std::vector<std::string>* problems = nullptr,
                          const std::vector<vxjson::TypeDocs>& docs = {});

class Provider {
 public:
  explicit Provider(std::string template_text, SwaggerInfo info = {});
  // The template with the information filled in: the schemes as JSON, the
  // other members as text, line breaks of the description as "\n"; an
  // empty host or base path leaves its member out (Swagger 2.0 then reads
  // the serving host and "/"; an empty text is no valid value). A template
  // whose placeholders cannot be read comes back unchanged.
  std::string ReadDoc() const;
  const std::string& Template() const { return template_; }

 private:
  std::string template_;
  SwaggerInfo info_;
};

// Whether the page's scripts and styles are compiled in (else only
// "doc.json" is served).
bool HasPage();

// The handler of GET "/swagger/*": "doc.json" from the provider, the page's
// files from the embedded library, "index.html" for an empty path; anything
// else 404. Never compressed, by its path (the compression middleware skips
// paths holding "swagger").
webctx::Handler PageHandler(std::shared_ptr<const Provider> provider);

}  // namespace tavrin::docs
