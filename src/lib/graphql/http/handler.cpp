/*
 * Turns an HTTP POST into a GraphQL execution and writes its reply. Serve checks the headers, has
 * FromJSON or FromMultipart read the body into Params, hands these to Run, and maps the resulting
 * Answer to a status and media type. Run lets Persisted supply or check the query text, takes the
 * document from the query cache or parses and validates it, then executes it. Size limits must be
 * set before the body is read, and uploads released before the reply is written. Schema, options,
 * caches and counters live in one Impl shared by concurrent requests.
 */
#include "lib/graphql/http/handler.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "lib/fileapi/hash.h"
#include "lib/fileapi/io.h"
#include "lib/graphql/http/lru.h"
#include "lib/graphql/language.h"
#include "lib/graphql/scalars.h"
#include "lib/graphql/validate.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "web/multipart.h"

namespace tavrin::graphql::http {

using vxjson::JSONArray;
using vxjson::JSONObject;
using vxjson::JSONValue;

namespace {

constexpr std::string_view kTransportNotSupported = "transport not supported";

// What a transport reads from the request.
struct Params {
  std::string query;
  std::string operation;
  JSONObject variables;
  JSONObject extensions;
};

// The status and the reply of a request (a refusal before execution, or
// the outcome of one). A request error (a well-formed request that never
// reached execution) takes its status from the reply's media type.
struct Answer {
  int status = 400;
  Response response;
  bool request_error = false;
};

// The 0 is a placeholder: Serve replaces it with 200 or 400 because request_error is set, so such
// an answer must go through Serve's mapping before Reply.
Answer RequestErrorAnswer(Response r) { return Answer{0, std::move(r), true}; }

constexpr std::string_view kJSONType = "application/json";
constexpr std::string_view kGraphQLResponseType = "application/graphql-response+json; charset=utf-8";

util::Status Reply(webctx::Context& c, int status, const Response& r, Media media = Media::kJSON) {
  return c.Blob(status, media == Media::kGraphQLResponse ? kGraphQLResponseType : kJSONType, r.ToJSON());
}

util::Status Refuse(webctx::Context& c, int status, std::string message, Media media = Media::kJSON) {
  return Reply(c, status, RequestError(std::move(message)), media);
}

// The number must fill the whole header value. "12x", a negative number or one that overflows 64
// bits counts as no declared length, which skips the early 413 and makes a multipart request spool
// its files.
std::optional<uint64_t> DeclaredLength(const webctx::Context& c) {
  std::string v = c.RequestHeader("Content-Length");
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

std::string TooLarge(uint64_t limit) { return util::Sprintf("request body exceeds the limit of %d bytes", limit); }

// The request's fields from its JSON object; the reason when they are not
// of their types.
std::expected<Params, std::string> ParamsOf(const JSONValue& body) {
  // A null field counts as one left out, so {"query":null} and {} both give an empty query, which
  // Run refuses later. A field of another type is an error here.
  const JSONObject* o = body.object_if();
  if (!o) return std::unexpected("the request body must be a JSON object");
  Params p;
  const JSONValue& q = o->Get("query");
  if (!q.IsNull()) {
    if (!q.string_if()) return std::unexpected("\"query\" must be a string");
    p.query = *q.string_if();
  }
  const JSONValue& name = o->Get("operationName");
  if (!name.IsNull()) {
    if (!name.string_if()) return std::unexpected("\"operationName\" must be a string");
    p.operation = *name.string_if();
  }
  const JSONValue& vars = o->Get("variables");
  if (!vars.IsNull()) {
    if (!vars.object_if()) return std::unexpected("\"variables\" must be an object");
    p.variables = *vars.object_if();
  }
  const JSONValue& ext = o->Get("extensions");
  if (!ext.IsNull()) {
    if (!ext.object_if()) return std::unexpected("\"extensions\" must be an object");
    p.extensions = *ext.object_if();
  }
  return p;
}

// Puts `value` at a dotted path of the operations object ("variables.file",
// "variables.files.1"); the place must exist and hold null, as the client
// left it for the file.
bool SetAt(JSONValue& at, std::span<const std::string_view> path, const JSONValue& value) {
  // Descends one path segment per call. For "variables.f.0" it goes through the key "variables",
  // the key "f" and the index 0, then arrives with an empty path, where the value must be null to
  // be replaced.
  if (path.empty()) {
    if (!at.IsNull()) return false;
    at = value;
    return true;
  }
  if (JSONObject* o = at.object_if()) {
    // A key the client did not send is refused, so a file cannot add a new variable.
    if (!o->Contains(path[0])) return false;
    return SetAt(o->At(path[0]), path.subspan(1), value);
  }
  if (JSONArray* a = at.array_if()) {
    size_t i = 0;
    auto [p, ec] = std::from_chars(path[0].data(), path[0].data() + path[0].size(), i);
    // The whole segment must be a number below the list's size. "1x", "-1" and an empty segment
    // fail, and a list of two takes 0 and 1 but not 2, so lists do not grow.
    if (ec != std::errc() || p != path[0].data() + path[0].size() || i >= a->size()) return false;
    return SetAt(a->Mutable()[i], path.subspan(1), value);
  }
  return false;
}

// Empty pieces are kept: "a..b" gives "a", "" and "b", and a text without dots gives itself. The
// pieces are views into `s`, so its text must outlive them.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

std::string Sha256Hex(std::string_view text) {
  fileapi::StringReader r{std::string(text)};
  return fileapi::HexSHA256(&r).value_or("");
}

}  // namespace

struct Handler::Impl {
  Impl(SchemaPtr s, std::shared_ptr<const Resolvers> r, Options o)
      : schema(std::move(s)),
        resolvers(std::move(r)),
        opts(std::move(o)),
        queries(opts.query_cache_entries),
        persisted(opts.persisted_query_entries) {}

