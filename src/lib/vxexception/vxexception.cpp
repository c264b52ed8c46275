/*
 * Keeps a tree of exception types whose traits are settled at creation, and makes message
 * templates and exceptions from them. Handles lead to nodes either by pointer or by an index into
 * the built-in table, and subtype tests compare node addresses along the parent chain. New nodes
 * enter one process-wide store under a mutex, while readers take no lock because a node is not
 * changed once stored. An exception gets its message rendered in NewArgs, directly or by way of a
 * template, and Raise throws it.
 */
#include "lib/vxexception/vxexception.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "lib/logctl/logctl.h"
#include "lib/util/text.h"

namespace tavrin::vxexception {

namespace detail {

// The traits held here are already resolved against the parent, so reading one never walks the
// chain. A null parent marks a root.
struct TypeNode {
  int64_t id;
  const TypeNode* parent;
  int status;
  bool display;
  std::string description;
  bool sealed;
};

struct TemplateNode {
  ExceptionType type;
  std::string format;
  int arg_count;
};

}  // namespace detail

namespace {

using detail::TemplateNode;
using detail::TypeNode;

// Incremented before use, so the first id is 1. Ids are taken outside the store's lock, so
// concurrent creation may store nodes in a different order from their ids.
std::atomic<int64_t> next_id{0};

// Every type and template ever made. They live for the process (handles are
// plain pointers), so the store is never freed; a deque keeps addresses
// stable as it grows.
struct Store {
  std::mutex mu;
  std::deque<TypeNode> types;
  std::deque<TemplateNode> templates;
};
// Built on first use, so static initializers elsewhere can already create types, and never
// destroyed, so nodes stay valid during process exit.
Store& S() {
  static Store* s = new Store();
  return *s;
}

bool Resolve(TriBool v, bool inherited) {
  switch (v) {
    case TriBool::False: return false;
    case TriBool::True: return true;
    default: return inherited;
  }
}

// Takes the next id; status 0, an empty description and Inherit take the
// parent's value. A type without parent must be given all four.
const TypeNode* NewType(const TypeNode* parent, int status, TriBool display, std::string description, TriBool sealed) {
  // This must come first: the initializers below dereference parent for a missing status or
  // description without testing it again.
  if (parent == nullptr &&
      (status == 0 || description.empty() || display == TriBool::Inherit || sealed == TriBool::Inherit))
    throw std::logic_error("exception type without parent needs all four traits");
  TypeNode n{
      .id = ++next_id,
      .parent = parent,
      .status = status != 0 ? status : parent->status,
      .display = Resolve(display, parent ? parent->display : false),
      .description = !description.empty() ? std::move(description) : parent->description,
      .sealed = Resolve(sealed, parent ? parent->sealed : false),
  };
  // The node is complete before the lock is taken, so the lock covers just the insertion.
  std::lock_guard g(S().mu);
  return &S().types.emplace_back(std::move(n));
}

const TemplateNode* NewTemplate(const TypeNode* parent, std::string format) {
  // A type of its own lets IsInstance tell apart two templates with the same parent and format.
  // NewType does not check the parent's seal, so a template can sit under a sealed type such as
  // Runtime.
  const TypeNode* t = NewType(parent, 0, TriBool::Inherit, "", TriBool::Inherit);
  int count = CountPlaceholders(format);
  // The handle holds the node itself. One made from a built-in index would call B() again while
  // B() is still making its own template.
  if (logctl::CreatedExceptions.DebugOn())
    logctl::Debugf("Base exception of type: '%v' and format of: '%v' has %v args", ExceptionType::FromNode(t), format,
                   count);
  // Locked only now because NewType takes the same non-recursive mutex; holding it across that
  // call would deadlock.
  std::lock_guard g(S().mu);
  return &S().templates.emplace_back(TemplateNode{ExceptionType::FromNode(t), std::move(format), count});
}

// Slot 0 stays null in both arrays, since index 0 in a handle means that it is not a built-in one.
struct Builtins {
  const TypeNode* types[16] = {};
  const TemplateNode* templates[2] = {};
};

// Made once, in table order, on first use (at the latest by this file's
// static initializer), so that other packages' static initializers may
// derive from the base types.
const Builtins& B() {
  // Parents must precede their children, as each row reads its parent's slot. Deriving a type
  // needs a parent handle, which leads back to this table, so nothing takes an id earlier and the
  // ids equal the indices.
  static const Builtins* b = [] {
    auto* r = new Builtins();
    auto T = [&](int i, int parent, int status, std::string desc, TriBool sealed) {
      // Parent index 0 means no parent. The root then needs an explicit display value, False,
      // which the other rows inherit.
      r->types[i] = NewType(parent ? r->types[parent] : nullptr, status, parent ? TriBool::Inherit : TriBool::False,
                            std::move(desc), sealed);
    };
    constexpr auto I = TriBool::Inherit, Y = TriBool::True, N = TriBool::False;
    T(1, 0, 500, "An exception", Y);          // All
    T(2, 1, 0, "A runtime exception", Y);     // Runtime
    // Resolves to status 500, "A runtime exception" and sealed, all taken from row 2.
    T(3, 2, 0, "", I);                        // GenericPanic
    T(4, 1, 0, "An IO exception", N);         // IO
    T(5, 4, 0, "Invalid data", I);            // Data
    T(6, 5, 400, "", N);                      // BadRequest
    T(7, 5, 409, "", N);                      // Conflict
    T(8, 4, 502, "An IO exception", N);       // NetworkConnectivity
    T(9, 1, 403, "A security exception", N);  // Security
    T(10, 9, 401, "", N);                     // AuthenticationFailed
    T(11, 9, 401, "Challenge Required", N);   // ChallengeRequired
    T(12, 9, 401, "", N);                     // Unauthorized
    T(13, 9, 403, "", N);                     // MissingPermission
    T(14, 5, 404, "", N);                     // NotFound
    T(15, 5, 409, "", N);                     // Concurrency
    r->templates[1] = NewTemplate(r->types[2], "Not Implemented (%v)");
    return r;
  }();
  return *b;
}

[[maybe_unused]] const bool kBuiltinsMade = (B(), true);

// Turns use of an absent handle into a logic_error. The subtype tests call node() instead, so for
// them absence just gives false.
const TypeNode& Node(const ExceptionType& t) {
  const TypeNode* n = t.node();
  if (n == nullptr) throw std::logic_error("use of an absent exception type");
  return *n;
}

const TemplateNode& Node(const ExceptionBase& b) {
  const TemplateNode* n = b.node();
  if (n == nullptr) throw std::logic_error("use of an absent exception template");
  return *n;
}

// Starts at t itself, so a type is on its own chain. For NotFound the walk visits 14, 5, 4 and 1:
// Data, IO and All match, Security does not.
bool OnChain(const TypeNode* ancestor, const TypeNode* t) {
  if (ancestor == nullptr) return false;
  for (; t != nullptr; t = t->parent)
    if (t == ancestor) return true;
  return false;
}

void PrintStack() {
  std::string s = CurrentStack(64 * 1024);
  s += '\n';
  for (size_t off = 0; off < s.size();) {
    // A write may accept only part of the text, so the loop goes on from the new offset; an error
    // or a zero result ends it.
    ssize_t n = ::write(2, s.data() + off, s.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

// ---- ExceptionType ----

const detail::TypeNode* ExceptionType::node() const {
  if (node_ != nullptr) return node_;
  // The index is looked up on use, which lets the constant handles exist before the table does.
  // The range check keeps other indices from reading outside it.
  if (builtin_ >= 1 && builtin_ <= 15) return B().types[builtin_];
  return nullptr;
}

int64_t ExceptionType::Id() const { return Node(*this).id; }
ExceptionType ExceptionType::Parent() const { return FromNode(Node(*this).parent); }
int ExceptionType::HTTPStatusCode() const { return Node(*this).status; }
bool ExceptionType::Display() const { return Node(*this).display; }
const std::string& ExceptionType::Description() const { return Node(*this).description; }
bool ExceptionType::Sealed() const { return Node(*this).sealed; }

ExceptionType ExceptionType::Extend(const Traits& traits) const {
  const TypeNode& n = Node(*this);
  // The seal is enforced here and not in NewType, so code calling NewType directly bypasses it.
  if (n.sealed) throw SealedTypeError(util::Sprintf("extending a sealed type (%v)", n.description));
  return FromNode(NewType(&n, traits.HTTPStatusCode, traits.Display, traits.Description, traits.Sealed));
}

Exception ExceptionType::NewArgs(Cause cause, std::string_view format, std::span<const util::FmtArg> args) const {
  Exception e(util::SprintfArgs(format, args), *this, std::move(cause));
  if (logctl::CreatedExceptions.DebugOn()) {
    // The cause is read back from e because the parameter was moved from above.
    logctl::Debugf("Created error object: %v type: %v cause: %v", e.Error(), *this, e.GetCause());
    PrintStack();
  }
  return e;
}

// The qualified name is needed: inside the class, Builder means this method.
vxexception::Builder ExceptionType::Builder(std::string format) const {
  return vxexception::Builder(*this, std::move(format));
}

std::string ExceptionType::String() const {
  const TypeNode& n = Node(*this);
  return util::Sprintf("%v (%v) [%v]", n.description, n.id, util::StatusText(n.status));
}

bool ExceptionType::IsSupertypeOf(const util::Error& err) const {
  const Exception* e = err.As<Exception>();
  return e != nullptr && IsSupertypeOfException(e);
}

bool ExceptionType::IsSupertypeOf(const std::any& value) const {
  if (const auto* e = std::any_cast<Exception>(&value)) return IsSupertypeOfException(e);
  if (const auto* t = std::any_cast<ExceptionType>(&value)) return IsSupertypeOfType(*t);
  // any_cast matches the exact stored type, so a Builder needs its own case although it derives
  // from ExceptionType.
  if (const auto* b = std::any_cast<vxexception::Builder>(&value)) return IsSupertypeOfType(*b);
  if (const auto* err = std::any_cast<util::Error>(&value)) return IsSupertypeOf(*err);
  return false;
}

bool ExceptionType::IsSupertypeOfException(const Exception* e) const {
  return e != nullptr && OnChain(node(), e->ExceptionType().node());
}

bool ExceptionType::IsSupertypeOfType(const ExceptionType& other) const { return OnChain(node(), other.node()); }

// ---- Exception ----

struct Exception::State {
  std::string message;
  vxexception::ExceptionType type;
  Cause cause;
};

// Copies share one constant state, so copying during a throw does not copy the message. A
// moved-from Exception has no state and must not be queried.
Exception::Exception(std::string message, vxexception::ExceptionType type, Cause cause)
    : s_(std::make_shared<const State>(State{std::move(message), type, std::move(cause)})) {}

const std::string& Exception::Error() const { return s_->message; }
vxexception::ExceptionType Exception::ExceptionType() const { return s_->type; }
int Exception::HTTPStatusCode() const { return s_->type.HTTPStatusCode(); }
const Cause& Exception::GetCause() const { return s_->cause; }
const char* Exception::what() const noexcept { return s_->message.c_str(); }

util::Error Exception::ToError() const { return util::Error::WithPayload(s_->message, *this); }

std::optional<Exception> Exception::FromError(const util::Error& err) {
  if (const Exception* e = err.As<Exception>()) return *e;
  return std::nullopt;
}

void Raise(const Exception& e) {
  // Printed before the throw, while the frames that led here are still on the stack.
  if (logctl::Exceptions.DevOn()) PrintStack();
  throw e;
}

// ---- ExceptionBase ----

const detail::TemplateNode* ExceptionBase::node() const {
  if (node_ != nullptr) return node_;
  if (builtin_ == 1) return B().templates[1];
  return nullptr;
}

vxexception::ExceptionType ExceptionBase::ExceptionType() const { return Node(*this).type; }
const std::string& ExceptionBase::Format() const { return Node(*this).format; }
int ExceptionBase::ArgCount() const { return Node(*this).arg_count; }
int ExceptionBase::HTTPStatusCode() const { return Node(*this).type.HTTPStatusCode(); }

bool ExceptionBase::IsInstance(const ExceptionBase& other) const {
  const TemplateNode* mine = node();
  // An absent template on either side gives false instead of the logic_error that Node would
  // throw.
  const TemplateNode* theirs = other.node();
  return mine != nullptr && theirs != nullptr && mine->type.IsSupertypeOfType(theirs->type);
}

// With "Not Implemented (%v)", which has one placeholder, no arguments give "Not Implemented
// (nil)"; with a, b and c, a fills the placeholder and b and c go into one list after the message.
Exception ExceptionBase::New(Cause cause, std::vector<util::FmtArg> args) const {
  const TemplateNode& n = Node(*this);
  size_t c = static_cast<size_t>(n.arg_count);
  if (args.size() == c) return n.type.NewArgs(std::move(cause), n.format, args);
  if (args.size() > c) {
    // The surplus is copied out before resize drops it, then rendered to one string that fits the
    // single added placeholder.
    std::vector<util::FmtArg> rest(args.begin() + static_cast<std::ptrdiff_t>(c), args.end());
    args.resize(c);
    args.push_back(util::FmtArg::String(util::Sprintf("%v", util::FmtArg::List(std::move(rest)))));
    return n.type.NewArgs(std::move(cause), n.format + " %v", args);
  }
  while (args.size() < c) args.push_back(util::FmtArg::String("nil"));
  return n.type.NewArgs(std::move(cause), n.format, args);
}

// In "%d%% of %v" the runs have lengths 1, 2 and 1, giving 2. A run of three, as in "%%%d", counts
// once: a literal percent sign and a placeholder.
int CountPlaceholders(std::string_view format) {
  int count = 0;
  size_t run = 0;
  for (char ch : format) {
    if (ch == '%') {
      ++run;
      continue;
    }
    if (run % 2 == 1) ++count;
    run = 0;
  }
  // A run at the very end has no following character to close it, so "50%" is counted here as 1.
  if (run % 2 == 1) ++count;
  return count;
}

ExceptionBase NewBase(const ExceptionType& parent, std::string format) {
  return ExceptionBase::FromNode(NewTemplate(&Node(parent), std::move(format)));
}

Exception NewExceptionArg(const ExceptionBase& base, util::FmtArg arg, Cause cause) {
  // Made before cause is moved into New below. A missing cause still becomes a nil argument, so a
  // one-placeholder template given a non-empty arg always has one surplus argument.
  util::FmtArg cause_arg = cause ? util::FmtArg::Err(*cause) : util::FmtArg::Nil();
  // Only a plain empty string is left out; an empty value of another type name, or a stringer,
  // stays an argument.
  bool empty_text = arg.kind() == util::FmtArg::Kind::String && !arg.is_stringer() && arg.type_name() == "string" &&
                    arg.text().empty();
  std::vector<util::FmtArg> args;
  if (!empty_text) args.push_back(std::move(arg));
  args.push_back(std::move(cause_arg));
  return base.New(std::move(cause), std::move(args));
}

std::string CurrentStack(size_t max_bytes) {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  std::string out;
  char** syms = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += '\n';
    if (syms != nullptr)
      out += syms[i];
    else
      out += util::Sprintf("%v", util::FmtArg::Pointer(frames[i]));
    if (out.size() >= max_bytes) break;
  }
  // backtrace_symbols returns one allocated block, so the single strings must not be freed. If it
  // failed, syms is null, raw addresses were used above, and free does nothing.
  std::free(syms);
  // The loop stops only after a whole entry has passed the limit, so the excess is cut here.
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

}  // namespace tavrin::vxexception
