// The records of stored files, file sources, file collections and connector
// instances, and of the resource files that sensors hold. "Raw JSON" members
// are JSON values stored and passed on unchanged. JSON conventions as in
// records.h (these records name their audit members "createdAt" and so on).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "domain/enums.h"
#include "domain/filestores.h"
#include "domain/records.h"

namespace tavrin::domain {

// ---- file sources ---------------------------------------------------------------

// One source of a file: an upload or the output of a connector.
struct FileSource {
  int64_t ID = 0;
  std::string Alias;  // unique, non-empty short name
  // The name under which the source's file reaches sensors: its entry name
  // in its collections (intel sources are merged into one file).
  std::string Name;
  std::string Description;
  bool Enabled = false;                // disabled sources are neither fetched nor merged
  FileStoreName Type;                  // the store of its files
  std::optional<int64_t> ConnectorID;  // absent for uploads
  // The fetch period in ticks of the file-source scheduler; absent: never
  // fetched by it.
  std::optional<int64_t> Interval;
  std::optional<int64_t> FileID;  // the stored file now representing the source
  JSONValue Metadata;             // raw JSON; for "resource" sources a ResourceMetadata
  std::optional<std::string> TenantID;
  TimePoint CreatedAt{}, UpdatedAt{};
  std::string CreatedBy, UpdatedBy;

  template <class S = FileSource>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &S::ID), Field("alias", &S::Alias), Field("name", &S::Name),
                          Field("description", &S::Description), Field("enabled", &S::Enabled), Field("type", &S::Type),
                          Field("connectorID", &S::ConnectorID), Field("interval", &S::Interval),
                          Field("fileID", &S::FileID), Field("metadata", &S::Metadata, vxjson::OmitEmpty),
                          Field("tenantID", &S::TenantID), Field("createdAt", &S::CreatedAt),
                          Field("updatedAt", &S::UpdatedAt), Field("createdBy", &S::CreatedBy),
                          Field("updatedBy", &S::UpdatedBy));
  }
};
VXJSON_OUT_OF_LINE_CODEC(FileSource);

// The input a connector needs for one source (one per source).
struct FileSourceData {
  int64_t ID = 0;
  int64_t FileSourceID = 0;
  JSONValue Data;  // raw JSON: the connector's form values
  TimePoint CreatedAt{};
  std::string CreatedBy;
  TimePoint UpdatedAt{};
  std::string UpdatedBy;

  template <class D = FileSourceData>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &D::ID), Field("fileSourceID", &D::FileSourceID), Field("data", &D::Data),
                          Field("createdAt", &D::CreatedAt), Field("createdBy", &D::CreatedBy),
                          Field("updatedAt", &D::UpdatedAt), Field("updatedBy", &D::UpdatedBy));
  }
};
VXJSON_OUT_OF_LINE_CODEC(FileSourceData);

// The last error of a source (one per source, replaced by each new one).
struct FileSourceError {
  int64_t FileSourceID = 0;
  std::string Message;
  TimePoint CreatedAt{};
  template <class R = FileSourceError>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("fileSourceID", &R::FileSourceID), Field("message", &R::Message),
                          Field("createdAt", &R::CreatedAt));
  }
};
VXJSON_OUT_OF_LINE_CODEC(FileSourceError);

struct FileSourceOrder {
  std::optional<SortDirection> Alias, Name, Enabled, Type, Description, CreatedAt, CreatedBy, UpdatedAt, UpdatedBy;
  template <class O = FileSourceOrder>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("alias", &O::Alias, OmitEmpty), Field("name", &O::Name, OmitEmpty),
                          Field("enabled", &O::Enabled, OmitEmpty), Field("type", &O::Type, OmitEmpty),
                          Field("description", &O::Description, OmitEmpty),
                          Field("createdAt", &O::CreatedAt, OmitEmpty), Field("createdBy", &O::CreatedBy, OmitEmpty),
                          Field("updatedAt", &O::UpdatedAt, OmitEmpty), Field("updatedBy", &O::UpdatedBy, OmitEmpty));
  }
};
VXJSON_OUT_OF_LINE_CODEC(FileSourceOrder);

// A filter of file sources; every member is optional.
struct FileSourceQuery {
  std::optional<std::string> TenantID;
  std::optional<std::string> Search;  // matched against alias, name and description
  std::optional<FileStoreName> Type;
  std::optional<bool> Enabled;
  std::optional<bool> HasConnector;
  std::optional<int64_t> ConnectorID;
  std::optional<FileSourceOrder> Order;
  std::optional<domain::Pagination> Pagination;