  SchemaPtr schema;
  std::shared_ptr<const Resolvers> resolvers;
  // Declared before the caches because members are initialised in declaration order and the caches
  // take their sizes from it; the constructor's own argument has been moved from by then.
  Options opts;
  LRUCache<DocumentPtr> queries;
  LRUCache<std::string> persisted;
  // Atomic because requests on several threads count at once without a lock.
  std::atomic<uint64_t> parses{0}, query_hits{0}, persisted_hits{0};

  util::Status Serve(webctx::Context& c) {
    // Read first so that the refusals below can already use the media type the client accepts. The
    // 406 itself waits until the transport is known, so a GET with "Accept: text/html" gets 400.
    const std::optional<Media> media = ResponseMedia(c.RequestHeader("Accept"));
    const Media shown = media.value_or(Media::kJSON);
    if (!c.RequestHeader("Upgrade").empty() || c.Method() != "POST")
      return Refuse(c, 400, std::string(kTransportNotSupported), shown);
    std::string ct = c.RequestHeader("Content-Type");
    // Parameters and case are dropped before comparing: "Application/JSON; charset=utf-8" becomes
    // "application/json". Without a ';' the whole value is taken.
    std::string type = util::ToLower(util::TrimSpace(std::string_view(ct).substr(0, ct.find(';'))));
    if (type != "application/json" && type != "multipart/form-data")
      return Refuse(c, 400, std::string(kTransportNotSupported), shown);
    if (!media)
      return Refuse(c, 406, "the Accept header names neither application/graphql-response+json nor application/json");
    const bool json = type == "application/json";
    // The smaller limit wins for JSON. With the default options that is 10 MiB, against 1049624576
    // bytes for multipart.
    const uint64_t limit = json ? std::min(opts.max_json_bytes, opts.max_request_bytes) : opts.max_request_bytes;
    auto declared = DeclaredLength(c);
    if (declared && *declared > limit) return Refuse(c, 413, TooLarge(limit), *media);
    // The limit is lowered here but not raised, so a tighter one already set on the request stays
    // in force. This has to happen before the body is read below.
    if (c.BodyLimit() > limit) c.SetBodyLimit(limit);

    std::vector<std::shared_ptr<Upload>> uploads;
    auto params = json ? FromJSON(c) : FromMultipart(c, declared, uploads);
    // FromMultipart may have filled part of `uploads` before it failed, which is why the clean-up
    // below runs on both outcomes.
    Answer answer = params ? Run(c, std::move(*params), uploads) : std::move(params.error());
    // The spooled files go before the reply does: a client that has its
    // answer never finds them still on disk, whatever the outcome.
    uploads.clear();
    if (auto* form = c.Get<std::shared_ptr<web::Form>>(web::kMultipartKey)) form->reset();
    // GraphQL over HTTP: with "application/json" every well-formed
    // request is answered 200, its errors in the body; with
    // "application/graphql-response+json" a request error is 400.
    int status = answer.status;
    // Answers that carry their own status, such as 413 for a long body or 400 for one that is not
    // JSON, pass through unchanged in both media types.
    if (answer.request_error) status = *media == Media::kJSON ? 200 : 400;
    return Reply(c, status, answer.response, *media);
  }

