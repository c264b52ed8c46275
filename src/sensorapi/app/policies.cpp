// Policy reads: the list, one policy in detail with the files, content and
// collections it names, the parameter metadata and the defaults the policy
// editor builds its form from.
#include <algorithm>
#include <charconv>
#include <functional>
#include <iterator>

#include "ctx/ctx.h"
#include "ctx/reply.h"
#include "domain/configfilter.h"
#include "domain/defaultmeta.h"
#include "domain/errors.h"
#include "domain/files.h"
#include "domain/filestores.h"
#include "domain/repo.h"
#include "domain/tenant.h"
#include "domain/yara.h"
#include "lib/fileapi/fileapi.h"
#include "lib/fileapi/io.h"
#include "lib/httputil/httputil.h"
#include "lib/sql/postgres.h"
#include "lib/sql/sql.h"
#include "lib/vxjson/describe.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "sensorapi/app/policyview.h"
#include "sensorapi/brobundle/brobundle.h"
#include "sensorapi/tenant_check/tenant_check.h"

namespace tavrin::sensorapi::app {

namespace tc = tenant_check;

// Builds the policy replies from the database and the process-wide defaults. The list and the
// detail share one record, policyDetail, and both replace the stored configuration by
// displayedConfig first, because the file lookup and the package trimming read the displayed one.
// That function joins what the fetch filter accepts with what it rejects, so rejected settings
// stay visible. A failed read of a policy, a feature count or a referenced object ends in an
// internal error, while missing file information is logged and leaves a gap. The JSONFields tables
// decide the keys and which empty values are left out.
vxjson::JSONObject displayedConfig(const vxjson::JSONObject& config, const metadata::ConfigMetadata& md,
                                   const metadata::ExporterMetadata* em) {
  auto f = domain::FilterFetchConfig(nullptr, &config, md, em);
  return f.rejected.Merge(f.accepted);
}

bool isConstraintError(const util::Error& err) {
  // SQLite's extended codes keep the primary code in the low byte, and 19 is SQLITE_CONSTRAINT.
  // The unique violation 2067 is 0x813, so masking leaves 0x13, which is 19; the foreign key code
  // 787 (0x313) gives the same.
  if (auto* c = err.As<sql::SQLiteErrorCode>()) return (c->code & 0xff) == 19;
  // PostgreSQL reports by SQLSTATE: 23505 is a unique violation, 23503 a foreign key violation.
  // Other states of class 23 do not count here.
  if (auto* p = err.As<sql::PostgresErrorCode>()) return p->sqlstate == "23505" || p->sqlstate == "23503";
  // An error carrying neither driver's code, such as a lost connection, is no constraint error.
  return false;
}

namespace {

// Whether any sensor has the feature, whatever the tenant asking.
struct policyFeatures {
  bool HasZorpaPCAP = false;
  bool HasSuricata = false;
  bool HasYara = false;
  bool HasAssetClassification = false;
  template <class R = policyFeatures>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    // Both records that hold these flags inline them, so the keys appear beside the record's own
    // and must not clash with them.
    return vxjson::Fields(Field("has-zorpapcap", &R::HasZorpaPCAP), Field("has-suricata", &R::HasSuricata),
                          Field("has-yara", &R::HasYara),
                          Field("has-asset-classification", &R::HasAssetClassification));
  }
};

struct fileCollectionResponse {
  domain::FileCollection Collection;
  // Keyed by the rule of the collection's type, as buildCollectionFileInfo makes it, and left out
  // of the reply when empty.
  std::map<std::string, domain::FileInfo> FileInfo;
  template <class R = fileCollectionResponse>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    // The empty name with Inline puts the collection's own fields at the top level, with
    // "fileInfo" next to them.
    return vxjson::Fields(Field("", &R::Collection, vxjson::Inline),
                          Field("fileInfo", &R::FileInfo, vxjson::OmitEmpty));
  }
};

struct yaraRulesetResponse {
  domain::YaraRuleset Ruleset;
  // Holds at most one entry, keyed by the file's name and not by a property name as in the other
  // maps.
  std::map<std::string, domain::FileInfo> FileInfo;
  template <class R = yaraRulesetResponse>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("", &R::Ruleset, vxjson::Inline), Field("fileInfo", &R::FileInfo, vxjson::OmitEmpty));
  }
};

