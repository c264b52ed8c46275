// The handlers of the file-valued configuration keys (VirtualProp): each
// knows the sensor endpoint of its files, the store that keeps their
// content on the server, and how to describe, read, upload and delete a
// file on a sensor. The process-wide table (VirtualPropMap) maps keys, or
// key families ending in ".*", to handlers.
//
// Handlers hold no per-sensor state: what waits to be uploaded to a sensor
// lives in its ConnectionProperties. They are shared by every sensor and
// only read once built, apart from the metadata endpoint that a handler
// derives once under its own lock. Every operation blocks on the sensor
// (drivers block), so they run on the fetch-and-apply task's thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fileapi/io.h"
#include "lib/metadata/apirecords.h"
#include "sensorapi/configuration/connprops.h"
#include "sensorapi/configuration/fetchdata.h"
#include "sensorapi/configuration/filerecords.h"

namespace tavrin::sensorapi::configuration {

using sensordriver::URL;

// The answer of a delete or an upload: the sensor's error body when it
// answered with a failure, and the failure.
struct FileCallResult {
  std::optional<SensorErrorResponse> reply;
  std::optional<util::Error> error;
  bool ok() const { return !error; }
};

// A file-metadata read on its way (see VirtualProp::StartFetchFileMetadata).
using FileMetadataRead = sensordriver::Pending<util::Result<std::shared_ptr<FileMetadata>>>;

class VirtualProp {
 public:
  virtual ~VirtualProp() = default;
  virtual FileCallResult DeleteFile(const RemoteUserContext* ctx, ConnectionProperties& c,
                                    const std::string& key) = 0;
  // The content of the file the sensor holds; no reader and no error when
  // it holds none or the kind cannot fetch.
  virtual util::Result<std::unique_ptr<fileapi::Reader>> FetchFileContent(const RemoteUserContext* ctx,
                                                                          ConnectionProperties& c,
                                                                          const FileMetadata& expected) = 0;
  // What the sensor holds for the key, read started: its request is sent
  // now and its answer taken when waited for, so that a poll's file reads
  // are in flight together and beside its other requests. Waited for, it
  // gives what the sensor holds for the key; none when it holds no file. A
  // kind that reads without a request of its own gives its answer ready.
  virtual FileMetadataRead StartFetchFileMetadata(const RemoteUserContext* ctx, ConnectionProperties& c,
                                                  const fetchData& fd, const std::string& key) = 0;
  // The same read waited for at once.
  util::Result<std::shared_ptr<FileMetadata>> FetchFileMetadata(const RemoteUserContext* ctx, ConnectionProperties& c,
                                                                const fetchData& fd, const std::string& key) {
    return StartFetchFileMetadata(ctx, c, fd, key).Wait();
  }
  // Whether the read needs nothing of the poll but the sensor's schema and
  // the record's pending files: no list a poll reads, no answer it
  // publishes. Such reads may start with the poll's second round.
  virtual bool ReadsOnlyTheSchema() const { return false; }
  virtual bool LacksFetchFileSupport() const = 0;
  virtual const std::string& Name() const = 0;
  // Records the upload of the stored file for the key; sends nothing.
  virtual void PrepareToPushFile(ConnectionProperties& c, const std::string& key, const FileMetadata& meta,
                                 domain::SensorFilesRepo* db, domain::FileMgrID id) = 0;
  // Sends the upload recorded for the key (empty: the handler's name).
  virtual FileCallResult PushFile(const RemoteUserContext* ctx, ConnectionProperties& c, const std::string& key) = 0;
  virtual const domain::FileStoreName& StoreName() const = 0;
};

// The common record of every handler kind and the operations a kind
// inherits unless it has its own.
class virtualProp : public VirtualProp {
 public:
  struct Options {
    std::string name;
    domain::FileStoreName storeName;
    URL fileURL;
    std::optional<URL> fileMetaURL;
    std::vector<int> fileMetaUnavailableCodes;
  };
  explicit virtualProp(Options o);

