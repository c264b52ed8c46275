// The connectors the server offers, listed by hand (there is no discovery
// by method name): each connector's resolvers package exports its entry, and
// the runtime looks connectors and their fetch methods up here.
#pragma once

#include <string_view>
#include <vector>

#include "connectors/runs/runs.h"
#include "lib/util/error.h"

namespace tavrin::connectors::registry {

// Every connector's entry, in a fixed order.
const std::vector<runs::ConnectorEntry>& Entries();

// The entry whose ID equals the stored connector's ID lower-cased, or null.
const runs::ConnectorEntry* Find(std::string_view connector_id);

// The fetch method a capability names; when no method has that exact name,
// the name with its first letter in upper case ("crowdstrikeFetchInput" ->
// "CrowdstrikeFetchInput"). Null when neither exists.
const runs::ConnectorEntry::Fetch* FindFetch(const runs::ConnectorEntry& entry, std::string_view name);

// The start-up checks of every connector's texts ("connector text is
// required: %v"); the start-up assembly calls it before any listener opens
// and stops on an error.
util::Status RegisterAll();

}  // namespace tavrin::connectors::registry