// One policy as the list and the detail show it.
struct policyDetail {
  domain::Policy Policy;
  policyFeatures Features;
  // The metadata documents are filled by getPolicy alone. In the list they stay null, and the
  // schema, being OmitEmpty, drops out.
  vxjson::JSONValue ConfigMetadata;
  vxjson::JSONValue ExporterMeta;
  vxjson::JSONValue PackagesMeta;
  vxjson::JSONValue ZPCAPSchema;
  // A second copy of the FileInfo entry for "suricata-file-id", under a key of its own.
  std::optional<domain::FileInfo> SuricataFile;
  std::map<std::string, domain::FileInfo> FileInfo;
  // Has the same property names as FileInfo for keys, but covers just the stores marked InDetail,
  // and just in the detail.
  std::map<std::string, std::string> FileContents;
  vxjson::JSONValue SuricataPolicy;
  // Optional so that "not loaded" (the list) differs from "no tenants" (the detail, which sets it
  // even to an empty vector).
  std::optional<std::vector<domain::SuricataTenant>> Tenants;
  std::optional<yaraRulesetResponse> YaraRuleset;
  std::optional<fileCollectionResponse> InputCollection;
  std::optional<fileCollectionResponse> CABundleCollection;
  std::optional<fileCollectionResponse> IntelCollection;
  std::optional<fileCollectionResponse> ResourceCollection;
  template <class R = policyDetail>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    // Fields without OmitEmpty keep their key when nothing is set, so a client finds "yaraRuleset"
    // or "tenants" even on a policy that has none.
    return vxjson::Fields(
        Field("", &R::Policy, vxjson::Inline), Field("", &R::Features, vxjson::Inline),
        Field("configuration.metadata", &R::ConfigMetadata), Field("exporter.metadata", &R::ExporterMeta),
        Field("packages.metadata", &R::PackagesMeta), Field("zorpapcap.schema", &R::ZPCAPSchema, OmitEmpty),
        Field("suricata-file", &R::SuricataFile, OmitEmpty), Field("file-info", &R::FileInfo, OmitEmpty),
        Field("file-contents", &R::FileContents, OmitEmpty), Field("suricataPolicy", &R::SuricataPolicy),
        Field("tenants", &R::Tenants), Field("yaraRuleset", &R::YaraRuleset),
        Field("inputCollection", &R::InputCollection), Field("caBundleCollection", &R::CABundleCollection),
        Field("intelCollection", &R::IntelCollection), Field("resourceCollection", &R::ResourceCollection));
  }
};

// Describes policies in general, without one at hand. Unlike in policyDetail, "packages.metadata"
// is left out here when empty.
struct policyMetadata {
  vxjson::JSONValue ConfigMetadata;
  vxjson::JSONValue ExporterMeta;
  vxjson::JSONValue ZPCAPSchema;
  vxjson::JSONValue PackagesMeta;
  policyFeatures Features;
  template <class R = policyMetadata>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("configuration.metadata", &R::ConfigMetadata),
                          Field("exporter.metadata", &R::ExporterMeta),
                          Field("zorpapcap.schema", &R::ZPCAPSchema, OmitEmpty),
                          Field("packages.metadata", &R::PackagesMeta, OmitEmpty),
                          Field("", &R::Features, vxjson::Inline));
  }
};

struct policyDefaultsResp {
  vxjson::JSONObject Config;
  vxjson::BoolMap Pkgs;
  template <class R = policyDefaultsResp>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("config", &R::Config), Field("enabled-packages", &R::Pkgs));
  }
};

// An encoded document as a JSON value; one that does not encode or decode
// is logged and shown as null.
vxjson::JSONValue PolicyDocument(std::string_view what, const util::Result<std::string>& text) {
  // The text is decoded again so that it nests in the reply as JSON; put in as it is, it would
  // appear as one quoted string.
  vxjson::JSONValue v;
  if (!text) {
    logctl::Errorf("Failed to encode %v: %v", what, text.error());
    return v;
  }
  if (!vxjson::Decode(*text, v)) {
    logctl::Errorf("Failed to encode %v: not JSON", what);
    // Returns a fresh null rather than v, which a failed decoding may have partly filled.
    return vxjson::JSONValue();
  }
  return v;
}