  FileCallResult DeleteFile(const RemoteUserContext* ctx, ConnectionProperties& c, const std::string& key) override;
  util::Result<std::unique_ptr<fileapi::Reader>> FetchFileContent(const RemoteUserContext* ctx,
                                                                  ConnectionProperties& c,
                                                                  const FileMetadata& expected) override;
  FileMetadataRead StartFetchFileMetadata(const RemoteUserContext* ctx, ConnectionProperties& c, const fetchData& fd,
                                          const std::string& key) override;
  bool LacksFetchFileSupport() const override { return false; }
  const std::string& Name() const override { return name_; }
  void PrepareToPushFile(ConnectionProperties& c, const std::string& key, const FileMetadata& meta,
                         domain::SensorFilesRepo* db, domain::FileMgrID id) override;
  FileCallResult PushFile(const RemoteUserContext* ctx, ConnectionProperties& c, const std::string& key) override;
  const domain::FileStoreName& StoreName() const override { return storeName_; }

  const URL& FileURL() const { return fileURL_; }
  const std::vector<int>& FileMetaUnavailableCodes() const { return unavailable_; }
  // The endpoint describing the file without its content: the table's, or
  // the file endpoint with "meta-only=1" added to its query, derived once.
  util::Result<URL> getFileMetaURL();
  // Whether a metadata status means that the sensor holds no such file.
  bool Unavailable(int status) const;

 protected:
  // The family prefix ("ca-bundle-file-id.") of a family handler, else "".
  std::string FamilyPrefix() const;
  // The endpoint of one family member: the file endpoint's path and the
  // member as one percent-encoded segment, no query. A member that is not
  // one plain segment fails with `invalid`.
  util::Result<URL> MemberURL(std::string_view member, std::string_view invalid) const;
  // "Bad response fetching <store> information from <identity>: <reply>",
  // logged as a warning before it is returned.
  util::Error BadInformation(const ConnectionProperties& c, const std::string& reply) const;
  // The text of the "invalid ... property name: %v" failure of this kind.
  virtual std::string InvalidNameFormat() const { return "invalid property name: %v"; }

  std::string name_;
  domain::FileStoreName storeName_;
  URL fileURL_;
  std::vector<int> unavailable_;

 private:
  std::mutex metaMu_;
  std::optional<URL> fileMetaURL_;
};

// A file name read from the sensor's list of a family, addressed under the
// family endpoint (CA bundles: form field "bundle"; input files: "file").
class listVirtualProp : public virtualProp {
 public:
  enum class List { CABundles, Inputs };
  listVirtualProp(Options o, List list) : virtualProp(std::move(o)), list_(list) {}

  FileCallResult DeleteFile(const RemoteUserContext* ctx, ConnectionProperties& c, const std::string& key) override;
  util::Result<std::unique_ptr<fileapi::Reader>> FetchFileContent(const RemoteUserContext* ctx,
                                                                  ConnectionProperties& c,
                                                                  const FileMetadata& expected) override;
  FileMetadataRead StartFetchFileMetadata(const RemoteUserContext* ctx, ConnectionProperties& c, const fetchData& fd,
                                          const std::string& key) override;
  FileCallResult PushFile(const RemoteUserContext* ctx, ConnectionProperties& c, const std::string& key) override;

 protected:
  std::string InvalidNameFormat() const override;

 private:
  // The blocking read behind StartFetchFileMetadata.
  util::Result<std::shared_ptr<FileMetadata>> ReadFileMetadata(const RemoteUserContext* ctx, ConnectionProperties& c,
                                                               const fetchData& fd, const std::string& key);
  List list_;
};
using caBundleVirtualProp = listVirtualProp;
using inputVirtualProp = listVirtualProp;

// The one Zeek intel file, described by a request of its own.
class intelVirtualProp : public virtualProp {
 public:
  using virtualProp::virtualProp;
  util::Result<std::unique_ptr<fileapi::Reader>> FetchFileContent(const RemoteUserContext* ctx,
                                                                  ConnectionProperties& c,
                                                                  const FileMetadata& expected) override;
  FileMetadataRead StartFetchFileMetadata(const RemoteUserContext* ctx, ConnectionProperties& c, const fetchData& fd,
                                          const std::string& key) override;
  bool ReadsOnlyTheSchema() const override { return true; }
};

// A single file behind a simple upload endpoint of its own (the Kafka
// schema, the packet-capture rule file and its cloud-storage key).
class oldVirtualProp : public virtualProp {
 public:
  using virtualProp::virtualProp;
  util::Result<std::unique_ptr<fileapi::Reader>> FetchFileContent(const RemoteUserContext* ctx,
                                                                  ConnectionProperties& c,
                                                                  const FileMetadata& expected) override;
  FileMetadataRead StartFetchFileMetadata(const RemoteUserContext* ctx, ConnectionProperties& c, const fetchData& fd,
                                          const std::string& key) override;
  bool ReadsOnlyTheSchema() const override { return true; }
  // Sends the upload recorded under the handler's own name.
  FileCallResult PushFile(const RemoteUserContext* ctx, ConnectionProperties& c, const std::string& key) override;
};

// The files of named sensor services ("resource-file-id.<service>.<file>"),
// addressed at "/api/resource" by service. The sensor cannot hand one back:
// a file found there is matched to a stored one by its checksum alone.
// The poll's resource walk has read every service's file already, so a
// key of a service the walk found is described from that reading without
// asking again; only a key the walk does not name is asked.
class resourceVirtualProp : public virtualProp {
 public:
  using virtualProp::virtualProp;
  FileCallResult DeleteFile(const RemoteUserContext* ctx, ConnectionProperties& c, const std::string& key) override;
  util::Result<std::unique_ptr<fileapi::Reader>> FetchFileContent(const RemoteUserContext* ctx,
                                                                  ConnectionProperties& c,
                                                                  const FileMetadata& expected) override;
  FileMetadataRead StartFetchFileMetadata(const RemoteUserContext* ctx, ConnectionProperties& c, const fetchData& fd,
                                          const std::string& key) override;
  bool LacksFetchFileSupport() const override { return true; }
  FileCallResult PushFile(const RemoteUserContext* ctx, ConnectionProperties& c, const std::string& key) override;

