// The public GraphQL schema as the server serves it: the thirteen texts
// built into one schema, and the resolvers bound to it. Each area binds its
// own fields in a file of its own (a `Binder`, listed in schema.cpp); every
// operation of Query and Mutation that no binder serves yet answers
// "not implemented: <Resolver> - <field>", so the schema the clients see is
// whole while its resolvers arrive area by area.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/graphql/execute.h"
#include "lib/graphql/schema.h"
#include "lib/util/error.h"
#include "sensorgraph/guards.h"

namespace tavrin::domain {
class ConnectorRepo;
class DBRepo;
class FileSourceDBService;
class FileSourceProcessorApplier;
class ResourceTenantRepo;
}  // namespace tavrin::domain

namespace tavrin::sensorgraph {

class Registry;
struct YaraRoot;

// What the public resolvers reach. Set up once at start-up; the resolvers
// only read it. Areas add the narrow role interfaces of the sensor
// database they need here.
struct PublicRoot {
  // The preloaded connector descriptions (null: no connector is known).
  const Registry* Connectors = nullptr;
  // Connector instances and the file sources they feed; the enabled
  // sources a changed instance's refetch reads.
  domain::ConnectorRepo* InstanceStore = nullptr;
  domain::FileSourceDBService* EnabledSources = nullptr;
  // The sensor database (null: the store-backed operations stay unbound;
  // it also holds the instances' and sources' recorded errors, which no
  // narrower role has).
  domain::DBRepo* DB = nullptr;
  domain::ResourceTenantRepo* Tenancy = nullptr;
  // The file-source consumer's owner: file-source refetches and a changed
  // connector instance's refetch queue on it (null: no consumer).
  domain::FileSourceProcessorApplier* FileSourceProcessor = nullptr;
  PolicyUpdates Policies;
  // The YARA side (null: its operations are not bound).
  const YaraRoot* Yara = nullptr;
};

using Binder = void (*)(graphql::Resolvers& r, const PublicRoot& root);

// A reply of the shape {message} (GeneralResponse and the root's replies).
graphql::Resolved Message(std::string text);

// The root text's own fields: hello and echo (root.cpp).
void BindRoot(graphql::Resolvers& r, const PublicRoot& root);
// The connector framework's types: AppConnector.readme as a Markdown
// component, and the concrete types of UIComponent and UIDynamicValidator
// values (forms.cpp).
void BindForms(graphql::Resolvers& r, const PublicRoot& root);
// YARA rule sets and their builds (yara_resolvers.cpp).
void BindYara(graphql::Resolvers& r, const PublicRoot& root);

// File sources: the operations and the fields of FileSource
// (filesources.cpp).
void BindFileSources(graphql::Resolvers& r, const PublicRoot& root);
// A source's data record and FileSource.data (sourcedata.cpp).
void BindFileSourceData(graphql::Resolvers& r, const PublicRoot& root);
// File collections, their links to sources, and FileSource.collections
// (collections.cpp).
void BindFileCollections(graphql::Resolvers& r, const PublicRoot& root);
// Connector instances: their queries, mutations and GraphConnector's
// derived fields (connectors_resolvers.cpp).
void BindConnectors(graphql::Resolvers& r, const PublicRoot& root);
// The connector catalogue (appconnectors.cpp).
void BindAppConnectors(graphql::Resolvers& r, const PublicRoot& root);

// The thirteen texts built with the server's scalar and enum bindings.
util::Result<graphql::SchemaPtr> BuildPublicSchema();

// "Query.fileSources", ...: the operations of Query and Mutation that
// `r` has no resolver for, in schema order.
std::vector<std::string> UnboundOperations(const graphql::Schema& schema, const graphql::Resolvers& r);

// The resolver of an operation not bound yet: the method name the operation
// will have (its name with the first letter in upper case) and the field,
// "not implemented: FileSources - fileSources".
std::string NotImplementedMessage(std::string_view field);
// Gives every operation of Query and Mutation that `r` does not serve yet
// the resolver answering NotImplementedMessage.
void BindNotImplemented(const graphql::Schema& schema, graphql::Resolvers& r);

struct PublicSchema {
  graphql::SchemaPtr schema;
  std::shared_ptr<const graphql::Resolvers> resolvers;
};
// The schema with every binder's resolvers, the scalars' serializers and
// the not-implemented answers of the rest.
util::Result<PublicSchema> NewPublicSchema(const PublicRoot& root);

}  // namespace tavrin::sensorgraph