  std::expected<Params, Answer> FromJSON(webctx::Context& c) {
    auto body = c.ReadAllBody();
    if (!body) {
      // Names the limit in force on the request, which may be lower than this handler's own.
      if (body.error().Is(webctx::ErrBodyTooLarge)) return std::unexpected(Answer{413, RequestError(TooLarge(c.BodyLimit()))});
      return std::unexpected(Answer{400, RequestError("the request body could not be read")});
    }
    auto parsed = vxjson::Parse(*body);
    if (!parsed) return std::unexpected(Answer{400, RequestError("the request body is not JSON")});
    auto p = ParamsOf(*parsed);
    if (!p) return std::unexpected(Answer{400, RequestError(p.error())});
    return std::move(*p);
  }

  std::expected<Params, Answer> FromMultipart(webctx::Context& c, std::optional<uint64_t> declared,
                                               std::vector<std::shared_ptr<Upload>>& uploads) {
    auto bad = [](std::string m) { return std::unexpected(Answer{400, RequestError(std::move(m))}); };
    web::MultipartLimits limits;
    limits.max_file_bytes = opts.max_request_bytes;
    limits.max_total_file_bytes = opts.max_request_bytes;
    limits.max_value_bytes = opts.max_json_bytes;
    limits.temp_dir = opts.temp_dir;
    // Memory is used only on the strength of a declared length below the threshold. A chunked
    // request has none and is spooled, and so is one that declares exactly memory_request_bytes.
    limits.files_in_memory = declared && *declared < opts.memory_request_bytes;
    auto form = web::MultipartForm(c, limits);
    if (!form) {
      if (form.error().Is(webctx::ErrBodyTooLarge))
        return std::unexpected(Answer{413, RequestError(TooLarge(opts.max_request_bytes))});
      // A limit of the form (its parts, a part's head) names itself.
      if (auto* he = form.error().As<webctx::HTTPError>(); he && he->Code() == 413)
        return std::unexpected(Answer{413, RequestError(form.error().Message())});
      return bad("the multipart request could not be read: " + form.error().Message());
    }
    // The form is the request's own: files held in memory move to the
    // uploads rather than being copied.
    auto* owned = c.Get<std::shared_ptr<web::Form>>(web::kMultipartKey);
    if (!owned || !*owned) return bad("the multipart request could not be read");
    web::Form& f = **owned;
    // Checked apart from the parse so that a missing part and a malformed one get different
    // messages.
    if (!f.values.contains("operations")) return bad("the multipart request has no \"operations\" part");
    auto operations = vxjson::Parse(f.Value("operations"));
    if (!operations) return bad("the \"operations\" part is not JSON");
    if (!operations->object_if()) return bad("the \"operations\" part must be one JSON object");
    if (!f.values.contains("map")) return bad("the multipart request has no \"map\" part");
    auto map = vxjson::Parse(f.Value("map"));
    if (!map || !map->object_if()) return bad("the \"map\" part must be a JSON object");
    JSONValue ops = *operations;
    for (const auto& [key, paths] : *map->object_if()) {
      auto found = f.files.find(key);
      // If several files came under one part name, the first is taken.
      web::FormFile* file = found == f.files.end() || found->second.empty() ? nullptr : &found->second.front();
      if (!file) return bad(util::Sprintf("the file %q named in the map is missing", key));
      const JSONArray* list = paths.array_if();
      if (!list || list->empty()) return bad(util::Sprintf("the map entry %q must be a list of paths", key));
      auto up = std::make_shared<Upload>();
      up->filename = file->filename;
      up->content_type = file->content_type;
      up->size = file->size;
      up->path = file->path;
      up->data = std::move(file->data);
      // The marker takes the index the upload is about to get: the first file gets 0 and lands in
      // uploads[0]. Building it after the push_back would make it point one too far.
      const JSONValue marker = UploadMarker(uploads.size());
      uploads.push_back(std::move(up));
      // The paths of one entry all receive the same marker, so one file can fill several variables
      // without being copied.
      for (const auto& p : *list) {
        const std::string* text = p.string_if();
        // The dot in the prefix matters: "query" and a bare "variables" are both refused, so a
        // file can only land inside the variables.
        if (!text || !text->starts_with("variables.") || !SetAt(ops, SplitDots(*text), marker))
          return bad(util::Sprintf("the map entry %q names a path that takes no file", key));
      }
    }
    // Runs after the loop so that the variables it copies out already hold the markers in place of
    // the nulls.
    auto params = ParamsOf(ops);
    if (!params) return bad(params.error());
    return std::move(*params);
  }

