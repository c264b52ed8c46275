// A stored connector instance as the public schema's GraphConnector shows
// it: the record's members as JSON, the times in their wire form, and every
// secret masked. Shared by the instance resolvers and the catalogue, which
// differ only in what an absent settings object reads as.
#pragma once

#include "domain/files.h"
#include "lib/vxjson/value.h"

namespace tavrin::sensorgraph {

class Registry;

// How an absent `config` or `auth` is shown: null (the instance queries)
// or an empty object (the catalogue's instances).
enum class AbsentSettings { Null, EmptyObject };

// The GraphConnector object of `c`. Secrets are masked by the names the
// registry gives for the instance's app connector; when the registry
// knows no such connector, every auth value is masked, since which of them
// are secret cannot be told (config secrets stay in their sealed form).
vxjson::JSONValue GraphConnectorOf(domain::TavrinConnector c, const Registry* registry, AbsentSettings absent);

// A stored time in the wire form of the Time scalar; null for the zero time.
vxjson::JSONValue TimeJSON(util::TimePoint at);

}  // namespace tavrin::sensorgraph