vxjson::JSONValue ZPCAPSchemaValue() {
  const auto& raw = domain::Defaults().ZpcapJSONSchema.rawJSON();
  // Null, combined with OmitEmpty on the field, removes "zorpapcap.schema" from the reply
  // altogether.
  if (raw.IsAbsent() || raw.empty()) return vxjson::JSONValue();
  return vxjson::JSONValue(raw);
}


// Gives a reference into the shared defaults, so nothing is copied per request. The defaults must
// hold policy metadata by the time a handler runs.
const metadata::ConfigMetadata& PolicyMeta() { return *domain::Defaults().PolicyMetadata; }

}  // namespace

// ---- helpers of the reads

namespace {

// The four feature counts in order; the first failure is logged and
// returned, flags set before it keep their values.
util::Status LookupPolicyFeatures(domain::DBRepo& db, policyFeatures& out) {
  auto zpcap = db.GetCountOfZorpaPCAPSensors();
  if (!zpcap) {
    logctl::Errorf("GetCountOfZorpaPCAPSensors failed: %v", zpcap.error());
    // Each handler that asks for the features gives up on a failure, so half-filled flags do not
    // reach a client.
    return util::Fail(zpcap.error());
  }
  out.HasZorpaPCAP = *zpcap > 0;
  auto suricata = db.GetCountOfSuricataSensors();
  if (!suricata) {
    logctl::Errorf("GetSuricataSensorCount failed: %v", suricata.error());
    return util::Fail(suricata.error());
  }
  out.HasSuricata = *suricata > 0;
  auto yara = db.GetCountOfYaraSensors();
  if (!yara) {
    logctl::Errorf("GetCountOfYaraSensors failed: %v", yara.error());
    return util::Fail(yara.error());
  }
  out.HasYara = *yara > 0;
  auto assets = db.GetCountOfAssetClassificationSensors();
  if (!assets) {
    logctl::Errorf("GetCountOfAssetClassificationSensors failed: %v", assets.error());
    return util::Fail(assets.error());
  }
  out.HasAssetClassification = *assets > 0;
  return util::Ok();
}

// The stored files the configuration names, in the order of the stores.
domain::IDList PolicyFileIDs(const vxjson::JSONObject& config) {
  // Has to walk the stores just as AddPolicyFileInfo does: the list reads these ids ahead, and an
  // id left out here would later come back as not found. An id named by two properties appears
  // twice.
  domain::IDList out;
  for (const auto& store : domain::StoreInfoList()) {
    const auto* value = config.Find(store.PropName);
    if (!value) continue;
    // An id of 0 stands for "no file" and is skipped, as in AddPolicyFileInfo.
    if (const int64_t id = storedFileID(*value); id != 0) out.push_back(id);
  }
  return out;
}

using FileInfoReader = std::function<util::Result<domain::FileMgrFile>(int64_t)>;

// The file information and, when asked, the detail contents of the files
// the configuration names, each read by `file`; the first failure is
// returned, what was filled before it stays.
util::Status AddPolicyFileInfo(domain::DBRepo& db, policyDetail& d, bool contents, const FileInfoReader& file) {
  for (const auto& store : domain::StoreInfoList()) {
    const auto* value = d.Policy.Configuration.Find(store.PropName);
    if (!value) continue;
    const int64_t id = storedFileID(*value);
    if (id == 0) continue;
    // The caller decides where this comes from: the list looks into a map it has read beforehand,
    // the detail asks the database for each file.
    auto f = file(id);
    if (!f) {
      logctl::Errorf("sensorapi.getPolicy failed to GetFileInfo for %s %d: %v", store.PropName, id, f.error());
      // Stops at the first file that cannot be read, so the stores after it get no entry. The
      // handlers log this and still answer 200.
      return util::Fail(f.error());
    }
    domain::FileInfo info;
    info.ID = id;
    info.Name = f->Name;
    info.Desc = f->Desc;
    info.SizeBytes = f->SizeBytes;
    info.LoadedAt = f->UpdatedAt;
    info.LoadedBy = f->UpdatedBy;
    info.LoadedVia = domain::UploadMethod::ViaTavrin;
    d.FileInfo[store.PropName] = info;
    if (store.PropName == "suricata-file-id") d.SuricataFile = info;
    // The list passes false, so it reads no file contents at all.
    if (!contents || !store.InDetail) continue;
    auto reader = db.GetFileContentReader(id);
    if (!reader) {
      logctl::Errorf("Failed to query %v file content: %v", store.PropName, reader.error());
      return util::Fail(reader.error());
    }
    // Reads the whole file into memory. The reader is closed before the result is looked at, so
    // that a failed read closes it too.
    auto text = fileapi::ReadAll(**reader);
    (*reader)->Close();
    if (!text) {
      logctl::Errorf("Failed to read %v file content: %v", store.PropName, text.error());
      return util::Fail(text.error());
    }
    d.FileContents[store.PropName] = std::move(*text);
  }
  return util::Ok();
}

// The file information of a resource collection: one entry per enabled
// source with a file and a service named in its metadata.
std::map<std::string, domain::FileInfo> BuildResourceFileInfo(domain::DBRepo& db, int64_t collection_id) {
  std::map<std::string, domain::FileInfo> out;
  auto sources = db.GetFileCollectionSources(collection_id);
  if (!sources) {
    logctl::Errorf("loading sources for resource collection %d: %v", collection_id, sources.error());
    return out;
  }
  for (const auto& s : *sources) {
    // A source that is disabled or has no file is passed over silently; the cases below are faults
    // in the data and are logged, each costing just its own entry.
    if (!s.Enabled || !s.FileID) continue;
    if (s.Metadata.IsNull()) {
      logctl::Warnf("resource source %d in collection %d has no metadata", s.ID, collection_id);
      continue;
    }
    vxjson::JSONValue meta = s.Metadata;
    // Metadata may be held as an object or as a string of JSON text. The text is decoded into the
    // copy, so the string being read is not the value being written.
    if (const auto* text = s.Metadata.string_if()) {
      if (auto st = vxjson::Decode(*text, meta); !st) {
        logctl::Warnf("resource source %d has invalid metadata: %v", s.ID, st.error());
        continue;
      }
    }
    const auto* o = meta.object_if();
    // Metadata that is not an object, or has no "service", gives an empty name, and one check
    // covers both.
    const std::string service = o ? o->AsString("service") : std::string();
    if (service.empty()) {
      logctl::Warnf("resource source %d has invalid metadata: %v", s.ID, util::Error("no service named"));
      continue;
    }
    auto info = db.BuildFileInfo(*s.FileID);
    if (!info) {
      logctl::Warnf("could not load file info for source %d file %d: %v", s.ID, *s.FileID, info.error());
      continue;
    }
    // Service "dns" with source "zones" gives "resource-file-id.dns.zones". Two sources with the
    // same pair share a key, and the later one stays.
    out["resource-file-id." + service + "." + s.Name] = *info;
  }
  return out;
}

// The file information of a collection by the key rule of its type; never
// a failure (each is logged and leaves the map smaller).
std::map<std::string, domain::FileInfo> buildCollectionFileInfo(domain::DBRepo& db, int64_t collection_id) {
  std::map<std::string, domain::FileInfo> out;
  auto collection = db.GetFileCollection(collection_id);
  if (!collection) {
    logctl::Errorf("loading collection %d: %v", collection_id, collection.error());
    return out;
  }
  // Stays empty for an intel collection, which passes the chain below without a branch of its own
  // because its key is fixed.
  std::string prefix;
  const auto& type = collection->Type;
  if (type == domain::CollectionInput) {
    prefix = "input-file-id.";
  } else if (type == domain::CollectionCABundles) {
    prefix = "ca-bundle-file-id.";
  } else if (type == domain::CollectionResource) {
    // Resource collections keep their files in sources instead of collection data, so they are
    // handled apart.
    return BuildResourceFileInfo(db, collection_id);
  } else if (type != domain::CollectionIntel) {
    logctl::Errorf("unsupported collection type %q for collection %d", type, collection_id);
    return out;
  }
  auto data = db.GetFileCollectionDataByCollectionID(collection_id);
  if (!data) {
    logctl::Errorf("loading collection %d file collection data: %v", collection_id, data.error());
    return out;
  }
  for (const auto& entry : *data) {
    // Entries without a file are skipped. For the others the prefix and the name form the key:
    // "corp" in a CA bundle collection becomes "ca-bundle-file-id.corp".
    if (!entry.FileID) continue;
    auto info = db.BuildFileInfo(*entry.FileID);
    if (!info) {
      logctl::Warnf("could not load file information for collection data %d file %d: %v", entry.ID, *entry.FileID,
                    info.error());
      continue;
    }
    // An intel collection delivers one merged file: every entry lands on
    // the one key, the last one winning.
    out[type == domain::CollectionIntel ? std::string("intel-file-id") : prefix + entry.Name] = *info;
  }
  return out;
}

// The collection a policy refers to, with its file information; none for
// an absent or 0 reference.
util::Result<std::optional<fileCollectionResponse>> LoadCollection(domain::DBRepo& db,
                                                                   const std::optional<int64_t>& id) {
  // An absent reference is a success with nothing in it, so the caller can tell it from a
  // collection that failed to load.
  if (!id || *id == 0) return std::optional<fileCollectionResponse>();
  auto c = db.GetFileCollection(*id);
  if (!c) return util::Fail(util::Errorf("failed loading collection %d: %w", *id, c.error()));
  // Only the collection itself can fail the call; trouble with its files was logged on the way and
  // merely shortens the map.
  return std::optional<fileCollectionResponse>(fileCollectionResponse{*c, buildCollectionFileInfo(db, *id)});
}

}  // namespace