  // The status and reply of a request whose parameters were read.
  Answer Run(webctx::Context& c, Params p, const std::vector<std::shared_ptr<Upload>>& uploads) {
    // Must come before the check for an empty query, since Persisted may fill in p.query from a
    // hash.
    if (auto apq = Persisted(p); apq) return RequestErrorAnswer(std::move(*apq));
    // No query text, and none persisted under a hash: not a GraphQL request
    // at all, refused as one whose "query" is not a text is.
    if (p.query.empty()) return Answer{400, RequestError("no operation provided")};
    DocumentPtr doc;
    // The key is the exact text, so "{ hello }" and "{hello}" are separate entries. A hit skips
    // validation too, which holds because the schema stays the same for the life of this Impl.
    if (auto cached = queries.Get(p.query)) {
      ++query_hits;
      doc = *cached;
    } else {
      // No lock spans the lookup and the Put below, so two requests that miss the same text at
      // once both parse it, and both are counted.
      ++parses;
      auto parsed = Parse(p.query);
      if (!parsed) {
        Response r;
        r.errors.push_back(ResponseError{parsed.error().message, parsed.error().locations, {}, {}, {}});
        return RequestErrorAnswer(std::move(r));
      }
      auto errors = Validate(*schema, **parsed);
      if (!errors.empty()) {
        Response r;
        for (auto& e : errors) r.errors.push_back(ResponseError{e.error.message, e.error.locations, {}, {}, {}});
        return RequestErrorAnswer(std::move(r));
      }
      doc = *parsed;
      queries.Put(p.query, doc);
    }
    ExecuteRequest req;
    req.schema = schema.get();
    // Only the raw pointer is passed on; the local `doc` holds the document until Execute has
    // returned.
    req.document = doc.get();
    req.operation_name = p.operation;
    req.variables = std::move(p.variables);
    req.resolvers = resolvers.get();
    // Stored as a plain webctx::Context*, the exact type that RequestContext asks for. Another
    // type, even a pointer to const, would make it return nullptr.
    req.values.request = &c;
    req.values.uploads = uploads;
    req.limits = opts.limits;
    req.introspection = opts.introspection;
    Response r = Execute(req);
    // No data: execution never started (the operation or a variable was
    // refused, a request limit was passed).
    if (!r.data) return RequestErrorAnswer(std::move(r));
    return Answer{200, std::move(r)};
  }

