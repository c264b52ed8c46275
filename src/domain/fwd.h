// Forward declarations of the domain's records and of the outside types
// that its interfaces name, so that the interface headers stay light: a
// caller includes the record headers (records.h, updates.h, files.h,
// config.h) for the types it uses.
#pragma once

#include <memory>

namespace tavrin::vxjson {
class JSONValue;
class JSONObject;
class JSONArray;
class BoolMap;
class Schema;
}  // namespace tavrin::vxjson

namespace tavrin::sql {
class Value;
class DBAccess;
struct StateStamp;
}  // namespace tavrin::sql

namespace tavrin::fileapi {
class FsFile;
}

namespace tavrin::metadata {
class ConfigMetadata;
class ExporterMetadata;
class PackagesMeta;
}  // namespace tavrin::metadata

namespace tavrin::apidclient {
class RemoteUserContext;
}

namespace tavrin::connectors::ui::models {
struct AppConnectorOutput;
}

namespace tavrin::updater::suricata {
class Rule;
}

namespace tavrin::updater::storage {
struct Policy;
}

namespace tavrin::pkg::processor {
class FileSourceConsumer;
}

namespace tavrin::domain {

// records.h
struct Pagination;
struct Tag;
struct SensorCatalogItem;
struct SensorCatalogQuery;
struct SensorCatalogOrder;
struct SensorApplyingDesiredStateStatus;
struct ExceptionsData;
struct SensorGroup;
struct SensorGroupQuery;
struct GroupOfGroups;
struct SensorBundleInfo;
struct SensorFileInfo;
struct Policy;
struct Bundle;
struct ExporterFilter;
struct CopyParams;

// updates.h
struct SensorUpdating;
struct UpdateStatusRead;
struct UpgradeSchedulePolicy;
struct UpdateScheduleRequest;
struct UpgradeScheduleWindow;
struct UpgradeScheduleRun;
struct ImageMetadata;
struct Notification;
struct SecretData;
struct SecretMetaData;

// files.h
struct FileSource;
struct FileSourceData;
struct FileSourceError;
struct FileSourceQuery;
struct FileCollection;
struct FileCollectionData;
struct FileCollectionQuery;
struct TavrinConnector;
struct ConnectorError;
struct ConnectorQuery;
struct FileMgrFile;
struct FileMgrContent;
struct FileInfo;

// config.h
struct LocalFileStoreConfig;
struct UpgradeManagerConfig;

// crypter.h
class StringCrypter;

// Completed by the parts that build them: the diagnostics bundle; the
// Suricata policy, modifier, rule, error, tenant and tenant-bag records with
// the copy parameters of a Suricata policy and the tenant loaders; the YARA
// source and rule-set records with their orders; the batch job and the
// batch job consumer.
struct Diagnostics;
struct SuricataPolicy;
struct SuricataModifier;
struct SuricataRule;
struct SuricataRules;
struct SuricataErrors;
struct SuricataTenant;
struct TenantBag;
struct CopySuricataPolicyParams;
enum Loader : int;
struct YaraRuleset;
struct YaraSource;
struct YaraRulesetOrder;
struct YaraSourceOrder;
struct FileProcessingJob;
class Consumer;

}  // namespace tavrin::domain
