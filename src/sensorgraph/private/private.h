// The private GraphQL schema: built at start-up over the connector
// framework's texts, every linked connector's describe and fetch queries
// and the server's own text, and served by no route. Its resolvers take a
// connector's reports: `processFileError` stores the reported failure as
// the file source's last error; the connectors' queries call their
// describe and fetch methods directly.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/graphql/execute.h"
#include "lib/graphql/schema.h"
#include "lib/util/error.h"
#include "lib/vxjson/value.h"

namespace tavrin::domain {
class FileSourceDBService;
}

namespace tavrin::sensorgraph {
class Registry;
class Runtime;
}

namespace tavrin::sensorgraph::privateschema {

// What the private resolvers reach; set up once, only read afterwards.
struct PrivateRoot {
  domain::FileSourceDBService* DB = nullptr;
  // The connectors' describe methods, for their describe queries.
  const Registry* Connectors = nullptr;
  // The configured connector resolvers, for the fetch queries of the
  // preloaded descriptions' capabilities.
  const sensorgraph::Runtime* Resolvers = nullptr;
};

struct PrivateSchema {
  graphql::SchemaPtr schema;
  std::shared_ptr<const graphql::Resolvers> resolvers;
};

// Fails when the texts do not build together.
util::Result<PrivateSchema> NewPrivateSchema(const PrivateRoot& root);

// Runs one document against the schema, as a connector's tool would send
// it: the response as JSON text ({"data": ...} or {"errors": [...]}).
std::string Execute(const PrivateSchema& s, std::string_view query, vxjson::JSONObject variables = {});

}  // namespace tavrin::sensorgraph::privateschema
