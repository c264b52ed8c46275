/*
 * Reads multipart bodies in two ways that share the same header helpers. Parser pulls a body
 * through a ByteSource into a Form, and MultipartForm keeps that Form, or its error, in the
 * request because the body can be read just once. MultipartReader hands out one part at a time
 * from a window, its state going from Preamble through Boundary and Body in turn to Done, or to
 * Failed on an error. Both search for CRLF, two dashes and the boundary, and hold back trailing
 * bytes that might begin a delimiter split between two reads. Limits and malformed input become
 * errors with an HTTP status among their causes.
 */
#include "web/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "lib/httputil/httputil.h"
#include "lib/util/gofmt.h"
#include "lib/util/nospace.h"
#include "lib/util/text.h"

namespace tavrin::web {

namespace {

// Where a request keeps the failure of its form.
constexpr std::string_view kFailedFormKey = "web.multipart.failed";

// The status travels as a cause, so the message stays the form's own while a caller can still find
// the HTTPError with As.
util::Error Bad(std::string_view what) {
  return util::Error::WithCauses(util::Sprintf("multipart: %v", what), {webctx::HTTPError(400).ToError()});
}
// RefuseUnreadForm looks for this 413 and answers with the message, so the text passed here
// reaches the client.
util::Error TooLarge(std::string_view what) {
  return util::Error::WithCauses(util::Sprintf("multipart: %v", what), {webctx::HTTPError(413).ToError()});
}

// "form-data; name=\"a\"; filename=\"b\"" -> parameters (names lower case).
std::map<std::string, std::string> DispositionParams(std::string_view v) {
  std::map<std::string, std::string> out;
  // Everything before the first ";" is skipped, which lets MultipartBoundary use this on a
  // Content-Type too. For form-data; name="a;b"; filename="c" the loop yields name as a;b and
  // filename as c, because a quoted value runs to its closing quote.
  size_t i = v.find(';');
  while (i != std::string_view::npos && i < v.size()) {
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = util::ToLower(util::TrimSpace(v.substr(i, eq - i)));
    i = eq + 1;
    std::string val;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        // A backslash takes the next character literally, so an escaped quote does not end the
        // value.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        val += v[i++];
      }
      if (i < v.size()) ++i;  // closing quote
      i = v.find(';', i);
    } else {
      size_t semi = v.find(';', i);
      val =
          std::string(util::TrimSpace(v.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i)));
      // With no further ";" this is npos, which ends the loop.
      i = semi;
    }
    // emplace leaves an existing key alone, so the first of two equal parameters wins.
    out.emplace(std::move(key), std::move(val));
  }
  return out;
}

// Cuts at the last slash of either kind: "dir/a.txt" gives "a.txt". A name that ends in a slash,
// "." and ".." give "".
std::string BaseName(std::string_view f) {
  size_t slash = f.find_last_of("/\\");
  std::string_view b = slash == std::string_view::npos ? f : f.substr(slash + 1);
  if (b == "." || b == "..") return "";
  return std::string(b);
}

// Serves one Run. The source and limits are held by reference and must outlive it; consumed bytes
// are erased from the front of buf_, so its start is the read position.
class Parser {
 public:
  Parser(const ByteSource& src, std::string_view boundary, const MultipartLimits& l)
      : src_(src), delim_("\r\n--" + std::string(boundary)), limits_(l) {
    buf_ = "\r\n";  // so that a boundary at the very start matches the delimiter
  }

