// Typed exceptions. Code deep inside a request throws an Exception whose type
// carries the HTTP status of the reply; the recovery middleware (recover.h)
// catches it and answers with {"message": ...} and that status.
//
// Exception types form a tree under All. The base types below exist from
// start-up on (ids 1 to 15 in their order, the ErrNotImplemented template's
// type 16); packages derive their own with Extend, or make message templates
// with NewBase. Types, templates and exceptions never change after creation
// and live for the process, so handles to them are cheap to copy and share.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "lib/util/gofmt.h"

namespace tavrin::vxexception {

// A requested trait: inherit the parent's value, or false, or true.
enum class TriBool : int { Inherit = 0, False = 1, True = 2 };

struct Traits {
  int HTTPStatusCode = 0;  // 0: inherit
  TriBool Display = TriBool::Inherit;
  std::string Description;  // empty: inherit
  TriBool Sealed = TriBool::Inherit;
};

// The optional error behind an exception; it is kept for the debug log and
// never shown in a reply.
using Cause = std::optional<util::Error>;

class Exception;
class Builder;
class ExceptionBase;

namespace detail {
struct TypeNode;
struct TemplateNode;
// Names one of the types and templates made at start-up, so that the
// handles below are constants that work from any other static initializer.
struct BuiltinTag {
  int index;
};
}  // namespace detail

// Thrown by Extend on a sealed type: "extending a sealed type (<description>)".
class SealedTypeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class ExceptionType {
 public:
  // An absent type: every test against it is false.
  constexpr ExceptionType() = default;
  constexpr explicit ExceptionType(detail::BuiltinTag t) : builtin_(t.index) {}

  bool Absent() const { return node() == nullptr; }
  explicit operator bool() const { return !Absent(); }

  int64_t Id() const;
  // The parent type; absent for All.
  ExceptionType Parent() const;
  int HTTPStatusCode() const;
  bool Display() const;
  const std::string& Description() const;
  bool Sealed() const;

  // A new child type with the traits (unset traits inherited). Throws
  // SealedTypeError when this type is sealed.
  ExceptionType Extend(const Traits& traits) const;

  // An exception of this type with the message rendered from the
  // printf-style format.
  template <class... A>
  Exception New(Cause cause, std::string_view format, const A&... args) const;
  Exception NewArgs(Cause cause, std::string_view format, std::span<const util::FmtArg> args) const;
  // New, then Raise.
  template <class... A>
  [[noreturn]] void RaiseNew(Cause cause, std::string_view format, const A&... args) const;

  // A builder bound to this type and a message format.
  vxexception::Builder Builder(std::string format) const;

  // "<description> (<id>) [<reason phrase of the status>]".
  std::string String() const;

  // Whether this type is on the parent chain (itself included) of the
  // exception's type, of the type, or of the exception a util::Error
  // carries. Anything else, or an absent type, gives false.
  bool IsSupertypeOf(const Exception& e) const { return IsSupertypeOfException(&e); }
  bool IsSupertypeOf(const ExceptionType& t) const { return IsSupertypeOfType(t); }
  bool IsSupertypeOf(const util::Error& err) const;
  bool IsSupertypeOf(const std::any& value) const;
  bool IsSupertypeOf(std::nullptr_t) const { return false; }
  bool IsSupertypeOfException(const Exception* e) const;
  bool IsSupertypeOfType(const ExceptionType& other) const;
  // This type is other or one of other's ancestors.
  bool Is(const ExceptionType& other) const { return IsSupertypeOfType(other); }

  // Types compare by id.
  friend bool operator==(const ExceptionType& a, const ExceptionType& b) { return a.node() == b.node(); }

  // The node behind the handle (nullptr when absent); for this package.
  const detail::TypeNode* node() const;
  static ExceptionType FromNode(const detail::TypeNode* n) {
    ExceptionType t;
    t.node_ = n;
    return t;
  }

 private:
  const detail::TypeNode* node_ = nullptr;
  int builtin_ = 0;
};

// The raised value: a message (already rendered) of a type, with an optional
// cause. Copies share their state.
class Exception : public std::exception {
 public:
  Exception(std::string message, vxexception::ExceptionType type, Cause cause = std::nullopt);

  const std::string& Error() const;
  vxexception::ExceptionType ExceptionType() const;
  int HTTPStatusCode() const;
  const Cause& GetCause() const;
  const char* what() const noexcept override;

  // A util::Error with this exception's message and the exception as payload
  // (err.As<Exception>() finds it again).
  util::Error ToError() const;
  // The exception a util::Error carries (anywhere on its chain).
  static std::optional<Exception> FromError(const util::Error& err);

