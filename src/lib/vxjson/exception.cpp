#include "lib/vxjson/exception.h"

#include <atomic>
#include <vector>

#include "lib/util/gofmt.h"

namespace tavrin::vxjson {

namespace {

std::atomic<int64_t> next_template_id{1};

// Runs of "%": an odd run is one placeholder, an even run literal percent signs.
int CountPlaceholders(std::string_view format) {
  int count = 0;
  size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%') {
      ++i;
      continue;
    }
    size_t run = 0;
    while (i < format.size() && format[i] == '%') ++run, ++i;
    if (run % 2 == 1) ++count;
  }
  return count;
}

}  // namespace

JSONException::JSONException(std::string format, int http_status)
    : format_(std::move(format)),
      http_status_(http_status),
      arg_count_(CountPlaceholders(format_)),
      id_(next_template_id.fetch_add(1)) {}

bool JSONException::IsInstance(const Exception& e) const { return e.Base() && e.Base()->Id() == id_; }

bool JSONException::IsInstance(const util::Error& e) const {
  const Exception* ex = AsException(e);
  return ex && IsInstance(*ex);
}

util::Error Exception::AsError() const {
  std::vector<util::Error> causes;
  if (cause_) causes.push_back(*cause_);
  util::Error e = util::Error::WithPayload(message_, *this);
  if (causes.empty()) return e;
  // Keep the payload and the cause on one chain.
  return util::Error::WithCauses(message_, {e, *cause_});
}

const JSONException& ErrUndefinedProp() {
  static const JSONException t("Cannot read property '%v' of object.");
  return t;
}
const JSONException& ErrTypeConversion() {
  static const JSONException t("Invalid type conversion. %v.");
  return t;
}
const JSONException& ErrNumberOverflow() {
  static const JSONException t("Overflow during type conversion to %v");
  return t;
}

Exception NewException(const JSONException& base, std::string_view arg, const std::optional<util::Error>& cause) {
  std::vector<util::FmtArg> args;
  if (!arg.empty()) args.push_back(util::FmtArg::String(std::string(arg)));
  args.push_back(cause ? util::FmtArg::Err(*cause) : util::FmtArg::Nil());
  const size_t c = static_cast<size_t>(base.ArgCount());
  std::string format = base.Format();
  if (args.size() > c) {
    std::vector<util::FmtArg> rest(args.begin() + static_cast<ptrdiff_t>(c), args.end());
    args.resize(c);
    args.push_back(util::FmtArg::List(std::move(rest)));
    format += " %v";
  } else {
    while (args.size() < c) args.push_back(util::FmtArg::String("nil"));
  }
  return Exception(&base, util::SprintfArgs(format, args), cause);
}

const Exception* AsException(const util::Error& e) { return e.As<Exception>(); }

void Raise(const util::Error& e) {
  if (const Exception* ex = AsException(e)) throw *ex;
  throw RaisedError(e);
}

}  // namespace tavrin::vxjson