  util::Result<std::unique_ptr<Form>> Run() {
    form_ = std::make_unique<Form>();
    // Preamble: everything up to the first delimiter is dropped.
    for (;;) {
      size_t at = buf_.find(delim_);
      if (at != std::string::npos) {
        buf_.erase(0, at + delim_.size());
        break;
      }
      // Keeps the last delimiter's length of bytes, so that a delimiter cut by the end of a read
      // is still found once the rest arrives.
      if (buf_.size() > delim_.size()) buf_.erase(0, buf_.size() - delim_.size());
      auto more = Fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return util::Fail(Bad("no parts"));
    }
    // Each round starts with buf_ just behind a delimiter, which is also where Part leaves it.
    for (size_t parts = 0;; ++parts) {
      // After a delimiter: "--" ends the body, else blanks and CRLF.
      if (auto st = Need(2); !st) return std::unexpected(st.error());
      // Whatever follows the closing "--" stays unread in the source.
      if (buf_.compare(0, 2, "--") == 0) return std::move(form_);
      size_t i = 0;
      for (;;) {
        while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
        // Two bytes must follow the blanks before the CRLF can be tested; a lone "\r" at the end
        // of a read waits for more.
        if (i + 2 <= buf_.size()) break;
        // Bounds the blanks, which would otherwise let buf_ grow for as long as they keep coming.
        if (i > 1024) return util::Fail(Bad("malformed boundary line"));
        auto more = Fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) return util::Fail(Bad("unexpected end of body"));
      }
      if (buf_.compare(i, 2, "\r\n") != 0) return util::Fail(Bad("malformed boundary line"));
      buf_.erase(0, i + 2);
      // parts counts those already read: with a limit of 1000, the 1001st is refused before its
      // headers are looked at.
      if (parts >= limits_.max_parts)
        return util::Fail(TooLarge(util::Sprintf("more than %d parts", limits_.max_parts)));
      if (auto st = Part(); !st) return std::unexpected(st.error());
    }
  }

 private:
  // False means the source has ended; what that implies is left to the caller, which here treats
  // it as malformed input.
  util::Result<bool> Fill() {
    char tmp[32768];
    auto n = src_(tmp);
    if (!n) return std::unexpected(n.error());
    buf_.append(tmp, *n);
    return *n > 0;
  }
  util::Status Need(size_t n) {
    while (buf_.size() < n) {
      auto more = Fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return util::Fail(Bad("unexpected end of body"));
    }
    return util::Ok();
  }

  // Takes one part from its headers through the delimiter that closes it. A file part is in the
  // form from the moment its file exists, a value only once it is complete.
  util::Status Part() {
    // Headers.
    size_t end;
    for (;;) {
      end = buf_.find("\r\n\r\n");
      // A part may have no headers and start with the blank line. Without this test the search
      // would run on into the content and take it for headers.
      if (buf_.starts_with("\r\n")) end = 0;
      if (end != std::string::npos) break;
      if (buf_.size() > limits_.max_part_header_bytes)
        return util::Fail(TooLarge(util::Sprintf("part headers over %d bytes", limits_.max_part_header_bytes)));
      auto more = Fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return util::Fail(Bad("unexpected end of body"));
    }
    // The check in the loop is skipped when the blank line is already buffered, so a complete but
    // oversized block is caught here.
    if (end > limits_.max_part_header_bytes)
      return util::Fail(TooLarge(util::Sprintf("part headers over %d bytes", limits_.max_part_header_bytes)));
    webctx::Headers headers;
    // Points into buf_, so the erase has to wait until the loop is done.
    std::string_view head(buf_.data(), end);
    while (!head.empty()) {
      size_t nl = head.find("\r\n");
      std::string_view line = head.substr(0, nl);
      // The last line has no CRLF of its own, since end lies before it; npos then finishes the
      // loop.
      head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return util::Fail(Bad("malformed part header"));
      headers.Add(util::TrimSpace(line.substr(0, colon)), util::TrimSpace(line.substr(colon + 1)));
    }
    // Without headers just the blank line's CRLF goes. Otherwise the last header's CRLF goes too:
    // for "A: b" end is 4 and 8 bytes are erased.
    buf_.erase(0, end == 0 ? 2 : end + 4);

    auto params = DispositionParams(headers.Get("Content-Disposition").value_or(""));
    std::string name = params.count("name") ? params["name"] : "";
    // The presence of the parameter decides, so an empty filename still makes a file part.
    bool is_file = params.count("filename") > 0;
    FormFile file;
    int fd = -1;
    std::string value;
    if (is_file) {
      file.field = name;
      file.filename = BaseName(params["filename"]);
      file.content_type = std::string(headers.Get("Content-Type").value_or("application/octet-stream"));
      file.headers = headers;
      // In memory, fd stays -1 and path empty; the sink, ReadAll and the Form's destructor go by
      // these.
      if (!limits_.files_in_memory) {
        std::filesystem::path dir = limits_.temp_dir;
        if (dir.empty()) {
          const char* t = std::getenv("TMPDIR");
          dir = t && *t ? t : "/tmp";
        }
        std::string tmpl = (dir / "tavrin-upload-XXXXXX").string();
        // mkstemp writes the name it chose over the X's, so tmpl holds the real path afterwards.
        fd = ::mkstemp(tmpl.data());
        if (fd < 0) {
          // Saved at once, as the calls that build the message may change errno.
          const int err = errno;
          return util::Fail(
              util::MarkIfNoSpace(util::Error(util::Sprintf("multipart: creating a temporary file in %v: %v",
                                                            dir.string(), std::strerror(err))),
                                  err));
        }
        file.path = tmpl;
      }
      // Listed at once, so that the form removes it whatever happens next.
      form_->files[name].push_back(file);
      // Files of fields a, b, a are recorded as (a,0), (b,0), (a,1).
      form_->file_order.emplace_back(name, form_->files[name].size() - 1);
    }
    // Stores a run of content. Limits are tested before anything is stored, and content of exactly
    // the limit passes.
    auto sink = [&](std::string_view data) -> util::Status {
      if (data.empty()) return util::Ok();
      if (is_file) {
        // The form holds a copy of file, so size and data must be updated there; back() is this
        // part, pushed last.
        FormFile& f = form_->files[name].back();
        if (f.size + data.size() > limits_.max_file_bytes)
          return util::Fail(TooLarge(util::Sprintf("a file part over %d bytes", limits_.max_file_bytes)));
        if (total_files_ + data.size() > limits_.max_total_file_bytes)
          return util::Fail(TooLarge(util::Sprintf("file parts over %d bytes in all", limits_.max_total_file_bytes)));
        size_t off = 0;
        if (fd < 0) {  // held in memory
          f.data.append(data);
          // Leaves nothing for the write loop below.
          off = data.size();
        }
        // write may take fewer bytes than it was given, so the loop goes on from off; an
        // interrupted call is repeated.
        while (off < data.size()) {
          ssize_t w = ::write(fd, data.data() + off, data.size() - off);
          if (w < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            return util::Fail(util::MarkIfNoSpace(
                util::Error(util::Sprintf("multipart: writing %v: %v", f.path, std::strerror(err))), err));
          }
          off += static_cast<size_t>(w);
        }
        f.size += data.size();
        total_files_ += data.size();
        return util::Ok();
      }
      // values_ runs across all value parts of the body, not just this one.
      if (values_ + data.size() > limits_.max_value_bytes)
        return util::Fail(TooLarge(util::Sprintf("form values over %d bytes in all", limits_.max_value_bytes)));
      value.append(data);
      values_ += data.size();
      return util::Ok();
    };
    // Feeds content to the sink until the delimiter, whose leading CRLF is therefore not part of
    // the content.
    auto body = [&]() -> util::Status {
      for (;;) {
        size_t at = buf_.find(delim_);
        if (at != std::string::npos) {
          if (auto st = sink(std::string_view(buf_.data(), at)); !st) return st;
          buf_.erase(0, at + delim_.size());
          return util::Ok();
        }
        // Keep what could be the start of a delimiter.
        if (buf_.size() >= delim_.size()) {
          // All but the last delimiter length minus one can go. With boundary "b" the delimiter
          // has 5 bytes: of 12 buffered, 8 are passed on and 4 stay.
          size_t emit = buf_.size() - delim_.size() + 1;
          if (auto st = sink(std::string_view(buf_.data(), emit)); !st) return st;
          buf_.erase(0, emit);
        }
        auto more = Fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) return util::Fail(Bad("unexpected end of body"));
      }
    };
    auto st = body();
    // Closed before the status is looked at, so a failed part does not leak the descriptor.
    if (fd >= 0) ::close(fd);
    if (!st) return st;
    // Repeated fields collect in body order; Form::Value gives the first.
    if (!is_file) form_->values[name].push_back(std::move(value));
    return util::Ok();
  }

  const ByteSource& src_;
  std::string delim_;
  const MultipartLimits& limits_;
  std::string buf_;
  // Owned here until Run succeeds. After a failure it is destroyed with the Parser, which removes
  // the temporary files written so far.
  std::unique_ptr<Form> form_;
  uint64_t total_files_ = 0;
  size_t values_ = 0;
};

}  // namespace