  template <class Q = FileSourceQuery>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("tenantID", &Q::TenantID, OmitEmpty), Field("search", &Q::Search, OmitEmpty),
                          Field("type", &Q::Type, OmitEmpty), Field("enabled", &Q::Enabled, OmitEmpty),
                          Field("hasConnector", &Q::HasConnector, OmitEmpty),
                          Field("connectorID", &Q::ConnectorID, OmitEmpty), Field("order", &Q::Order, OmitEmpty),
                          Field("pagination", &Q::Pagination, OmitEmpty));
  }
};
VXJSON_OUT_OF_LINE_CODEC(FileSourceQuery);

// ---- file collections -----------------------------------------------------------

struct FileCollection {
  int64_t ID = 0;
  std::string Name;  // unique
  std::string Description;
  FileCollectionType Type;
  JSONValue Metadata;  // raw JSON, e.g. the indicator count of an intel collection
  std::optional<std::string> TenantID;
  TimePoint CreatedAt{}, UpdatedAt{};
  std::string CreatedBy, UpdatedBy;

  template <class C = FileCollection>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &C::ID), Field("name", &C::Name), Field("description", &C::Description),
                          Field("type", &C::Type), Field("metadata", &C::Metadata, vxjson::OmitEmpty),
                          Field("tenantID", &C::TenantID), Field("createdAt", &C::CreatedAt),
                          Field("updatedAt", &C::UpdatedAt), Field("createdBy", &C::CreatedBy),
                          Field("updatedBy", &C::UpdatedBy));
  }
};
VXJSON_OUT_OF_LINE_CODEC(FileCollection);

// One named entry of a collection.
struct FileCollectionData {
  int64_t ID = 0;
  int64_t FileCollectionID = 0;
  std::string Name;               // unique within the collection
  std::optional<int64_t> FileID;  // absent when the entry has no file
  TimePoint CreatedAt{};
  std::string CreatedBy;
  TimePoint UpdatedAt{};
  std::string UpdatedBy;

  template <class D = FileCollectionData>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &D::ID), Field("fileCollectionID", &D::FileCollectionID), Field("name", &D::Name),
                          Field("fileID", &D::FileID), Field("createdAt", &D::CreatedAt),
                          Field("createdBy", &D::CreatedBy), Field("updatedAt", &D::UpdatedAt),
                          Field("updatedBy", &D::UpdatedBy));
  }
};
VXJSON_OUT_OF_LINE_CODEC(FileCollectionData);

struct FileCollectionOrder {
  std::optional<SortDirection> Name, Description, Type, CreatedAt, CreatedBy, UpdatedAt, UpdatedBy;
  template <class O = FileCollectionOrder>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("name", &O::Name, OmitEmpty), Field("description", &O::Description, OmitEmpty),
                          Field("type", &O::Type, OmitEmpty), Field("createdAt", &O::CreatedAt, OmitEmpty),
                          Field("createdBy", &O::CreatedBy, OmitEmpty), Field("updatedAt", &O::UpdatedAt, OmitEmpty),
                          Field("updatedBy", &O::UpdatedBy, OmitEmpty));
  }
};
VXJSON_OUT_OF_LINE_CODEC(FileCollectionOrder);

struct FileCollectionQuery {
  std::optional<std::string> TenantID;
  std::optional<std::string> Search;
  std::optional<FileCollectionType> Type;
  std::optional<FileCollectionOrder> Order;
  std::optional<domain::Pagination> Pagination;
  std::vector<int64_t> IDs;  // only these collections

  template <class Q = FileCollectionQuery>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("tenantID", &Q::TenantID, OmitEmpty), Field("search", &Q::Search, OmitEmpty),
                          Field("type", &Q::Type, OmitEmpty), Field("order", &Q::Order, OmitEmpty),
                          Field("pagination", &Q::Pagination, OmitEmpty), Field("ids", &Q::IDs, OmitEmpty));
  }
};
VXJSON_OUT_OF_LINE_CODEC(FileCollectionQuery);

// ---- connectors -----------------------------------------------------------------

