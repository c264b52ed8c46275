// The root text's operations: the greeting and the echo.

#include "ctx/ctx.h"
#include "lib/graphql/http/handler.h"
#include "sensorgraph/schema.h"

namespace tavrin::sensorgraph {

namespace gql = graphql;
using vxjson::JSONObject;
using vxjson::JSONValue;

// Both operations below answer through this helper, so their replies share one object with the
// single key "message".
gql::Resolved Message(std::string text) {
  JSONObject o = JSONObject::New();
  o.Set("message", JSONValue(std::move(text)));
  return gql::Resolved(JSONValue(std::move(o)));
}

void BindRoot(gql::Resolvers& r, const PublicRoot&) {
  r.Field("Query", "hello", [](const gql::Resolved&, const JSONObject&, const gql::ResolveInfo& info) -> gql::ResolveResult {
    // A request without a context, or a context without the custom part, leaves the user name
    // empty. The greeting is then plain "hello"; a user "ann" gets "hello, ann".
    webctx::Context* c = gql::http::RequestContext(info);
    ctx::CustomContext* cc = c ? ctx::From(*c) : nullptr;
    const std::string user = cc ? cc->Username() : "";
    return Message(user.empty() ? "hello" : "hello, " + user);
  });
  r.Field("Mutation", "echo", [](const gql::Resolved&, const JSONObject& args, const gql::ResolveInfo&) -> gql::ResolveResult {
    const JSONValue* input = args.Find("input");
    // A missing input and an input that is not an object both leave o null, so one check covers
    // both.
    const JSONObject* o = input ? input->object_if() : nullptr;
    if (!o) return std::unexpected(gql::NewFieldError("echo needs its input"));
    return Message("you entered: " + o->AsString("name"));
  });
}

}  // namespace tavrin::sensorgraph