// An empty path marks content held in memory; otherwise the whole file is loaded into the string.
util::Result<std::string> FormFile::ReadAll() const {
  if (path.empty()) return data;
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Fail(util::Sprintf("opening %v", path));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Form::~Form() {
  for (auto& [k, fs] : files)
    for (auto& f : fs) {
      if (f.path.empty()) continue;
      // The error_code overload keeps remove from throwing out of the destructor; a file that is
      // already gone does no harm.
      std::error_code ec;
      std::filesystem::remove(f.path, ec);
    }
}

// An absent field and one whose first value is empty both give "".
std::string Form::Value(std::string_view name) const {
  auto it = values.find(std::string(name));
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

// The pointer goes into the Form and is valid only as long as it.
const FormFile* Form::File(std::string_view name) const {
  auto it = files.find(std::string(name));
  return it == files.end() || it->second.empty() ? nullptr : &it->second.front();
}

util::Result<std::unique_ptr<Form>> ParseMultipart(const ByteSource& src, std::string_view boundary,
                                                   const MultipartLimits& limits) {
  // An empty boundary would make every line that starts with two dashes a delimiter.
  if (boundary.empty() || boundary.size() > 70) return util::Fail(Bad("bad boundary"));
  Parser p(src, boundary, limits);
  return p.Run();
}

util::Result<std::string> MultipartBoundary(std::string_view ct) {
  std::string_view media = util::TrimSpace(ct.substr(0, ct.find(';')));
  // multipart/mixed is accepted as well, although the message names form-data alone.
  if (!util::EqualFold(media, "multipart/form-data") && !util::EqualFold(media, "multipart/mixed"))
    return util::Fail(Bad("request Content-Type isn't multipart/form-data"));
  auto params = DispositionParams(ct);
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty()) return util::Fail(Bad("no multipart boundary param in Content-Type"));
  return it->second;
}

util::Result<const Form*> MultipartForm(webctx::Context& c, const MultipartLimits& limits) {
  // A form already parsed is returned whatever limits this call brings; they count only on the
  // call that parses.
  if (auto* f = c.Get<std::shared_ptr<Form>>(kMultipartKey)) return f->get();
  if (auto* failed = c.Get<util::Error>(kFailedFormKey)) return std::unexpected(*failed);
  auto b = MultipartBoundary(c.RequestHeader("Content-Type"));
  // Not remembered: the body is untouched, and the same header fails the same way again.
  if (!b) return std::unexpected(b.error());
  ByteSource src = [&c](std::span<char> buf) { return c.ReadBody(buf); };
  auto form = ParseMultipart(src, *b, limits);
  if (!form) {
    // The body is partly consumed by now, so a second parse would start in its middle.
    c.Set(std::string(kFailedFormKey), form.error());
    return std::unexpected(form.error());
  }
  std::shared_ptr<Form> shared(std::move(*form));
  // Stored as a shared_ptr, the exact type the Get above asks for; the request then keeps the
  // returned pointer valid.
  c.Set(std::string(kMultipartKey), shared);
  return shared.get();
}

util::Result<const FormFile*> FormFileOf(webctx::Context& c, std::string_view field) {
  // Parses under the default limits unless an earlier call has already parsed the form.
  auto f = MultipartForm(c);
  if (!f) return std::unexpected(f.error());
  if (const FormFile* file = (*f)->File(field)) return file;
  return util::Fail("http: no such file");
}

// The outer optional says whether the refusal is settled here; the Status inside is what the route
// then returns.
std::optional<util::Status> RefuseUnreadForm(webctx::Context& c, const util::Error& e) {
  if (e.Is(webctx::ErrBodyTooLarge)) return util::Status(util::Fail(e));
  const auto* he = e.As<webctx::HTTPError>();
  if (!he) return std::nullopt;
  if (he->Code() == 413) return httputil::HTTPMessage(c, 413, e.Message());
  if (he->Code() == 408) return httputil::HTTPMessage(c, 408, "the request body did not arrive in time");
  return std::nullopt;
}

// A multipart request is answered from its form alone, "" if that fails. A URL-encoded one falls
// back to the query string when the body lacks the field.
std::string FormValue(webctx::Context& c, std::string_view field) {
  std::string ct = c.RequestHeader("Content-Type");
  if (util::ToLower(ct).starts_with("multipart/")) {
    auto f = MultipartForm(c);
    return f ? (*f)->Value(field) : "";
  }
  if (util::ToLower(ct).starts_with("application/x-www-form-urlencoded")) {
    auto* cached = c.Get<util::QueryValues>("web.urlform");
    if (!cached) {
      auto body = c.ReadAllBody();
      util::QueryValues q;
      if (body)
        if (auto parsed = util::ParseQuery(*body)) q = std::move(*parsed);
      // Stored even when reading or parsing failed, as an empty set, so that later calls do not
      // read the body again.
      c.Set(std::string("web.urlform"), std::move(q));
      cached = c.Get<util::QueryValues>("web.urlform");
    }
    auto it = cached->find(std::string(field));
    // A field present with an empty value returns "" here and does not reach the query string.
    if (it != cached->end() && !it->second.empty()) return it->second.front();
  }
  return c.QueryParam(field);
}

}  // namespace tavrin::web