  // The persisted-query step: the query text of a hash, or the refusal to
  // answer at once.
  std::optional<Response> Persisted(Params& p) {
    // Without a "persistedQuery" object the request goes on as an ordinary one.
    const JSONObject* pq = p.extensions.IsAbsent() ? nullptr : p.extensions.Get("persistedQuery").object_if();
    if (!pq) return std::nullopt;
    const JSONValue& version = pq->Get("version");
    auto v = Int64Value(version);
    // A version sent as the text "1" is refused; it has to be the number 1.
    if (version.IsString() || !v || *v != 1) return RequestError("unsupported persisted query version");
    const std::string* hash = pq->Get("sha256Hash").string_if();
    if (!hash) return RequestError("persisted query without a sha256Hash");
    if (p.query.empty()) {
      auto text = persisted.Get(*hash);
      if (!text) {
        JSONObject ext = JSONObject::New();
        ext.Set("code", JSONValue("PERSISTED_QUERY_NOT_FOUND"));
        return RequestError("PersistedQueryNotFound", ext);
      }
      ++persisted_hits;
      // From here Run treats the text as if the client had sent it, query cache included.
      p.query = std::move(*text);
      return std::nullopt;
    }
    // The digest is checked before the text is stored, so a hash cannot be tied to another query.
    // The comparison is of exact text, letter case included. The text is stored before it is
    // parsed, so an invalid query can be kept as well.
    if (Sha256Hex(p.query) != *hash) return RequestError("provided APQ hash does not match query");
    persisted.Put(*hash, p.query);
    return std::nullopt;
  }
};

Handler::Handler(SchemaPtr schema, std::shared_ptr<const Resolvers> resolvers, Options options)
    : impl_(std::make_shared<Impl>(std::move(schema), std::move(resolvers), std::move(options))) {}

Handler::~Handler() = default;

util::Status Handler::Serve(webctx::Context& c) { return impl_->Serve(c); }

webctx::Handler Handler::AsHandler() {
  // Captures the shared Impl rather than `this`, so the returned function keeps working after the
  // Handler is gone.
  return [impl = impl_](webctx::Context& c) { return impl->Serve(c); };
}

Stats Handler::stats() const {
  // Three separate loads: under traffic the numbers may come from slightly different moments.
  return Stats{impl_->parses.load(), impl_->query_hits.load(), impl_->persisted_hits.load()};
}

std::optional<Media> ResponseMedia(std::string_view accept) {
  if (util::TrimSpace(accept).empty()) return Media::kJSON;
  // The q of each type by the most specific range that matches it (exact,
  // then "application/*", then "*/*"); -1 when none does.
  struct Best {
    // Both start below any real match, so a type that no range names fails the "q > 0" tests at
    // the end.
    int specificity = -1;
    double q = -1;
  };
  Best json, graphql;
  while (!accept.empty()) {
    const size_t comma = std::min(accept.find(','), accept.size());
    std::string_view item = util::TrimSpace(accept.substr(0, comma));
    // Removes the item and its comma. At least one character goes each time, so the loop ends even
    // on ",,".
    accept.remove_prefix(std::min(comma + 1, accept.size()));
    const size_t semi = std::min(item.find(';'), item.size());
    const std::string range = util::ToLower(util::TrimSpace(item.substr(0, semi)));
    double q = 1;
    // `params` is either empty or begins with ';' at the top of each round, which is what makes
    // the remove_prefix(1) valid.
    for (std::string_view params = item.substr(semi); !params.empty();) {
      params.remove_prefix(1);  // the ';'
      const size_t next = std::min(params.find(';'), params.size());
      std::string_view param = util::TrimSpace(params.substr(0, next));
      params.remove_prefix(next);
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        const std::string v(param.substr(2));
        char* end = nullptr;
        const double got = std::strtod(v.c_str(), &end);
        // A q that is not wholly a number from 0 to 1 counts as 0, a refusal: "q=x" and "q=2" both
        // end there.
        q = end == v.c_str() + v.size() && got >= 0 && got <= 1 ? got : 0;
      }
    }
    auto consider = [&](Best& b, std::string_view type) {
      const int specificity = range == type ? 2 : range == "application/*" ? 1 : range == "*/*" ? 0 : -1;
      if (specificity > b.specificity) b = Best{specificity, q};
    };
    consider(json, "application/json");
    consider(graphql, "application/graphql-response+json");
  }
  // The newer type when the client names it and likes it no less; plain
  // JSON for a client that takes anything (older clients send "*/*").
  if (graphql.specificity == 2 && graphql.q > 0 && graphql.q >= json.q) return Media::kGraphQLResponse;
  if (json.q > 0) return Media::kJSON;
  if (graphql.q > 0) return Media::kGraphQLResponse;
  return std::nullopt;
}

util::Status MethodNotAllowed(webctx::Context& c) {
  c.ResponseHeaders().Set("Allow", "POST");
  // An Accept that allows neither type falls back to JSON here, so the client still learns of the
  // 405 rather than getting a 406.
  return Refuse(c, 405, "GraphQL requests are sent to this endpoint with POST",
                ResponseMedia(c.RequestHeader("Accept")).value_or(Media::kJSON));
}

uint64_t Handler::BufferedBodyLimit() const {
  // The same minimum that Serve applies to JSON bodies; the two must stay in step.
  return std::min(impl_->opts.max_json_bytes, impl_->opts.max_request_bytes);
}

webctx::Context* RequestContext(const ResolveInfo& info) {
  // The pointer form of any_cast gives null instead of throwing when the value is empty or of
  // another type.
  auto* c = std::any_cast<webctx::Context*>(&info.request.request);
  return c ? *c : nullptr;
}

}  // namespace tavrin::graphql::http
