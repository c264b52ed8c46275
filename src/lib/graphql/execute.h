// Execution of a validated document against a schema: the operation chosen
// by name, its variables coerced, fields collected with @skip/@include and
// fragments, resolvers called through a registry, values completed by their
// declared types with null propagated to the nearest nullable field, and
// the response written as JSON text in the order of the selections.
//
// Resolvers never take the process down: an error they return, and any C++
// exception they (or the hooks serving the field) throw, becomes a located
// error of that field. Execution is
// bounded before it starts (depth and field count) and while it runs
// (resolver calls), since queries over a cyclic schema can ask for any
// amount of work.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/graphql/ast.h"
#include "lib/graphql/language.h"
#include "lib/graphql/schema.h"
#include "lib/vxjson/value.h"

namespace tavrin::graphql {

// What a resolver gives back: null, a JSON value (leaves, and records the
// default resolver reads members of), a list, or a program record of any
// type (held as std::any) whose fields have resolvers of their own. A
// record may name its concrete type for abstract fields.
class Resolved {
 public:
  Resolved() = default;  // null
  Resolved(vxjson::JSONValue v) : v_(std::move(v)) {}
  static Resolved List(std::vector<Resolved> items);
  static Resolved Record(std::any record, std::string type_name = {});
  // A JSON value owned elsewhere that outlives the completion of this one
  // (a member of the parent value, an element of a list being completed).
  static Resolved Borrow(const vxjson::JSONValue& v);

  bool IsNull() const;
  const vxjson::JSONValue* json() const {
    if (auto* b = std::get_if<const vxjson::JSONValue*>(&v_)) return *b;
    return std::get_if<vxjson::JSONValue>(&v_);
  }
  const std::vector<Resolved>* list() const;
  const std::any* record() const;
  // The concrete type a record names ("" when it names none).
  std::string_view type_name() const;

  // The record as T (nullptr when it holds something else).
  template <class T>
  const T* As() const {
    const std::any* r = record();
    return r ? std::any_cast<T>(r) : nullptr;
  }

 private:
  struct ListRep;
  struct RecordRep;
  std::variant<std::monostate, vxjson::JSONValue, const vxjson::JSONValue*, std::shared_ptr<const ListRep>,
               std::shared_ptr<const RecordRep>>
      v_;
};

// A resolver's failure: the message, and extensions (such as "code" and
// "details") when there are any. The path and locations are the field's.
struct FieldError {
  std::string message;
  vxjson::JSONObject extensions;
};

FieldError NewFieldError(std::string message, std::string code = {});

using ResolveResult = std::expected<Resolved, FieldError>;

// One element of a response path: a response key or a list index.
using PathElement = std::variant<std::string_view, size_t>;

// What the executor passes down to every resolver of one request: the
// request's own values (the web layer puts the request context here, so a
// resolver reaches what the request carries), and the files of a multipart
// request.
struct Upload;
struct RequestValues {
  std::any request;
  std::span<const std::shared_ptr<Upload>> uploads;
};

struct ResolveInfo {
  const Schema& schema;
  const NamedType& parent_type;
  const Field& field;
  const Selection& selection;  // the first of the merged selections
  const vxjson::JSONObject& variables;
  std::span<const PathElement> path;
  const RequestValues& request;

  // The file an Upload argument names; nullptr when it names none of this
  // request's files.
  const Upload* UploadOf(const vxjson::JSONValue& argument) const;
};

using FieldResolver =
    std::function<ResolveResult(const Resolved& parent, const vxjson::JSONObject& args, const ResolveInfo& info)>;
// The concrete object type of a value of an abstract type; nullopt when it
// cannot tell.
using TypeResolver = std::function<std::optional<std::string>(const Resolved& value, const NamedType& abstract)>;
// The response form of a custom scalar's value: a JSON value, null for
// "no value" (which a non-null field reports), or the reason it has none.
using ScalarSerializer = std::function<std::expected<vxjson::JSONValue, std::string>(const Resolved& value)>;

// A hook on one field of an input object: the field's coerced value in,
// the value the resolvers see out (a text turned into the program's form,
// say), or the reason the value is refused. It runs wherever the input
// object arrives as an argument, nested or in lists.
using InputFieldResolver = std::function<std::expected<vxjson::JSONValue, std::string>(const vxjson::JSONValue& value)>;

// The resolvers of one schema, filled before serving and read without locks
// afterwards.
class Resolvers {
 public:
  Resolvers();

  void Field(std::string type, std::string field, FieldResolver r);
  void Types(std::string abstract_type, TypeResolver r);
  void Serializer(std::string scalar, ScalarSerializer s);
  void InputField(std::string input_type, std::string field, InputFieldResolver r);

  const FieldResolver* FindField(std::string_view type, std::string_view field) const;
  const TypeResolver* FindTypes(std::string_view abstract_type) const;
  const ScalarSerializer* FindSerializer(std::string_view scalar) const;
  const InputFieldResolver* FindInputField(std::string_view input_type, std::string_view field) const;
  bool HasInputFields() const { return !input_fields_.empty(); }

 private:
  std::map<std::string, std::map<std::string, FieldResolver, std::less<>>, std::less<>> fields_;
  std::map<std::string, TypeResolver, std::less<>> types_;
  std::map<std::string, ScalarSerializer, std::less<>> serializers_;
  std::map<std::string, std::map<std::string, InputFieldResolver, std::less<>>, std::less<>> input_fields_;
};

// The bounds of one request. Depth counts nested field selections (a
// top-level field is depth 1); fields count every field selection with
// fragments expanded where they are spread.
struct ExecutionLimits {
  int max_depth = 15;
  int max_fields = 2000;
  int max_resolutions = 20000;
};

struct ResponseError {
  std::string message;
  std::vector<Location> locations;
  std::vector<PathElement> path;  // views into the document; empty when none
  std::vector<std::string> path_keys;  // owned copies of the keys, in step with `path`
  vxjson::JSONObject extensions;
};

// The response of one request. `data` is JSON text (object or "null"), or
// absent when execution did not start (request errors).
struct Response {
  std::optional<std::string> data;
  std::vector<ResponseError> errors;
  uint64_t resolutions = 0;  // resolver calls made

  // {"data": ..., "errors": [...]} in that order; "errors" only when there
  // are some, "data" only when execution started.
  std::string ToJSON() const;
};

// A request error (no data) with one message.
Response RequestError(std::string message, vxjson::JSONObject extensions = {});

struct ExecuteRequest {
  const Schema* schema = nullptr;
  const Document* document = nullptr;  // parsed and validated
  std::string_view operation_name;
  vxjson::JSONObject variables;
  const Resolvers* resolvers = nullptr;
  Resolved root;  // the parent of the root fields (an empty object when null)
  RequestValues values;
  ExecutionLimits limits;
  bool introspection = true;
};

// Runs the request. Called with a document that passed Validate.
Response Execute(const ExecuteRequest& request);

// A JSON value as compact text with no trailing newline.
std::string CompactJSON(const vxjson::JSONValue& v);
void AppendJSON(std::string& out, const vxjson::JSONValue& v);

// The JSON form of a path element list ["a", 0, "b"].
std::string PathJSON(std::span<const PathElement> path);

}  // namespace tavrin::graphql
