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

struct BodyDoc {
  std::string_view handler;
  Describer request = nullptr;  // none: no body of a fixed form is read
  // The replies with a body of a known form: successes, and refusals whose
  // body is not the common error record.
  std::vector<ReplyDoc> replies;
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