// One configured connector instance.
struct TavrinConnector {
  int64_t ID = 0;
  std::string AppConnectorID;  // which connector of the connector library
  std::string Name;            // unique, letter case ignored
  std::optional<std::string> TenantID;
  std::string Description;
  JSONValue Config;  // raw JSON: the connector's form values
  JSONValue Auth;    // raw JSON: its authentication values (secret fields sealed at rest)
  TimePoint CreatedAt{};
  std::string CreatedBy;
  TimePoint UpdatedAt{};
  std::string UpdatedBy;

  template <class C = TavrinConnector>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &C::ID), Field("appConnectorID", &C::AppConnectorID), Field("name", &C::Name),
                          Field("tenantID", &C::TenantID), Field("description", &C::Description),
                          Field("config", &C::Config), Field("auth", &C::Auth), Field("createdAt", &C::CreatedAt),
                          Field("createdBy", &C::CreatedBy), Field("updatedAt", &C::UpdatedAt),
                          Field("updatedBy", &C::UpdatedBy));
  }
};
VXJSON_OUT_OF_LINE_CODEC(TavrinConnector);

// The last error of a connector instance.
struct ConnectorError {
  int64_t ConnectorID = 0;
  std::string Message;
  TimePoint CreatedAt{};
  template <class R = ConnectorError>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("connectorID", &R::ConnectorID), Field("message", &R::Message),
                          Field("createdAt", &R::CreatedAt));
  }
};
VXJSON_OUT_OF_LINE_CODEC(ConnectorError);

struct ConnectorOrder {
  std::optional<SortDirection> Name, Description, CreatedAt, CreatedBy, UpdatedAt, UpdatedBy;
  template <class O = ConnectorOrder>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("name", &O::Name, OmitEmpty), Field("description", &O::Description, OmitEmpty),
                          Field("createdAt", &O::CreatedAt, OmitEmpty), Field("createdBy", &O::CreatedBy, OmitEmpty),
                          Field("updatedAt", &O::UpdatedAt, OmitEmpty), Field("updatedBy", &O::UpdatedBy, OmitEmpty));
  }
};
VXJSON_OUT_OF_LINE_CODEC(ConnectorOrder);

struct ConnectorQuery {
  std::string TenantID;
  std::vector<std::string> AppConnectorIDs;
  std::optional<std::string> Search;
  std::optional<ConnectorOrder> Order;
  std::optional<domain::Pagination> Pagination;

  template <class Q = ConnectorQuery>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("tenantID", &Q::TenantID),
                          Field("appConnectorIDs", &Q::AppConnectorIDs, vxjson::OmitEmpty), Field("search", &Q::Search),
                          Field("order", &Q::Order), Field("pagination", &Q::Pagination));
  }
};
VXJSON_OUT_OF_LINE_CODEC(ConnectorQuery);

// ---- stored files ---------------------------------------------------------------

using FileMgrID = int64_t;
using FileMgrSize = int64_t;

// One file of a file store. The keys mix styles; they are exactly these.
// Required: ID, ContentID, CreatedAt, StoreID, Name, Desc.
struct FileMgrFile {
  FileMgrID ID = 0;
  std::optional<std::string> TenantID;
  FileMgrID ContentID = 0;  // the content blob's row
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::string CreatedBy;
  std::string UpdatedBy;
  FileMgrID StoreID = 0;
  std::string Name;
  std::string Desc;
  FileMgrSize SizeBytes = 0;
  std::string Hash;  // hex SHA-256 of the content

  template <class F = FileMgrFile>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &F::ID), Field("tenantID", &F::TenantID), Field("content-id", &F::ContentID),
                          Field("created-at", &F::CreatedAt), Field("updated-at", &F::UpdatedAt),
                          Field("record.created-by", &F::CreatedBy), Field("record.updated-by", &F::UpdatedBy),
                          Field("store_id", &F::StoreID), Field("name", &F::Name), Field("desc", &F::Desc),
                          Field("size-bytes", &F::SizeBytes), Field("hash", &F::Hash));
  }
};
VXJSON_OUT_OF_LINE_CODEC(FileMgrFile);

// One file store. Required: ID, CreatedAt, Name, Desc.
struct FileMgrStore {
  FileMgrID ID = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  FileStoreName Name;
  std::string Desc;
  int32_t FileCount = 0;
  int64_t StorageUsedBytes = 0;

  template <class S = FileMgrStore>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &S::ID), Field("created-at", &S::CreatedAt), Field("updated-at", &S::UpdatedAt),
                          Field("name", &S::Name), Field("desc", &S::Desc), Field("FileCount", &S::FileCount),
                          Field("StorageUsedBytes", &S::StorageUsedBytes));
  }
};
VXJSON_OUT_OF_LINE_CODEC(FileMgrStore);