 private:
  struct State;
  std::shared_ptr<const State> s_;
};

// A type bound to a message format: New takes only cause and arguments.
// Everything else of ExceptionType applies unchanged.
class Builder : public ExceptionType {
 public:
  Builder(vxexception::ExceptionType type, std::string format)
      : vxexception::ExceptionType(type), format_(std::move(format)) {}
  const std::string& MessageFormat() const { return format_; }
  template <class... A>
  Exception New(Cause cause, const A&... args) const {
    return vxexception::ExceptionType::New(std::move(cause), format_, args...);
  }

 private:
  std::string format_;
};

// Throws e (printing the stack to standard error first when the subsystem
// Exceptions is on in the DEV mask).
[[noreturn]] void Raise(const Exception& e);

// A message template of the older API: a fresh type of its own under the
// parent (everything inherited) and a format with a fixed number of
// placeholders.
class ExceptionBase {
 public:
  constexpr ExceptionBase() = default;
  constexpr explicit ExceptionBase(detail::BuiltinTag t) : builtin_(t.index) {}

  vxexception::ExceptionType ExceptionType() const;
  const std::string& Format() const;
  int ArgCount() const;
  int HTTPStatusCode() const;

  // Whether value comes from this template (or from a type derived from its
  // type). For another template: whether this template's type is on the
  // parent chain of that template's type.
  bool IsInstance(const ExceptionBase& other) const;
  template <class V>
  bool IsInstance(const V& value) const {
    return ExceptionType().IsSupertypeOf(value);
  }

  // An exception from the template with the arguments adjusted to the
  // placeholder count: missing ones become "nil", surplus ones are appended
  // as one list after the message.
  Exception New(Cause cause, std::vector<util::FmtArg> args) const;

  const detail::TemplateNode* node() const;
  static ExceptionBase FromNode(const detail::TemplateNode* n) {
    ExceptionBase b;
    b.node_ = n;
    return b;
  }

 private:
  const detail::TemplateNode* node_ = nullptr;
  int builtin_ = 0;
};

// The number of placeholders of a format: each run of "%" of odd length
// counts one ("%%" is a literal percent sign).
int CountPlaceholders(std::string_view format);

ExceptionBase NewBase(const ExceptionType& parent, std::string format);

// The exception of a template for one argument and a cause: the arguments
// are [cause] when arg is the empty text, else [arg, cause].
Exception NewExceptionArg(const ExceptionBase& base, util::FmtArg arg, Cause cause);
template <class A>
Exception NewException(const ExceptionBase& base, const A& arg, Cause cause = std::nullopt) {
  return NewExceptionArg(base, util::MakeFmtArg(arg), std::move(cause));
}
template <class A>
[[noreturn]] void RaiseException(const ExceptionBase& base, const A& arg, Cause cause = std::nullopt) {
  Raise(NewException(base, arg, std::move(cause)));
}

// The stack of the calling thread as text, cut at max_bytes.
std::string CurrentStack(size_t max_bytes = 4096);

// ---- the base types ----
inline constexpr ExceptionType All{detail::BuiltinTag{1}};
inline constexpr ExceptionType Runtime{detail::BuiltinTag{2}};
inline constexpr ExceptionType GenericPanic{detail::BuiltinTag{3}};
inline constexpr ExceptionType IO{detail::BuiltinTag{4}};
inline constexpr ExceptionType Data{detail::BuiltinTag{5}};
inline constexpr ExceptionType BadRequest{detail::BuiltinTag{6}};
inline constexpr ExceptionType Conflict{detail::BuiltinTag{7}};
inline constexpr ExceptionType NetworkConnectivity{detail::BuiltinTag{8}};
inline constexpr ExceptionType Security{detail::BuiltinTag{9}};
inline constexpr ExceptionType AuthenticationFailed{detail::BuiltinTag{10}};
inline constexpr ExceptionType ChallengeRequired{detail::BuiltinTag{11}};
inline constexpr ExceptionType Unauthorized{detail::BuiltinTag{12}};
inline constexpr ExceptionType MissingPermission{detail::BuiltinTag{13}};
inline constexpr ExceptionType NotFound{detail::BuiltinTag{14}};
inline constexpr ExceptionType Concurrency{detail::BuiltinTag{15}};

// "Not Implemented (%v)" under Runtime.
inline constexpr ExceptionBase ErrNotImplemented{detail::BuiltinTag{1}};

// ---- templates ----

template <class... A>
Exception ExceptionType::New(Cause cause, std::string_view format, const A&... args) const {
  if constexpr (sizeof...(A) == 0) {
    return NewArgs(std::move(cause), format, {});
  } else {
    const util::FmtArg list[] = {util::MakeFmtArg(args)...};
    return NewArgs(std::move(cause), format, list);
  }
}

template <class... A>
void ExceptionType::RaiseNew(Cause cause, std::string_view format, const A&... args) const {
  Raise(New(std::move(cause), format, args...));
}

}  // namespace tavrin::vxexception
