#include "sensorgraph/endpoint.h"

#include "ctx/ctx.h"
#include "lib/graphql/scalars.h"
#include "lib/util/gofmt.h"
#include "web/router.h"

namespace tavrin::sensorgraph {

namespace gql = graphql;
using vxjson::JSONObject;
using vxjson::JSONValue;

const std::string_view kRootSchema = R"(scalar Int64
scalar Time

"The reply of an operation that has nothing else to return."
type GeneralResponse {
  message: String!
}

"The argument of echo."
input Data {
  name: String!
}

"A page of a list: the first item and how many."
input Pagination {
  start: Int
  limit: Int
}

type Query {
  "Greets the caller by user name."
  hello: GeneralResponse!
}

type Mutation {
  "Repeats the given name."
  echo(input: Data): GeneralResponse!
}
)";

namespace {

gql::Resolved Message(std::string text) {
  JSONObject o = JSONObject::New();
  o.Set("message", JSONValue(std::move(text)));
  return gql::Resolved(JSONValue(std::move(o)));
}

}  // namespace

util::Result<std::shared_ptr<gql::http::Handler>> NewEndpoint(gql::http::Options options) {
  gql::SchemaOptions so;
  gql::AddScalarCoercions(so);
  const std::string_view texts[] = {kRootSchema};
  auto schema = gql::BuildSchema(texts, so);
  if (!schema) return util::Fail(util::Sprintf("building the GraphQL schema: %s", schema.error()[0].ToString()));
  auto r = std::make_shared<gql::Resolvers>();
  gql::AddScalarSerializers(*r);
  r->Field("Query", "hello",
           [](const gql::Resolved&, const JSONObject&, const gql::ResolveInfo& info) -> gql::ResolveResult {
             webctx::Context* c = gql::http::RequestContext(info);
             ctx::CustomContext* cc = c ? ctx::From(*c) : nullptr;
             const std::string user = cc ? cc->Username() : "";
             return Message(user.empty() ? "hello" : "hello, " + user);
           });
  r->Field("Mutation", "echo",
           [](const gql::Resolved&, const JSONObject& args, const gql::ResolveInfo&) -> gql::ResolveResult {
             const JSONValue* input = args.Find("input");
             const JSONObject* o = input ? input->object_if() : nullptr;
             if (!o) return std::unexpected(gql::NewFieldError("echo needs its input"));
             return Message("you entered: " + o->AsString("name"));
           });
  return std::make_shared<gql::http::Handler>(*schema, std::move(r), std::move(options));
}

void Handle(web::Group& group, std::shared_ptr<gql::http::Handler> handler, bool development_mode) {
  if (development_mode) group.Add("OPTIONS", "/query", [](webctx::Context& c) { return c.NoContent(204); });
  group.POST("/query", handler->AsHandler());
}

}  // namespace tavrin::sensorgraph
