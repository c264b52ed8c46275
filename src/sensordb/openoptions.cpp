/*
 * Defines the copy, move and destruction of OpenOptions out of line, all defaulted, so users of
 * the header link to them.
 */
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

OpenOptions::OpenOptions() = default;
OpenOptions::OpenOptions(const OpenOptions&) = default;
OpenOptions::OpenOptions(OpenOptions&&) noexcept = default;
OpenOptions& OpenOptions::operator=(const OpenOptions&) = default;
OpenOptions& OpenOptions::operator=(OpenOptions&&) noexcept = default;
OpenOptions::~OpenOptions() = default;

}  // namespace tavrin::sensordb