// A content blob as stored once per distinct content, named by its hash.
struct FileMgrContent {
  FileMgrID ID = 0;  // assigned by the database
  TimePoint CreatedAt{};
  FileMgrSize SizeBytes = 0;
  std::string Hash;  // 64 lower-case hex digits of the SHA-256

  template <class R = FileMgrContent>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &R::ID), Field("created-at", &R::CreatedAt), Field("size-bytes", &R::SizeBytes),
                          Field("hash", &R::Hash));
  }
};
VXJSON_OUT_OF_LINE_CODEC(FileMgrContent);

// The description of a stored or deployed file that the API returns.
struct FileInfo {
  int64_t ID = 0;
  std::string Name;
  std::string Desc;
  std::optional<int64_t> SizeBytes;
  std::optional<TimePoint> LoadedAt;
  std::string LoadedBy;
  UploadMethod LoadedVia = UploadMethod::ViaUnknown;
  std::optional<TimePoint> DeployedAt;
  std::optional<int64_t> RulesLoaded;
  std::optional<int64_t> RulesFailed;
  vxjson::AttributeMap Attributes;

  template <class F = FileInfo>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(
        Field("id", &F::ID), Field("name", &F::Name, OmitEmpty), Field("desc", &F::Desc, OmitEmpty),
        Field("size-bytes", &F::SizeBytes, OmitEmpty), Field("loaded-at", &F::LoadedAt, OmitEmpty),
        Field("loaded-by", &F::LoadedBy), Field("loaded-via", &F::LoadedVia),
        Field("deployed-at", &F::DeployedAt, OmitEmpty), Field("rules-loaded", &F::RulesLoaded, OmitEmpty),
        Field("rules-failed", &F::RulesFailed, OmitEmpty), Field("attributes", &F::Attributes, OmitEmpty));
  }
};
VXJSON_OUT_OF_LINE_CODEC(FileInfo);

// ---- resource files -------------------------------------------------------------

// The metadata of a "resource" file source.
struct ResourceMetadata {
  std::string Service;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("service", &ResourceMetadata::Service)); }
};

// Checks the raw metadata of a "RESOURCE" file source: present ("metadata
// is required for RESOURCE type"), an object with the text "service"
// ("invalid metadata JSON: %w"), not empty ("metadata.service is required
// for RESOURCE type") and supported ("unsupported resource service %q,
// supported services: %v"). A service is supported when, with "_" as "-"
// and lower-cased, it is one of SupportedResourceServices.
util::Status ValidateResourceMetadata(std::string_view raw);

// When a resource file was uploaded. JSON: read from a Unix time in
// seconds (zero or negative leave the zero time) or an RFC 3339 text (the
// empty text leaves the zero time); written as a time.
struct ResourceUploadedTime {
  TimePoint Time{};
  util::Status UnmarshalJSON(std::string_view raw);
};
void EncodeJSON(vxjson::Writer& w, const ResourceUploadedTime& t);
void DecodeJSON(const vxjson::JSONValue& j, ResourceUploadedTime& t, vxjson::DecodeContext& c);

// A file a sensor holds for a resource service; replies map file names to it.
struct ResourceFileInfo {
  ResourceUploadedTime Uploaded;
  int64_t Size = 0;
  std::string Checksum;
  std::string Location;
  template <class R = ResourceFileInfo>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("uploaded", &R::Uploaded), Field("size", &R::Size), Field("checksum", &R::Checksum),
                          Field("location", &R::Location));
  }
};
VXJSON_OUT_OF_LINE_CODEC(ResourceFileInfo);

// A resource service of a sensor; replies map service names to it.
struct ResourceServiceInfo {
  std::string Capability, Controller, Desc;
  template <class R = ResourceServiceInfo>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("capability", &R::Capability), Field("controller", &R::Controller),
                          Field("desc", &R::Desc));
  }
};
VXJSON_OUT_OF_LINE_CODEC(ResourceServiceInfo);

struct SupportedResource {
  std::string Name, Description, Capability, DocURL;
  template <class R = SupportedResource>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("name", &R::Name), Field("description", &R::Description),
                          Field("capability", &R::Capability), Field("docURL", &R::DocURL));
  }
};
VXJSON_OUT_OF_LINE_CODEC(SupportedResource);

}  // namespace tavrin::domain