// ---- the four reads

util::Status SensorAPI::Impl::getPolicies(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  auto policies = db.GetPolicies(cc.GetSessionTenantID());
  if (!policies) {
    logctl::Errorf("Failed to query database: %v", policies.error());
    return replyInternal(c);
  }
  policyFeatures features;
  // Counted once for the whole list, since the flags do not depend on the policy.
  if (!LookupPolicyFeatures(db, features)) return replyInternal(c);
  // May be empty: the filter then gets a null pointer, and the policies are shown without exporter
  // metadata.
  auto em = db.GetPolicyExporterMeta();
  std::vector<policyDetail> out;
  out.reserve(policies->size());
  for (auto& p : *policies) {
    policyDetail d;
    d.Policy = std::move(p);
    d.Features = features;
    // Must come before the trimming and before the file ids are gathered, as both work on the
    // displayed configuration.
    d.Policy.Configuration = displayedConfig(d.Policy.Configuration, PolicyMeta(), em.get());
    d.Policy.Packages = db.TrimLoadablePackages(d.Policy.Packages, d.Policy.Configuration);
    out.push_back(std::move(d));
  }
  // The files of every policy in one read, so that the list's statements do
  // not grow with it; a failed read leaves every policy without file
  // information, as a failed single read leaves the one policy.
  domain::IDList ids;
  for (const auto& d : out) std::ranges::copy(PolicyFileIDs(d.Policy.Configuration), std::back_inserter(ids));
  auto files = db.GetFilesInfo(ids);
  // Answers from the map in the form of a single read. With ids 3 and 5 asked and only 3 stored, 3
  // gives its record and 5 gives ErrNotFound. A failed bulk read gives its error for every id.
  const FileInfoReader file = [&](int64_t id) -> util::Result<domain::FileMgrFile> {
    if (!files) return util::Fail(files.error());
    if (auto f = files->find(id); f != files->end()) return f->second;
    return util::Fail(util::Errorf("file %d: %w", id, domain::ErrNotFound));
  };
  for (auto& d : out) {
    // A policy that names a missing file is logged and stays in the list; the other policies are
    // not affected.
    if (auto st = AddPolicyFileInfo(db, d, false, file); !st)
      logctl::Warnf("unable to add file info to getPolicies: %v", st.error());
  }
  cc.SetContentType(ctx::JSONContentTypeArray());
  return ctx::ReplyRecordInOrder(c, 200, out);
}