 private:
  // The blocking read behind StartFetchFileMetadata.
  util::Result<std::shared_ptr<FileMetadata>> ReadFileMetadata(const RemoteUserContext* ctx, ConnectionProperties& c,
                                                               const fetchData& fd, const std::string& key);
};

// The YARA rule set; every operation first asks the record's SupportsYara.
class yaraVirtualProp : public virtualProp {
 public:
  using virtualProp::virtualProp;
  FileCallResult DeleteFile(const RemoteUserContext* ctx, ConnectionProperties& c, const std::string& key) override;
  util::Result<std::unique_ptr<fileapi::Reader>> FetchFileContent(const RemoteUserContext* ctx,
                                                                  ConnectionProperties& c,
                                                                  const FileMetadata& expected) override;
  FileMetadataRead StartFetchFileMetadata(const RemoteUserContext* ctx, ConnectionProperties& c, const fetchData& fd,
                                          const std::string& key) override;
  FileCallResult PushFile(const RemoteUserContext* ctx, ConnectionProperties& c, const std::string& key) override;
};

// The Suricata rule set and the tenants' rule files. The sensor answers
// 500 or 503 while Suricata restarts after a change, so every call is
// repeated on those, 5 s apart, up to 15 times, sleeping on the record's
// clock until the record's stop.
class suricataRulesetProp : public virtualProp {
 public:
  static constexpr int suricataFetchRetries = 15;
  static constexpr std::chrono::seconds suricataFetchDelay{5};

  using virtualProp::virtualProp;
  FileCallResult DeleteFile(const RemoteUserContext* ctx, ConnectionProperties& c, const std::string& key) override;
  util::Result<std::unique_ptr<fileapi::Reader>> FetchFileContent(const RemoteUserContext* ctx,
                                                                  ConnectionProperties& c,
                                                                  const FileMetadata& expected) override;
  FileMetadataRead StartFetchFileMetadata(const RemoteUserContext* ctx, ConnectionProperties& c, const fetchData& fd,
                                          const std::string& key) override;
  // The rule set's read; a tenant's file comes from the tenants' poll.
  bool ReadsOnlyTheSchema() const override { return FamilyPrefix().empty(); }
  FileCallResult PushFile(const RemoteUserContext* ctx, ConnectionProperties& c, const std::string& key) override;

 protected:
  std::string InvalidNameFormat() const override { return "invalid suricata tenant rules property name: %v"; }

 private:
  // The tenant URL of `base` for a key with the tenant prefix: the path
  // with the suffix as one more segment, the query kept; else `base`.
  util::Result<URL> TenantURL(const URL& base, const std::string& key) const;
};

// One of the four Suricata configuration files. When two or more are to
// be installed in one push they go together as one "upload.tar", whose
// result stands for each of them.
class suricataVirtualProp : public virtualProp {
 public:
  suricataVirtualProp(Options o);
  util::Result<std::unique_ptr<fileapi::Reader>> FetchFileContent(const RemoteUserContext* ctx,
                                                                  ConnectionProperties& c,
                                                                  const FileMetadata& expected) override;
  FileMetadataRead StartFetchFileMetadata(const RemoteUserContext* ctx, ConnectionProperties& c, const fetchData& fd,
                                          const std::string& key) override;
  bool ReadsOnlyTheSchema() const override { return true; }
  // Records the upload under the handler's name in PendingSuricataUploads.
  void PrepareToPushFile(ConnectionProperties& c, const std::string& key, const FileMetadata& meta,
                         domain::SensorFilesRepo* db, domain::FileMgrID id) override;
  FileCallResult PushFile(const RemoteUserContext* ctx, ConnectionProperties& c, const std::string& key) override;

