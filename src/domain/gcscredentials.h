// The check of a Google Cloud Storage service-account key, as uploaded to
// the file store "gcs-key" and read by the packet-capture retrieval.
#pragma once

#include <string>

#include "lib/util/error.h"

namespace tavrin::domain {

// The same bytes when they are a JSON object with "type" "service_account"
// and the fields "project_id", "private_key" and "client_email" present,
// not null, and (when texts) not blank.
util::Result<std::string> ValidateGCSCredentials(std::string bytes);

}  // namespace tavrin::domain