// ---- MultipartReader

namespace tavrin::web {

namespace {

// What one read of the source asks for. Each read of a streamed request
// body is one hand-over to the connection's I/O thread: a large window keeps
// those few against the bytes, and is the only buffer an upload holds.
constexpr size_t kWindow = 256 << 10;

// Where the delimiter starts in the window (npos when it does not). glibc's
// memmem skips through random file content far faster than a search that
// stops at every byte equal to the delimiter's first.
size_t FindDelimiter(std::string_view hay, std::string_view delim) {
  const void* at = ::memmem(hay.data(), hay.size(), delim.data(), delim.size());
  return at ? static_cast<size_t>(static_cast<const char*>(at) - hay.data()) : std::string_view::npos;
}

// Carries ErrUnexpectedEOF besides the 400, so a caller can tell a body cut short from a malformed
// one.
util::Error Truncated() {
  return util::Error::WithCauses("multipart: unexpected end of body",
                                 {webctx::HTTPError(400).ToError(), fileapi::ErrUnexpectedEOF});
}

}  // namespace

// Has no generation, unlike Handle: it reads whichever part is current, so one object serves the
// reader's whole life.
class MultipartReader::PartReader : public fileapi::Reader {
 public:
  explicit PartReader(MultipartReader& r) : r_(r) {}
  util::Result<size_t> Read(std::span<char> buf) override { return r_.ReadPart(buf); }

