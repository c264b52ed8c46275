/*
 * Builds and searches error values. An Error points to a shared node, so copies count as the same
 * error, while two errors built from equal text stay distinct. Wrap and Join compose a text and
 * hand it to WithCauses, and Is walks the resulting tree depth first.
 */
#include "lib/util/error.h"

#include <cerrno>
#include <cstring>

namespace tavrin::util {

Error::Error(std::string message) : node_(std::make_shared<Node>()) { node_->message = std::move(message); }

Error::Error(const Error&) = default;
// A moved-from Error has no node, so it must be assigned again before its message or causes are
// read.
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(const Error&) = default;
Error& Error::operator=(Error&&) noexcept = default;
Error::~Error() = default;

Error Error::Sentinel(std::string message) { return Error(std::move(message)); }

std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

Error Error::Wrap(const Error& cause, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += cause.Message();
  return WithCauses(std::move(text), {cause});
}

Error Error::Join(const std::vector<Error>& errors) {
  // A single error is returned as it is, which keeps its identity and payload.
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += "; ";
    text += e.Message();
  }
  return WithCauses(std::move(text), errors);
}

Error Error::WithCauses(std::string message, std::vector<Error> causes) {
  Error e(std::move(message));
  e.node_->causes = std::move(causes);
  return e;
}

bool Error::Is(const Error& target) const {
  if (node_ == target.node_) return true;
  for (const auto& c : node_->causes)
    if (c.Is(target)) return true;
  return false;
}

Error ErrnoError(std::string_view what) {
  // errno is copied first, since building the string may change it.
  const int err = errno;
  return Error(std::string(what) + ": " + std::strerror(err));
}

}  // namespace tavrin::util
