// The data moves of the coded schema steps: each rewrites rows that older
// versions of the server left, inside the transaction the migration runner
// opened for its step, and returns the step's error. They take no store
// lock: they run while the database is being opened.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "domain/config.h"
#include "domain/crypter.h"
#include "lib/sql/sql.h"
#include "lib/vxjson/value.h"

namespace tavrin::sensordb {

// The JSON text of an object as the steps write it back: compact, keys in
// byte order, numbers through double precision, and "<", ">", "&" inside
// strings escaped, so every rewritten column has one form.
util::Result<std::string> EncodeStoredObject(const vxjson::JSONObject& object);

// One statement, its failure as the error.
util::Status StepExec(sql::DBAccess& tx, std::string_view statement, const sql::Args& args = {});

// ---- connectors ----

// The secret-field form of a connector field's text, as the connector
// storage reads it: the JSON encoding of the text sealed under the secrets
// file's key (`key`, standard base64), in lower-case hexadecimal, so that a
// secret such as "123" reads back as text. A text already in that form is
// returned as it is; one that opens under the key to anything but a JSON
// text (the bare sealing the connector framework writes into its
// "...Encrypted" fields) is sealed again in this form; any other text is
// the secret itself and is sealed as it stands.
util::Result<std::string> SecretFieldForm(std::string_view key, std::string_view text);
// The secret a field holds: the clear text of either sealed form, or the
// text itself when it does not open under the key (a value still in clear).
std::string OpenedSecretField(std::string_view key, std::string_view text);

// Step "141.0.0": the secret fields that older versions kept in clear
// ("authToken" of Auth, "tenantID" of Config), and "clientSecret" and
// "password" of Auth in whatever form they came, end in the secret-field
// form.
util::Status EncryptPlaintextConnectorFields(sql::DBAccess& tx, const domain::LocalFileStoreConfig& config);
// Step "143.0.0": "qvsEnvironment" of every "vantrel-v1" connector, from the
// audience of its access token.
util::Status MigrateVantrelV1QVSEnvironment(sql::DBAccess& tx, const domain::LocalFileStoreConfig& config);
// "CLOUD" or "GOVCLOUD" for a token (the signature is not checked).
std::string QVSEnvironmentFromVantrelAuthToken(std::string_view token);
std::string QVSEnvironmentFromJWTPayloadAud(const vxjson::JSONObject& payload);
// The first label of the content service's government-cloud domain, which
// the audience of a government-cloud token contains.
inline constexpr std::string_view kGovCloudAudienceLabel = "govcloud";
// Step "144.0.0": a "transport"."proxy" of the text 1 becomes empty.
util::Status MigrateConnectorProxyDefault(sql::DBAccess& tx);

// ---- sensors and exporter forms ----

// Step "138.0.0": seven descriptive columns of Sensor become the JSON
// column Information.
util::Status MigrateInformationProperties(sql::DBAccess& tx);
// Step "140.0.0": exporter form fields of type "interfaceRoute" leave the
// stored exporter metadata, and the parameters that held their values go.
util::Status MigrateInterfaceRouteFields(sql::DBAccess& tx);
// Step "145.0.0": Sensor.ImageUpdateVersion was declared STRING, which
// SQLite reads as numeric affinity, so a version such as "6.0" was stored as
// the number 6 and "6.10" as 6.1. The column is made TEXT again, keeping
// each row's value in the text form it reads as today (what was lost at
// write time cannot be recovered).
util::Status MigrateImageUpdateVersionText(sql::DBAccess& tx);

// ---- file content, hashes and file IDs ----

// Step 48: every content kept in the database becomes the blob named by the
// hexadecimal text of its hash (written whole, then renamed into place), and
// FileContent.Data goes.
util::Status MigrateFileContent(sql::DBAccess& tx, const domain::LocalFileStoreConfig& config);
// Step 52: the stored enable, disable and modify files of the store
// "suricata-configuration-files" in the modifier language. The rewritten
// bytes are a new blob under their own hash with a content row of their
// own, and only the rows of that file name move to it.
util::Status AugmentSuricataModifierFiles(sql::DBAccess& tx, const domain::LocalFileStoreConfig& config);
// Step 54: content hashes as lower-case hexadecimal text.
util::Status MigrateFileHash(sql::DBAccess& tx);
// Step 55: rule counts into the deployed file's attributes.
util::Status MigrateSuricataRuleCounts(sql::DBAccess& tx);
// Step 58: numeric file-ID parameters as texts ("0" as the empty text).
util::Status MigrateFileIDs(sql::DBAccess& tx);
// Step 62: the store "input", deployed files keyed by their name on the
// sensor (the store's default name, else the store name and ".txt"), and the
// legacy allow-list stores folded into "input" with their parameter keys.
util::Status MigrateInputFiles(sql::DBAccess& tx);

// ---- Suricata policies ----

// Step 64, after the Suricata policy table and the policies' reference to
// it exist: every policy with parameters under "suricata" gets the Suricata
// policy "<name>_suricata" holding them (the five file-ID parameters as its
// file columns, a file that no longer exists left empty), and those
// parameters leave PolicyConfig.
util::Status MovePolicySuricataSettings(sql::DBAccess& tx);
// Step 64, last: the built-in default modifier files and rule sources for
// each Suricata policy that has none of the kind.
util::Status FillSuricataDefaults(sql::DBAccess& tx);
// Step 71: keys ending in "-file-id" or "suricata.rules_automation" leave
// every Suricata policy's settings; settings that are not a JSON object
// fail the step.
util::Status CleanSuricataSettings(sql::DBAccess& tx);
// Step 104: "suricata.enable" leaves the settings.
util::Status CleanSuricataEnableFromSettings(sql::DBAccess& tx);

// ---- policy parameters, sensor metadata, bundles ----

// Step 61: the type of each file-valued parameter of a sensor's stored
// metadata as the built-in metadata gives it; unchanged metadata keeps its
// text.
util::Status MigrateVirtualPropMeta(sql::DBAccess& tx);
// Step 69: sensors without configuration metadata get the built-in
// entries of the keys of their last-known and desired parameters; a sensor
// without parameters keeps the empty text.
util::Status MigrateEmptyConfigMetadata(sql::DBAccess& tx, const domain::StringCrypter* crypter);
// Step 70: sensors without package metadata get the records of the package
// switches among their parameter keys, in key order ("[]" when none).
util::Status MigrateEmptyPackagesMetadata(sql::DBAccess& tx, const domain::StringCrypter* crypter);
// Step 78: policies whose Splunk HEC export is off and has no server get
// "bro.export.cids.enable" false. Policies' password values are read and
// written through the crypter.
util::Status FixupPolicyConfigValues(sql::DBAccess& tx, const domain::StringCrypter* crypter);
// Step 93, between its column additions and drops: each non-empty metadata
// text of a sensor becomes a file of the store "sensor-metadata" (blob in
// FileContentPath, no tenant row: the tenancy table comes later) and the
// sensor's file-ID column names it.
util::Status MoveSensorMetadataToFiles(sql::DBAccess& tx, const domain::LocalFileStoreConfig& config);
// Step 118, after its column addition: each bundle's Packages from its file
// in BundlesPath. A bundle that cannot be read, or whose stored file name is
// not a plain name inside that directory, keeps the empty list (warning).
util::Status MigrateBundlePackages(sql::DBAccess& tx, const domain::LocalFileStoreConfig& config);

// Step 121: policy parameters equal to the default policy configuration
// go, with the package switch of a catalogue package whose switch key
// they are; switches that turn a package of the policy's bundle off go
// too (a bundle's package is off unless switched on).
util::Status MigratePolicyDefaults(sql::DBAccess& tx, const domain::StringCrypter* crypter);

// ---- intel sources ----

// Step "134.0.0": every intel source fed by an old API connector or
// uploaded becomes a file source of type "intel" in the INTEL collection of
// its intel policy; each old API connector that fed one becomes one
// connector instance, its copied secrets in the secret-field form. A source
// that cannot be converted fails the step, naming every such source, so
// that none is lost when the legacy tables go.
util::Status MigrateIntelSourcesToFileSources(sql::DBAccess& tx, const domain::LocalFileStoreConfig& config);
// An alias no file source has yet, for a source made from the intel source
// `intel_id`: `alias` itself, else `alias` and "_" and the ID, else that
// followed by "_" and a running number.
util::Result<std::string> UniqueFileSourceAlias(sql::DBAccess& tx, const std::string& alias, int64_t intel_id);
// The CrowdStrike API base URL of a region code ("US1", "US2", "EU1",
// "USGOV1", "USGOV2", any letter case); a web address stays as it is; any
// other text, the empty one included, gives that of US1.
std::string CrowdStrikeRegionToBaseURL(std::string_view region);
// Step "136.0.0": the legacy intel tables and their tenancy rows go, and
// the directory "file-processor/zeek/intel" under `data_path` (a failure to
// remove it is only a warning).
util::Status RemoveLegacyIntel(sql::DBAccess& tx, const std::string& data_path);

}  // namespace tavrin::sensordb