 private:
  MultipartReader& r_;
};

class MultipartReader::Handle : public fileapi::ReadCloser {
 public:
  Handle(MultipartReader& r, uint64_t generation) : r_(r), generation_(generation) {}
  util::Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return util::Fail("multipart: read of a closed part");
    // Done is tested separately because reaching the end of the form does not raise generation_.
    if (r_.generation_ != generation_ || r_.state_ == State::Done)
      return util::Fail("multipart: read of a part the form has moved past");
    return r_.ReadPart(buf);
  }
  util::Status Close() override {
    // Marks this handle only; bytes left unread are skipped by NextPart.
    closed_ = true;
    return util::Ok();
  }

 private:
  MultipartReader& r_;
  uint64_t generation_;
  bool closed_ = false;
};

MultipartReader::MultipartReader(ByteSource src, std::string boundary, Limits limits)
    : src_(std::move(src)), delim_("\r\n--" + boundary), limits_(limits), body_(std::make_unique<PartReader>(*this)) {
  buf_ = "\r\n";  // so that a boundary at the very start matches the delimiter
  // A constructor can't return the error, so it is stored and the first NextPart reports it.
  if (boundary.empty() || boundary.size() > 70) (void)Fail(Bad("bad boundary"));
}

// Draining calls the source, so whatever the source refers to must still be alive here.
MultipartReader::~MultipartReader() { (void)Drain(); }