  URL metaURL, contentURL, uploadURL;
};

// Writes the pending files as one plain tar: entries named after the
// stored files (a name that would unpack outside the sensor's directory is
// refused), mode 0600, owner and group 0, the stored time to the second.
util::Status generateTarBall(fileapi::Writer& out,
                             const std::map<std::string, std::shared_ptr<FilePushInfo>>& pending);

using VirtualPropPtr = std::shared_ptr<VirtualProp>;

inline constexpr std::string_view kCABundleFamily = "ca-bundle-file-id.*";
inline constexpr std::string_view kInputFamily = "input-file-id.*";
inline constexpr std::string_view kResourceFamily = "resource-file-id.*";
inline constexpr std::string_view kTenantRulesFamily = "suricata-tenant-rules-file-id.*";

class VirtualPropMap {
 public:
  // Family members ("input-file-id.<name>") find their family's handler;
  // any other key must match exactly.
  VirtualPropPtr Get(std::string_view key) const;
  // The handler entered under exactly this key (family keys with ".*").
  VirtualPropPtr Exact(std::string_view key) const;
  void Set(std::string key, VirtualPropPtr p) { props_[std::move(key)] = std::move(p); }
  size_t size() const { return props_.size(); }
  const std::map<std::string, VirtualPropPtr, std::less<>>& All() const { return props_; }

 private:
  std::map<std::string, VirtualPropPtr, std::less<>> props_;
};

// The table, built once at start before any sensor connects.
VirtualPropMap NewVirtualProps();
// The process-wide table (built on first use).
const VirtualPropMap& VirtualProps();

// "ConnectionProperties.InvocationIDChanged": whether the sensor's
// "tavrin.invocation_id" differs from the recorded one. With fetched data
// its configuration is read and the record left alone; without, the live
// configuration is read and the recorded id becomes the live one.
bool InvocationIDChanged(ConnectionProperties& c, const fetchData* fd);

// Fills `Files` with what the sensor holds for every file-valued key of its
// parameter metadata, expanding the families into one key per file the
// poll found.
void FetchFilesMetadata(const RemoteUserContext* ctx, ConnectionProperties& c, const fetchData& fd,
                        const VirtualPropMap& props = VirtualProps());

// FetchFilesMetadata in two steps, its reads in flight together. Early
// starts the reads that need only the schema (ReadsOnlyTheSchema) while
// the poll's second round is out; Finish starts the others once the
// round's lists are in and the schema and YARA answer are published, then
// waits for every read and fills `Files` as FetchFilesMetadata does. A
// key Early started that the published schema lacks is waited for and
// dropped; one it did not start is started by Finish. Everything started
// is waited for by Finish or when the reads go. `c` and `fd` outlive it.
class FilesMetadataReads {
 public:
  FilesMetadataReads(const RemoteUserContext* ctx, ConnectionProperties& c,
                     const VirtualPropMap& props = VirtualProps());
  void Early(const metadata::ConfigMetadata* schema, const fetchData& fd);
  void Finish(const fetchData& fd);

 private:
  // Starts the reads of the schema's keys not started yet: with `early`
  // only those of handlers that read only the schema.
  void Start(const metadata::ConfigMetadata& schema, const fetchData& fd, bool early);
  // The schema's file-valued parameters in key order.
  const std::vector<std::string>& FileParams(const metadata::ConfigMetadata& schema);

  const RemoteUserContext* ctx_;
  ConnectionProperties& c_;
  const VirtualPropMap& props_;
  struct Read {
    std::string param, key;
    FileMetadataRead reply;
  };
  // In the order started.
  std::vector<Read> reads_;
  // The parameters whose keys were started, a family once for all its keys.
  std::set<std::string, std::less<>> started_;
  std::vector<std::string> listed_;  // FileParams of a schema not kept
};

}  // namespace tavrin::sensorapi::configuration
