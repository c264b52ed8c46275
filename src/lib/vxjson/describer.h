// What an operation of the API reads and answers, as the records' schemas,
// for its documentation: a route table lists, by handler, the record its
// body binds and the records its replies write, each as the address of
// SchemaOf<Record> (defined in lib/vxjson/describe.h, which only the file
// that writes the table includes):
//
//   const std::vector<vxjson::BodyDoc> kBodies = {
//       {"addTag", vxjson::SchemaOf<domain::Tag>, {{201, vxjson::SchemaOf<domain::Tag>}}},
//   };
//
// A package whose records live in the files of their handlers keeps a
// BodyDocs that each file adds its rows to as the program loads:
//
//   const bool kBodies = Bodies().Add({{"addTag", ...}});
//
// A creation that checks its record without the "id" the store gives it,
// an upload and a trigger:
//
//   {"addPolicy", SchemaOf<domain::Policy>, {}, {"id"}},
//   {.handler = "uploadFile", .replies = {...}, .form = {{"file"}}},
//   {.handler = "applyChanges", .replies = {...}, .bodiless = true},
//
// Nothing here is read when a request is served.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

namespace tavrin::vxjson {

class JSONObject;
class SchemaSet;

// The schema of one type, its records defined in the set.
using Describer = JSONObject (*)(SchemaSet&);
template <class T>
JSONObject SchemaOf(SchemaSet& set);

// One status of an operation whose body has a form of its own.
struct ReplyDoc {
  int status = 200;
  Describer body = nullptr;
};

// A member of a multipart form an operation reads in place of a JSON body.
struct FormField {
  std::string_view name;
  bool file = true;  // else a text
  bool required = true;
  std::string_view description;
};

struct BodyDoc {
  std::string_view handler;
  Describer request = nullptr;  // none: see `form` and `bodiless`
  // The replies with a body of a known form: successes, and refusals whose
  // body is not the common error record. A reply without a describer
  // answers no body; a success named here stands for the default 200.
  std::vector<ReplyDoc> replies;
  // The request record's JSON keys whose rules the body need not meet
  // (validate::Options::skip): a creation checked before the store assigns
  // the "id" a stored record requires, a change whose path gives the key.
  // The body's definition is the record's with those keys' rules left out.
  std::vector<std::string_view> skip;
  // The multipart form read instead of a JSON body (an upload).
  std::vector<FormField> form;
  // No body is read at all (a trigger whose path says everything).
  bool bodiless = false;
  // The body's media type when it is not JSON (a text the handler parses).
  std::string_view consumes;
};

// Rows added by several files; a package's function-local instance, so it
// exists before any file's static initialiser adds to it.
class BodyDocs {
 public:
  bool Add(std::initializer_list<BodyDoc> rows) {
    rows_.insert(rows_.end(), rows.begin(), rows.end());
    return true;
  }
  const std::vector<BodyDoc>& Rows() const { return rows_; }

 private:
  std::vector<BodyDoc> rows_;
};

}  // namespace tavrin::vxjson