util::Result<std::unique_ptr<MultipartReader>> MultipartReader::ForRequest(webctx::Context& c, Limits limits) {
  auto b = MultipartBoundary(c.RequestHeader("Content-Type"));
  if (!b) return std::unexpected(b.error());
  // Captures the request by reference, so the reader must be destroyed before the request.
  ByteSource src = [&c](std::span<char> buf) { return c.ReadBody(buf); };
  return std::make_unique<MultipartReader>(std::move(src), std::move(*b), limits);
}

util::Status MultipartReader::Fail(util::Error e) {
  // The first failure is kept and returned from then on, whatever goes wrong later.
  if (!failure_) failure_ = std::move(e);
  state_ = State::Failed;
  return util::Fail(*failure_);
}

// Moves the unread bytes to the front and resets pos_, so views and indexes into buf_ taken before
// the call no longer hold.
util::Result<bool> MultipartReader::Fill() {
  if (source_ended_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const size_t old = buf_.size();
  util::Result<size_t> n = size_t{0};
  // Grown without zeroing what the source is about to overwrite.
  buf_.resize_and_overwrite(old + kWindow, [&](char* p, size_t) {
    n = src_(std::span<char>(p + old, kWindow));
    // The size returned here becomes the string's; after a failure it is the old one, so no
    // unwritten bytes are exposed.
    return old + (n ? *n : 0);
  });
  if (!n) {
    source_ended_ = true;  // a failed source is not read again, not even to drain
    return std::unexpected(n.error());
  }
  if (*n == 0) source_ended_ = true;
  return *n > 0;
}

util::Status MultipartReader::SkipPreamble() {
  for (;;) {
    std::string_view view(buf_.data() + pos_, buf_.size() - pos_);
    size_t at = FindDelimiter(view, delim_);
    if (at != std::string_view::npos) {
      pos_ += at + delim_.size();
      state_ = State::Boundary;
      return util::Ok();
    }
    if (view.size() > delim_.size()) pos_ = buf_.size() - delim_.size();
    auto more = Fill();
    if (!more) return Fail(more.error());
    if (!*more) return Fail(Bad("no parts"));
  }
}

// Expects pos_ just behind a delimiter. On a new part it leaves pos_ at the first content byte and
// the state at Body.
util::Result<std::optional<MultipartReader::Part>> MultipartReader::ReadHeaders() {
  // After a delimiter: "--" ends the form, else blanks and CRLF.
  while (buf_.size() - pos_ < 2) {
    auto more = Fill();
    if (!more) return std::unexpected(Fail(more.error()).error());
    if (!*more) return std::unexpected(Fail(Truncated()).error());
  }
  if (buf_.compare(pos_, 2, "--") == 0) {
    pos_ += 2;
    state_ = State::Done;
    return std::nullopt;
  }
  size_t i = pos_;
  for (;;) {
    while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
    if (i + 2 <= buf_.size()) break;
    if (i - pos_ > 1024) return std::unexpected(Fail(Bad("malformed boundary line")).error());
    // Kept relative to pos_, as Fill shifts the buffer: with pos_ 40 and i 43, off is 3 and i
    // becomes 3 afterwards.
    const size_t off = i - pos_;
    auto more = Fill();
    if (!more) return std::unexpected(Fail(more.error()).error());
    if (!*more) return std::unexpected(Fail(Truncated()).error());
    i = pos_ + off;
  }
  if (buf_.compare(i, 2, "\r\n") != 0) return std::unexpected(Fail(Bad("malformed boundary line")).error());
  pos_ = i + 2;
  if (parts_ >= limits_.max_parts)
    return std::unexpected(Fail(TooLarge(util::Sprintf("more than %d parts", limits_.max_parts))).error());
  ++parts_;

  size_t end;
  for (;;) {
    std::string_view view(buf_.data() + pos_, buf_.size() - pos_);
    // As in Parser::Part, a blank line at once means no headers.
    end = view.starts_with("\r\n") ? 0 : view.find("\r\n\r\n");
    if (end != std::string_view::npos) break;
    if (view.size() > limits_.max_part_header_bytes)
      return std::unexpected(
          Fail(TooLarge(util::Sprintf("part headers over %d bytes", limits_.max_part_header_bytes))).error());
    auto more = Fill();
    if (!more) return std::unexpected(Fail(more.error()).error());
    if (!*more) return std::unexpected(Fail(Truncated()).error());
  }
  if (end > limits_.max_part_header_bytes)
    return std::unexpected(
        Fail(TooLarge(util::Sprintf("part headers over %d bytes", limits_.max_part_header_bytes))).error());
  Part part;
  std::string_view head(buf_.data() + pos_, end);
  while (!head.empty()) {
    size_t nl = head.find("\r\n");
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return std::unexpected(Fail(Bad("malformed part header")).error());
    part.headers.Add(util::TrimSpace(line.substr(0, colon)), util::TrimSpace(line.substr(colon + 1)));
  }
  pos_ += end == 0 ? 2 : end + 4;
  const std::string cd(part.headers.Get("Content-Disposition").value_or(""));
  part.disposition = util::ToLower(util::TrimSpace(std::string_view(cd).substr(0, cd.find(';'))));
  auto params = DispositionParams(cd);
  if (auto it = params.find("name"); it != params.end()) part.name = it->second;
  if (auto it = params.find("filename"); it != params.end()) {
    // Set even when filename ends up "", so a file field sent without a name can be told from a
    // plain value.
    part.has_filename = true;
    part.filename = BaseName(it->second);
  }
  state_ = State::Body;
  // From here on handles taken for earlier parts refuse to read.
  ++generation_;
  return part;
}

util::Result<size_t> MultipartReader::ReadPart(std::span<char> buf) {
  if (state_ == State::Failed) return std::unexpected(*failure_);
  // Outside a part this reads as its end, so reading again after the end is harmless. An empty
  // buffer also gives 0, in the middle of a part too.
  if (state_ != State::Body || buf.empty()) return 0;
  for (;;) {
    std::string_view view(buf_.data() + pos_, buf_.size() - pos_);
    // Bytes that cannot begin the delimiter are the part's; a search's
    // finding is kept for reads smaller than the window.
    size_t at = std::string_view::npos;
    // With a 5-byte delimiter, 12 bytes in the window and no match, ready_ becomes 8. A caller
    // with a 3-byte buffer gets 3, 3 and 2 without a new search; the 4 bytes left then wait for
    // Fill.
    if (ready_ == 0) {
      at = FindDelimiter(view, delim_);
      ready_ = at != std::string_view::npos
                   ? at
                   : (view.size() >= delim_.size() ? view.size() - delim_.size() + 1 : 0);
    }
    if (ready_ > 0) {
      size_t n = std::min(ready_, buf.size());
      std::memcpy(buf.data(), view.data(), n);
      pos_ += n;
      ready_ -= n;
      return n;
    }
    // A delimiter further on first sets ready_ to its distance; once those bytes are delivered,
    // the next search finds it at 0 and ends the part.
    if (at == 0) {
      pos_ += delim_.size();
      state_ = State::Boundary;
      return 0;
    }
    if (buf.size() >= kWindow && view.size() < delim_.size()) {
      // The window holds no more than a delimiter's possible start, and the
      // caller's buffer is as large as the window: the source is read into
      // it, behind that start, and what may not be the part's (from a
      // delimiter on, or a possible start of one at the end) goes back to
      // the window. The part's bytes are not copied a second time.
      auto n = ReadPartDirect(buf);
      if (!n) return std::unexpected(Fail(n.error()).error());
      if (*n > 0) return *n;
      // Nothing was surely the part's, but the window has grown by at least a byte, so the next
      // round gets further.
      continue;
    }
    auto more = Fill();
    if (!more) return std::unexpected(Fail(more.error()).error());
    if (!*more) return std::unexpected(Fail(Truncated()).error());
  }
}

util::Result<size_t> MultipartReader::ReadPartDirect(std::span<char> buf) {
  const size_t tail = buf_.size() - pos_;
  std::memcpy(buf.data(), buf_.data() + pos_, tail);
  // The tail is shorter than a delimiter and the buffer at least a window long, so there is room
  // left to read into.
  util::Result<size_t> n = src_(buf.subspan(tail));
  if (!n) {
    source_ended_ = true;  // a failed source is not read again, not even to drain
    buf_.clear();
    pos_ = 0;
    return std::unexpected(n.error());
  }
  if (*n == 0) {
    source_ended_ = true;
    // Only reported here; ReadPart records it and moves the state to Failed.
    return util::Fail(Truncated());
  }
  const std::string_view got(buf.data(), tail + *n);
  size_t keep_from = FindDelimiter(got, delim_);
  // With a 5-byte delimiter, a tail of 4 and 100 bytes read, no match keeps the last 4 of 104 and
  // returns 100. A match at 60 returns 60, and the delimiter with all behind it goes back to the
  // window.
  if (keep_from == std::string_view::npos) keep_from = got.size() >= delim_.size() ? got.size() - delim_.size() + 1 : 0;
  buf_.assign(got.substr(keep_from));
  pos_ = 0;
  ready_ = 0;
  return keep_from;
}

util::Result<std::optional<MultipartReader::Part>> MultipartReader::NextPart() {
  if (state_ == State::Failed) return std::unexpected(*failure_);
  if (state_ == State::Done) return std::nullopt;
  if (state_ == State::Preamble)
    if (auto st = SkipPreamble(); !st) return std::unexpected(st.error());
  if (state_ == State::Body) {
    // Smaller than kWindow, so skipping goes through the window and not through ReadPartDirect.
    char sink[16 << 10];
    for (;;) {
      auto n = ReadPart(sink);
      if (!n) return std::unexpected(n.error());
      // The 0 means the delimiter was consumed, which is where ReadHeaders has to start.
      if (*n == 0) break;
    }
  }
  return ReadHeaders();
}

fileapi::Reader& MultipartReader::Body() { return *body_; }

std::unique_ptr<fileapi::ReadCloser> MultipartReader::TakeBody() {
  // Bound to the part current now, so it is to be taken after NextPart and before the next one.
  return std::make_unique<Handle>(*this, generation_);
}

util::Status MultipartReader::Drain() {
  if (state_ != State::Failed && state_ != State::Done) {
    // Through the form first, so that a broken form is reported.
    for (;;) {
      // An error may be dropped here, as Fail has kept it in failure_ for the return below.
      auto part = NextPart();
      if (!part || !*part) break;
    }
  }
  // Makes handles stale even when the form failed before its end.
  ++generation_;
  buf_.clear();
  pos_ = 0;
  ready_ = 0;
  for (;;) {
    // Once the source has ended or failed, Fill returns false without calling it, so a second
    // Drain, such as the destructor's, reads nothing.
    auto more = Fill();
    if (!more) return std::unexpected(more.error());
    // Emptied every round, so a long epilogue does not pile up in memory.
    buf_.clear();
    if (!*more) break;
  }
  if (state_ == State::Failed) return util::Fail(*failure_);
  return util::Ok();
}

}  // namespace tavrin::web