util::Status SensorAPI::Impl::getPolicy(webctx::Context& c) {
  auto& cc = customContext(c);
  auto& db = *api.services_.DB;
  int64_t id = 0;
  // On a bad id the parser has already prepared the reply, which is passed on as it is.
  if (util::Status reply; !parseIDParam(c, id, reply)) return reply;
  // The tenant is checked before the policy is loaded, so a refused request ends without reading
  // the policy itself.
  if (auto v = tc::checkResourceTenantID(cc, db, false, "policy", std::to_string(id), true, false); v.error)
    return replyHTTPError(c, *v.error);
  auto stored = db.GetPolicyByID(id);
  if (!stored) {
    // The tenant row and the policy row go in one transaction; a policy
    // gone between the two reads is simply not there any more.
    if (stored.error().Is(sql::ErrNoRows)) return httputil::NotFound(c, "Policy not found");
    logctl::Errorf("Failed to find policy %v: %v", id, stored.error());
    return replyInternal(c);
  }
  policyDetail d;
  d.Policy = std::move(*stored);
  // An alias into the reply: whatever is changed through p below is what the client gets.
  auto& p = d.Policy;

  // The bundle service is optional; without it the policy is shown with the bundle fields it was
  // stored with.
  if (auto* bundles = api.services_.Bundles) {
    // Each bundle is taken by value, so HasReference is set on the copy for this reply.
    for (auto b : bundles->List(cc.GetSessionTenantID())) {
      b.HasReference = db.BundleHasPolicyReference(b.ID);
      p.AvailableBundles.push_back(std::move(b));
    }
    // The current packages are filled in only if the policy names a bundle, the service knows it
    // and it has metadata.
    if (p.Bundle)
      if (auto b = bundles->Get(*p.Bundle); b && b->Metadata) p.CurrentPackages = b->Metadata->Packages;
  }

  auto em = db.GetPolicyExporterMeta();
  // Replaced here, ahead of the file information and the package trimming below, which both read
  // it.
  p.Configuration = displayedConfig(p.Configuration, PolicyMeta(), em.get());
  d.ConfigMetadata = PolicyDocument("policy metadata", PolicyMeta().Encode());
  // Without exporter metadata the client gets an empty object, so it can look up keys without
  // testing for null.
  d.ExporterMeta = em ? PolicyDocument("policy exporter metadata", em->Encode())
                      : vxjson::JSONValue(vxjson::JSONObject::New());
  d.PackagesMeta = PolicyDocument("policy packages metadata", domain::Defaults().PolicyPackagesMeta.Encode());
  d.ZPCAPSchema = ZPCAPSchemaValue();
  if (!LookupPolicyFeatures(db, d.Features)) return replyInternal(c);
  // Asks for the contents as well, and reads file by file, since a single policy names few enough
  // stores for that.
  if (auto st = AddPolicyFileInfo(db, d, true, [&](int64_t id) { return db.GetFileInfo(id); }); !st)
    logctl::Warnf("unable to add file info to getPolicy: %v", st.error());
  p.Packages = db.TrimLoadablePackages(p.Packages, p.Configuration);

  // A reference of 0 counts as none, here and for the other references below.
  if (p.SuricataPolicyID && *p.SuricataPolicyID != 0) {
    auto sp = db.GetSuricataPolicy(*p.SuricataPolicyID);
    if (!sp) {
      // A policy that names a Suricata policy which cannot be loaded fails the whole request,
      // unlike a missing file, which just leaves a gap.
      logctl::Errorf("loading suricata policy %d: %v", *p.SuricataPolicyID, sp.error());
      return replyInternal(c);
    }
    // The Suricata policy's own reply (secrets of its sources redacted);
    // its use is not shown here.
    d.SuricataPolicy = suricataPolicyResponse(*sp);
    if (auto* o = d.SuricataPolicy.object_if()) o->Set("inUse", vxjson::JSONValue());
  }
  if (p.YaraRulesetID && *p.YaraRulesetID != 0) {
    auto rs = db.GetYaraRuleset(*p.YaraRulesetID);
    if (!rs) {
      logctl::Errorf("loading yara ruleset %d: %v", *p.YaraRulesetID, rs.error());
      return replyInternal(c);
    }
    yaraRulesetResponse r{*rs, {}};
    if (rs->FileID && *rs->FileID != 0) {
      // The ruleset is shown even if its file is gone; "fileInfo" is then empty and drops out.
      if (auto info = db.BuildFileInfo(*rs->FileID); !info) {
        logctl::Warnf("could not load file information for yara ruleset %d: %v", rs->ID, info.error());
      } else {
        r.FileInfo[info->Name] = *info;
      }
    }
    d.YaraRuleset = std::move(r);
  }
  // Ties a reference in the policy to its place in the reply and its log text. Both members are
  // C++ references into p and d, so the loop writes straight into the reply.
  struct Ref {
    const std::optional<int64_t>& id;
    std::optional<fileCollectionResponse>& out;
    std::string_view log;
  };
  for (const Ref& ref : {Ref{p.InputCollectionID, d.InputCollection, "loading input collection: %v"},
                         Ref{p.ResourceCollectionID, d.ResourceCollection, "loading resource collection: %v"},
                         Ref{p.CABundleCollectionID, d.CABundleCollection, "loading ca-bundle collection: %v"}}) {
    auto loaded = LoadCollection(db, ref.id);
    if (!loaded) {
      logctl::Errorf(ref.log, loaded.error());
      return replyInternal(c);
    }
    // For an absent reference this stores an empty optional, and the key remains without a
    // collection.
    ref.out = std::move(*loaded);
  }
  // Done apart from the loop, with the collection's id in the log. Its file information has at
  // most the one key "intel-file-id", however many entries the collection holds.
  if (p.IntelCollectionID && *p.IntelCollectionID != 0) {
    auto intel = db.GetFileCollection(*p.IntelCollectionID);
    if (!intel) {
      logctl::Errorf("loading intel collection %d: %v", *p.IntelCollectionID, intel.error());
      return replyInternal(c);
    }
    d.IntelCollection = fileCollectionResponse{*intel, buildCollectionFileInfo(db, *p.IntelCollectionID)};
  }
  auto tenants = db.GetSuricataTenantsByPolicyID(p.ID, {domain::LoadSuricataPolicy});
  if (!tenants) {
    logctl::Errorf("loading suricata tenants for policy %d: %v", p.ID, tenants.error());
    return replyInternal(c);
  }
  // Set even when no tenant was found, which the list leaves unset.
  d.Tenants = std::move(*tenants);
  return ctx::ReplyRecordInOrder(c, 200, d);
}

