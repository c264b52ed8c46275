// The checks and the reading of uploaded files that every area shares
// (defined with the file sources, which took uploads first).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "lib/fileapi/fileapi.h"
#include "lib/graphql/execute.h"
#include "lib/graphql/scalars.h"
#include "lib/util/error.h"

namespace tavrin::sensorgraph::filesources {

// Every name that reaches a sensor as a file, and every upload's file
// name, is one base name: BAD_REQUEST "file name %q is not allowed" for a
// name that climbs out of a folder or names one.
std::optional<graphql::FieldError> CheckBaseName(std::string_view name);

// The upload's content as the content store reads it: the spooled file,
// or the bytes held in memory.
util::Result<std::unique_ptr<fileapi::FsFile>> OpenUpload(const graphql::Upload& u);

}  // namespace tavrin::sensorgraph::filesources
