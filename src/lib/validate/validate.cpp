#include "lib/validate/validate.h"

#include <cctype>

namespace tavrin::validate {

std::string Describe(const std::vector<FieldError>& errors) {
  std::string out = "validation failed: ";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ", ";
    out += errors[i].field + " (" + errors[i].tag + ")";
  }
  return out;
}

namespace detail {

size_t CodePoints(std::string_view text) {
  size_t n = 0;
  // Every byte that does not continue a UTF-8 sequence starts a character
  // (a stray byte counts as one).
  for (unsigned char ch : text)
    if ((ch & 0xC0) != 0x80) ++n;
  return n;
}

bool IsHexColor(std::string_view text) {
  if (text.size() < 2 || text[0] != '#') return false;
  const size_t digits = text.size() - 1;
  if (digits != 3 && digits != 4 && digits != 6 && digits != 8) return false;
  for (char ch : text.substr(1))
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  return true;
}

bool IsBlank(std::string_view text) {
  for (char ch : text)
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\v' && ch != '\f') return false;
  return true;
}

}  // namespace detail

}  // namespace tavrin::validate