util::Status SensorAPI::Impl::getPolicyMetadata(webctx::Context& c) {
  auto& db = *api.services_.DB;
  // Needs the database just for the exporter metadata and the feature counts; the other documents
  // come from the defaults and are the same for every tenant.
  policyMetadata out;
  auto em = db.GetPolicyExporterMeta();
  out.ConfigMetadata = PolicyDocument("policy metadata", PolicyMeta().Encode());
  out.ExporterMeta =
      em ? PolicyDocument("policy exporter metadata", em->Encode()) : vxjson::JSONValue(vxjson::JSONObject::New());
  out.ZPCAPSchema = ZPCAPSchemaValue();
  out.PackagesMeta = PolicyDocument("policy packages metadata", domain::Defaults().PolicyPackagesMeta.Encode());
  if (!LookupPolicyFeatures(db, out.Features)) return replyInternal(c);
  return ctx::ReplyRecordInOrder(c, 200, out);
}

util::Status SensorAPI::Impl::getPolicyDefaults(webctx::Context& c) {
  policyDefaultsResp out;
  // A copy, because the password flags set below must not end up in the defaults shared by all
  // requests.
  out.Config = domain::Defaults().DefaultPolicyConfig.Copy();
  // Gives the loop below an object to write into, and the client an empty "config" rather than an
  // absent one.
  if (out.Config.IsAbsent()) out.Config = vxjson::JSONObject::New();
  // The editor shows every password as set or not; one without a default
  // of its own is not set.
  for (const auto& [key, param] : PolicyMeta().Properties)
    if (param && param->IsPassword() && !out.Config.Contains(key)) out.Config.Set(key, vxjson::JSONValue(false));
  out.Pkgs = domain::Defaults().DefaultPolicyPackages;
  return ctx::ReplyRecordInOrder(c, 200, out);
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kPoliciesBodies = Bodies().Add({
     {"getPolicies", nullptr, {{200, SchemaOf<std::vector<policyDetail>>}}},
     {"getPolicy", nullptr, {{200, SchemaOf<policyDetail>}}},
     {"getPolicyMetadata", nullptr, {{200, SchemaOf<policyMetadata>}}},
     {"getPolicyDefaults", nullptr, {{200, SchemaOf<policyDefaultsResp>}}},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
