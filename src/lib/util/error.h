// Error values: a message with an optional cause chain, in the spirit of
// wrapped errors. Operations that can fail return std::expected<T, Error>.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace tavrin::util {

class Error {
 public:
  // A new error with its own text and no cause.
  explicit Error(std::string message);

  // Out of line (error.cpp): errors are copied and moved in nearly every
  // file, and the shared pointer's reference counting inline was emitted
  // again in each of them.
  Error(const Error&);
  Error(Error&&) noexcept;
  Error& operator=(const Error&);
  Error& operator=(Error&&) noexcept;
  ~Error();

  // A sentinel: an error compared by identity with Is(). Define sentinels once
  // (e.g. `inline const Error ErrNotFound = Error::Sentinel("not found");`).
  static Error Sentinel(std::string message);

  // "context: cause"; the cause stays on the chain for Is/As.
  static Error Wrap(const Error& cause, std::string_view context);

  // Several errors as one, their texts joined with "; ". Each stays
  // reachable through Is/As.
  static Error Join(const std::vector<Error>& errors);

  // An error with the given full text whose chain continues at `causes`
  // (used by Errorf's %w).
  static Error WithCauses(std::string message, std::vector<Error> causes);

  // An error carrying a typed payload (found again with As<T>()).
  template <class T>
  static Error WithPayload(std::string message, T payload) {
    Error e(std::move(message));
    e.node_->payload = std::move(payload);
    return e;
  }

  const std::string& Message() const { return node_->message; }
  const std::string& what() const { return node_->message; }

  // The directly wrapped errors (empty for a leaf).
  const std::vector<Error>& Causes() const { return node_->causes; }

  // Whether `target` (by identity) is this error or anywhere on its chain.
  bool Is(const Error& target) const;

  // The first payload of type T on the chain, or nullptr.
  template <class T>
  const T* As() const {
    if (auto* p = std::any_cast<T>(&node_->payload)) return p;
    for (const auto& c : node_->causes)
      if (auto* p = c.As<T>()) return p;
    return nullptr;
  }

  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::any payload;
  };
  std::shared_ptr<Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Out of line (error.cpp), as the special members: most files fail somewhere.
std::unexpected<Error> Fail(std::string message);
std::unexpected<Error> Fail(Error e);

// Success value for Status-returning functions.
inline Status Ok() { return {}; }

// The error of a failed system call: "what: " and the text of the current
// errno. Call it right after the failing call, before errno can change.
Error ErrnoError(std::string_view what);

}  // namespace tavrin::util
