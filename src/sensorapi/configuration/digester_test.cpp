// The digest of a poll on a real sensor database and content store, the
// exporter icons fetched through both real drivers from the simulated
// sensors: whether changes may be applied, the schema, package and
// exporter metadata stored only while needed, icons kept current and only
// as small images, log names merged.
#include "sensorapi/configuration/digester.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/defaultmeta.h"
#include "lib/vxjson/codec.h"
#include "sensorapi/configuration/fetcher.h"
#include "sensorapi/configuration/testsupport/auditfile.h"
#include "sensorapi/configuration/testsupport/sensorlink.h"
#include "testing/logcapture.h"

namespace tavrin::sensorapi::configuration::digest_tests {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using testing::sensorsim::Reply;
using testsupport::Kind;
using testsupport::KindName;

// Only the code matters to the digests here; the body defaults to an empty JSON object and the
// reply carries no headers.
httpforwarder::HTTPResponse Status(int code, std::string body = "{}") { return {code, {}, std::move(body)}; }

// A scripted 200 answer for an icon request. An empty `type` still sends the Content-Type header,
// with an empty value, which is how the "no type" case is made.
Reply Image(std::string type, std::string body) {
  Reply r;
  r.status = 200;
  r.headers["Content-Type"] = {std::move(type)};
  r.body = std::move(body);
  return r;
}

// Counts the update checks and can fail them.
class UpdateCheck : public softwareUpdateCheck {
 public:
  // The trigger is written into the work before the failure is returned, so a check that fails
  // still leaves its decision behind. The last step of WhetherChangesMayBeApplied depends on that
  // order.
  util::Status checkSoftwareUpdates(ConnectionProperties&, const fetchData&, sensorWork& w) override {
    ++calls;
    w.triggerSoftwareUpdate = trigger;
    if (fail) return util::Fail(util::Error("update server down"));
    return util::Ok();
  }
  int calls = 0;
  bool trigger = false, fail = false;
};

// Every test runs against a real database and a simulated sensor, once per driver kind. The
// helpers that build fetch data also change the connection, so a test needs them called before the
// digest that uses their result.
class DigestTest : public testsupport::SensorLinkTest {
 protected:
  void SetUp() override {
    SensorLinkTest::SetUp();
    // A fatal assertion in the base only leaves the base's SetUp. Without this return the lines
    // below would go on with a driver or connection that may not have been set up.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(domain::InitDefaultMeta());
    uid_ = driver_->RemoteIdentity();
    // With every flag off, a digest skips the schema, packages and exporter types. Each test then
    // turns on just the part it looks at.
    props_->metadataNeeded = props_->packagesMetaNeeded = props_->exporterMetaNeeded = false;
    props_->reconcileMetadata = false;
    // The baseline is a quiet sensor: a 200 reply, no error, not updating. A poll without this
    // reply may not apply changes, as the "no reply" case shows.
    fd_.updatingResp = Status(200);
    digest_ = std::make_unique<realDigester>(*db_, &updates_);
  }
  // Plays both halves of a fetched schema: the reply in the returned copy of `fd_`, and on the
  // connection the raw schema, the one extended with the server's virtual properties, and the
  // needed flag. Changing the returned data afterwards, such as its status, leaves the connection
  // as set here.
  fetchData WithSchema(std::string_view doc) {
    fetchData fd = fd_;
    auto md = metadata::ConfigMetadata::Decode(doc);
    EXPECT_TRUE(md);
    fd.configMeta = *md;
    fd.metaRsp = Status(200);
    props_->rawMetadata = *md;
    props_->metadata = (*md)->InjectVirtualProps();
    props_->metadataNeeded = true;
    return fd;
  }
  // Sets the exporter flag on each call. Used directly as an argument to Digest it still works,
  // since arguments are evaluated before the call and the connection is passed by reference.
  // `status` lets the same decoded types arrive with a 404 or 500.
  fetchData WithExporters(std::string_view types, int status = 200) {
    fetchData fd = fd_;
    auto m = metadata::ExporterMetadata::Decode(types);
    EXPECT_TRUE(m) << m.error().Message();
    fd.expMeta = std::make_shared<metadata::ExporterMetadata>(std::move(*m));
    fd.expRsp = Status(status);
    props_->exporterMetaNeeded = true;
    return fd;
  }
  std::string Count(const std::string& query) {
    auto v = sensordb::testsupport::Texts(*db_, query);
    return v.empty() ? "<none>" : v.front();
  }
  // Two types: kafka, with one icon and one field, and one with an empty element list that the
  // digest is expected to drop. Only kafka's version varies, which drives the icon refresh.
  static std::string Kafka(const std::string& version) {
    return R"({"kafka":{"name":"Kafka","type":"kafka","version":")" + version +
           R"(","icons":{"logo":"logo.png"},"elements":[{"type":"field","fieldProperties":{"name":"topic","type":"text"}}]},)"
           R"("empty":{"name":"Empty","type":"empty","version":"1","elements":[]}})";
  }

  // The sensor's identity as the driver reports it; the metadata lookups and the expected log
  // lines use it.
  std::string uid_;
  fetchData fd_;
  UpdateCheck updates_;
  // Holds a pointer to `updates_`, so it is declared after it: members are destroyed in reverse
  // order and the digester goes first.
  std::unique_ptr<realDigester> digest_;
};

INSTANTIATE_TEST_SUITE_P(Drivers, DigestTest, ::testing::Values(Kind::Appliance, Kind::Soft), KindName);

TEST_P(DigestTest, WhetherChangesMayBeApplied) {
  struct Case {
    std::string name;
    std::function<void(fetchData&)> poll;
    bool ok;
  };
  // Each refusal changes one thing from the quiet baseline, so a wrong answer points at a single
  // condition.
  const std::vector<Case> cases{
      {"not updating", [](fetchData&) {}, true},
      {"updating", [](fetchData& f) { f.updating.Updating = true; }, false},
      {"a failed read", [](fetchData& f) { f.updatingErr = util::Error("timeout"); }, false},
      {"no reply", [](fetchData& f) { f.updatingResp.reset(); }, false},
      {"a 500", [](fetchData& f) { f.updatingResp = Status(500); }, false},
      {"migrating", [](fetchData& f) { f.migrating = true; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case; otherwise the "updating" change would carry over and hide what the
    // later cases test.
    fetchData fd = fd_;
    c.poll(fd);
    EXPECT_EQ(digest_->Digest(nullptr, *props_, fd).okToApplyChanges, c.ok);
  }
  EXPECT_EQ(updates_.calls, static_cast<int>(cases.size())) << "every digest ends with the update check";

  // Trigger and failure together: the error is only logged, and the trigger set before it still
  // reaches the caller.
  updates_.trigger = updates_.fail = true;
  testing::LogCapture log;
  EXPECT_TRUE(digest_->Digest(nullptr, *props_, fd_).triggerSoftwareUpdate);
  EXPECT_THAT(log.Matching("failed to check update status: update server down"), SizeIs(1));
}

TEST_P(DigestTest, ReconcilingWaitsForAQuietSensorAndAKnownSchema) {
  props_->reconcileMetadata = true;
  fetchData updating = fd_;
  updating.updating.Updating = true;
  // The schema flag is off here, so the update alone is what holds reconciling back.
  EXPECT_FALSE(digest_->Digest(nullptr, *props_, updating).okToApplyChanges);
  EXPECT_TRUE(props_->reconcileMetadata) << "not reconciled while the sensor updates";

  // Now the sensor is quiet but its schema is wanted and could not be read, so the stored values
  // have nothing current to be checked against.
  props_->metadataNeeded = true;
  fetchData failedSchema = fd_;
  failedSchema.metaErr = util::Error("empty configuration metadata");
  EXPECT_FALSE(digest_->Digest(nullptr, *props_, failedSchema).okToApplyChanges);
  EXPECT_TRUE(props_->reconcileMetadata);

  // The schema stored in the same digest, then the values reconciled.
  fetchData good = WithSchema(R"({"type":"object","properties":{"zeek.workers":{"type":"integer"}}})");
  // Both flags are pending in this one digest. Changes are allowed only because the schema is
  // stored before the values are reconciled against it.
  EXPECT_TRUE(digest_->Digest(nullptr, *props_, good).okToApplyChanges);
  EXPECT_FALSE(props_->reconcileMetadata);
}

TEST_P(DigestTest, TheSchemaIsStoredOnlyFromAGoodReply) {
  constexpr std::string_view doc =
      R"({"type":"object","properties":{"zeek.workers":{"type":"integer"},"s3.secret":{"type":"string","format":"password"}}})";
  fetchData fd = WithSchema(doc);
  // The schema itself decoded well and sits in the fetch data; the status alone must keep it out
  // of the store.
  fd.metaRsp = Status(500);
  digest_->Digest(nullptr, *props_, fd);
  EXPECT_TRUE(props_->metadataNeeded);
  EXPECT_EQ(Count("SELECT count(*) FROM File"), "0") << "nothing stored";

  // The flag is not set again by the test: it is still on from the refused digest, which is what
  // makes the next poll retry.
  fd.metaRsp = Status(200);
  digest_->Digest(nullptr, *props_, fd);
  EXPECT_FALSE(props_->metadataNeeded);
  auto raw = db_->GetRawSensorMetadata(uid_);
  ASSERT_TRUE(raw && *raw) << (raw ? "" : raw.error().Message());
  EXPECT_NE((*raw)->Find("zeek.workers"), nullptr);
  EXPECT_EQ((*raw)->Find("intel-file-id"), nullptr) << "the raw schema as sent";
  auto augmented = db_->GetSensorMetadata(uid_);
  ASSERT_TRUE(augmented && *augmented);
  EXPECT_NE((*augmented)->Find("intel-file-id"), nullptr) << "the server's schema";
  const std::string files = Count("SELECT count(*) FROM File");

  // The same schema again writes nothing new.
  props_->metadataNeeded = true;
  // The flag is cleared although the contents are already held: a file with a known hash counts as
  // saved. Leaving it set would repeat the work on each poll.
  digest_->Digest(nullptr, *props_, fd);
  EXPECT_FALSE(props_->metadataNeeded);
  EXPECT_EQ(Count("SELECT count(*) FROM File"), files);
}

TEST_P(DigestTest, PackageMetadataIsStoredWithCurrentNames) {
  fetchData fd = fd_;
  fd.pkgRsp = Status(200);
  metadata::MorskApidPackageInfo p;
  p.Name = p.PackageName = "zeek-af_packet";
  p.Loaded = true;
  fd.pkgData = {p};
  props_->packagesMetaNeeded = true;
  // The reply still says 200 and the package list is filled in, so this shows that a read error is
  // enough on its own to prevent storing.
  fd.pkgErr = util::Error("reset by peer");
  digest_->Digest(nullptr, *props_, fd);
  EXPECT_TRUE(props_->packagesMetaNeeded);
  fd.pkgErr.reset();
  digest_->Digest(nullptr, *props_, fd);
  EXPECT_FALSE(props_->packagesMetaNeeded);
  // The list is kept on the connection as well as in the store, and both are checked.
  ASSERT_THAT(props_->packagesMeta.Packages, SizeIs(1));
  auto stored = db_->GetPackagesMeta(uid_);
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_THAT(stored->Packages, SizeIs(1));
  EXPECT_EQ(stored->Packages[0]->Name, "zeek-af_packet");
}

TEST_P(DigestTest, ExporterTypesAndIcons) {
  // The PNG signature is eight bytes, followed by plain text standing for the picture. Appending
  // to it later gives different content under the same name.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "icon-v1";
  Script("GET", "/api/exporter/types/kafka/icon", {Image("image/png", png)});
  testing::LogCapture log;
  digest_->Digest(nullptr, *props_, WithExporters(Kafka("1.2.0")));
  EXPECT_FALSE(props_->exporterMetaNeeded);
  ASSERT_NE(props_->exporterMeta, nullptr);
  EXPECT_THAT(props_->exporterMeta->Types, SizeIs(1)) << "a type without elements is dropped";
  EXPECT_THAT(log.Matching("Sensor " + uid_ + " supports exporter metadata types [kafka]"), SizeIs(1));
  auto stored = db_->GetSensorExporterMeta(uid_);
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->Types.contains("kafka"));
  EXPECT_FALSE((*stored)->Types.contains("empty"));

  auto icons = db_->GetFileInfoByName("exporter-icon", "kafka/logo");
  ASSERT_TRUE(icons);
  ASSERT_THAT(*icons, SizeIs(1));
  EXPECT_EQ((*icons)[0].TenantID, std::optional<std::string>("ALL"));
  EXPECT_EQ((*icons)[0].CreatedBy, "SYSTEM");
  // The description is the encoded IconMetadata. Its version is that of the exporter type, not of
  // the image, which lets a later digest tell whether the icon is current without fetching it.
  EXPECT_EQ((*icons)[0].Desc, R"({"content-type":"image/png","version":"1.2.0"})");
  auto seen = Requests();
  ASSERT_THAT(seen, SizeIs(1));
  // The request names the icon by its key in the type's icon map, "logo", not by the file name
  // "logo.png".
  EXPECT_EQ(seen[0].query, "type=logo");

  // The same version is current: not fetched again.
  api_->ClearRequests();
  // The flag is on again, so the types are processed as before; only the unchanged version 1.2.0
  // spares the icon request.
  digest_->Digest(nullptr, *props_, WithExporters(Kafka("1.2.0")));
  EXPECT_THAT(Requests(), IsEmpty());

  // A newer one replaces it.
  Script("GET", "/api/exporter/types/kafka/icon", {Image("image/png", png + "2")});
  // 1.10.0 is newer than 1.2.0 by number but sorts before it as text, since '1' comes before '2'
  // in the second part. Plain string ordering would take the stored icon for the newer one.
  digest_->Digest(nullptr, *props_, WithExporters(Kafka("1.10.0")));
  icons = db_->GetFileInfoByName("exporter-icon", "kafka/logo");
  ASSERT_TRUE(icons);
  // Still one row under the name: the new icon takes the place of the old one rather than joining
  // it.
  ASSERT_THAT(*icons, SizeIs(1));
  EXPECT_EQ((*icons)[0].Desc, R"({"content-type":"image/png","version":"1.10.0"})");
}

TEST_P(DigestTest, OnlySmallImagesAreKeptAsIcons) {
  struct Case {
    std::string name;
    Reply reply;
  };
  Reply noContent;
  noContent.status = 204;
  // Each reply breaks a different rule: no content, a type that isn't an image, no type at all,
  // and a size of 1048577 bytes, one over the limit of 1 << 20.
  const std::vector<Case> cases{
      {"204", noContent},
      {"a page", Image("text/html", "<script>alert(1)</script>")},
      {"no type", Image("", "GIF89a")},
      {"too large", Image("image/png", std::string(kMaxExporterIcon + 1, 'x'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    Script("GET", "/api/exporter/types/kafka/icon", {c.reply});
    // The same version is offered every time. As a refused icon leaves no row behind, it isn't
    // taken for current and the next digest asks for it again.
    digest_->Digest(nullptr, *props_, WithExporters(Kafka("1.2.0")));
    EXPECT_THAT(log.Matching("Failed to get exporter kafka icon logo from sensor " + uid_), SizeIs(1));
    auto icons = db_->GetFileInfoByName("exporter-icon", "kafka/logo");
    ASSERT_TRUE(icons);
    EXPECT_THAT(*icons, IsEmpty());
  }
  // An SVG image is an image.
  Script("GET", "/api/exporter/types/kafka/icon", {Image("image/svg+xml", "<svg/>")});
  // Succeeds at the version that was refused four times above, so earlier failures don't block a
  // later good answer.
  digest_->Digest(nullptr, *props_, WithExporters(Kafka("1.2.0")));
  EXPECT_THAT(db_->GetFileInfoByName("exporter-icon", "kafka/logo").value(), SizeIs(1));
}

TEST_P(DigestTest, ASensorWithoutExporterTypes) {
  // Types are stored first so that the 404 below has something to clear, both on the connection
  // and in the store.
  digest_->Digest(nullptr, *props_, WithExporters(Kafka("1.0.0")));
  ASSERT_NE(props_->exporterMeta, nullptr);
  testing::LogCapture log;
  digest_->Digest(nullptr, *props_, WithExporters("{}", 404));
  // A 404 is a final answer, unlike a failure: the flag goes off and the sensor isn't asked again
  // on the next poll.
  EXPECT_FALSE(props_->exporterMetaNeeded);
  EXPECT_EQ(props_->exporterMeta, nullptr);
  EXPECT_THAT(log.Matching("Sensor " + uid_ + " does not support exporter metadata"), SizeIs(1));
  auto stored = db_->GetSensorExporterMeta(uid_);
  // Accepts any form of "no types": an error, an empty result or an empty type list.
  EXPECT_TRUE(!stored || !*stored || (*stored)->Types.empty()) << "the stored types are cleared";

  fetchData failed = WithExporters("{}", 500);
  digest_->Digest(nullptr, *props_, failed);
  EXPECT_TRUE(props_->exporterMetaNeeded) << "another status asks again";
}

TEST_P(DigestTest, LogNamesAreMerged) {
  const auto before = db_->GetLogNames();
  digest_->Digest(nullptr, *props_, fd_);
  EXPECT_EQ(db_->GetLogNames(), before) << "no log types: the list stays";
  fetchData fd = fd_;
  metadata::BroLog l;
  l.Name = "sensor_special";
  // The three needed flags are off here and the name is still stored: log names don't wait for any
  // of them.
  fd.broLogs = {l};
  digest_->Digest(nullptr, *props_, fd);
  EXPECT_THAT(db_->GetLogNames(), Contains("sensor_special"));
}


TEST_P(DigestTest, ANewSchemaSyncsThePackageExceptionsAndAuditsThem) {
  // A package switch kept as a package exception without its twin
  // configuration exception (as older stores hold them): storing a new
  // schema adds the twin and audits it.
  db_->Exec("INSERT INTO SensorPkgExceptions (ParentID, Key, Value) VALUES (1, 'vantrel:zorpapcap', 1)");
  // In place before the digest, so that the record it writes is captured.
  testsupport::AuditFile audit;
  digest_->Digest(nullptr, *props_,
                  WithSchema(R"({"type":"object","properties":{"bro.pkgs.vantrel.zorpapcap.loaded":{"type":"boolean"}}})"));
  // The sensor's row ID is 1, the same ID the package exception was inserted under as its parent.
  auto exceptions = db_->GetSensorExceptionsBySensorID(1);
  ASSERT_TRUE(exceptions) << exceptions.error().Message();
  // The package key `vantrel:zorpapcap` becomes the configuration key
  // `bro.pkgs.vantrel.zorpapcap.loaded`: the colon turns into a dot between the prefix and the
  // suffix.
  EXPECT_TRUE(exceptions->Contains("bro.pkgs.vantrel.zorpapcap.loaded"));
  std::vector<std::string> texts;
  // Whole records are turned into text, so the search doesn't depend on which audit field holds
  // the message.
  for (const auto& r : audit.Records()) texts.push_back(vxjson::MustEncode(vxjson::JSONValue(r)));
  EXPECT_THAT(texts, Contains(::testing::HasSubstr("Sensor exceptions automatically added: sync config and package exceptions")));
}

TEST_P(DigestTest, AFirstContactFromTheSensorModel) {
  api_->UseModel(testing::sensorsim::SensorModel::Typical());
  domain::SensorServicesHealth services;
  sensorHealth health{&services};
  // Set before the fetch, as after a new connection, so that the fetch and the digest both see
  // everything as wanted.
  props_->SetAllMetadataNeeded();
  auto fd = realFetcher().Fetch(nullptr, *driver_, &health);
  ASSERT_NE(fd, nullptr);
  // Checked before the digest: a failed read would leave flags set below and look like a fault of
  // the digest.
  ASSERT_FALSE(fd->metaErr) << fd->metaErr->Message();
  ASSERT_FALSE(fd->cfgErr) << fd->cfgErr->Message();

  auto w = digest_->Digest(nullptr, *props_, *fd);
  EXPECT_TRUE(w.okToApplyChanges);
  EXPECT_FALSE(props_->metadataNeeded);
  EXPECT_FALSE(props_->packagesMetaNeeded);
  EXPECT_FALSE(props_->exporterMetaNeeded);
  auto raw = db_->GetRawSensorMetadata(uid_);
  ASSERT_TRUE(raw) << raw.error().Message();
  // The exact size of the typical model's schema; a change to that model has to be matched here.
  EXPECT_EQ((*raw)->Properties.size(), 957u);
  auto augmented = db_->GetSensorMetadata(uid_);
  ASSERT_TRUE(augmented) << augmented.error().Message();
  EXPECT_NE((*augmented)->Find("intel-file-id"), nullptr) << "the server's schema is stored, not the sensor's";
  auto packages = db_->GetPackagesMeta(uid_);
  ASSERT_TRUE(packages) << packages.error().Message();
  EXPECT_EQ(packages->Packages.size(), 2u);
  auto exporters = db_->GetSensorExporterMeta(uid_);
  ASSERT_TRUE(exporters && *exporters);
  EXPECT_EQ((*exporters)->Keys(), std::vector<std::string>{"kafka"});
  EXPECT_THAT(db_->GetLogNames(), ::testing::IsSupersetOf({std::string("conn"), std::string("dns")}));
  // Nothing in the test computes this state; it comes from the recompute that follows the storing
  // of the schema.
  auto desired = db_->GetSensorDesiredConfig(1);
  EXPECT_TRUE(desired) << "the desired state was computed: " << desired.error().Message();

  // The same answers again, every flag set as after a reconnect: the same
  // contents record nothing new.
  const std::string rows = Count("SELECT count(*) FROM File");
  props_->SetAllMetadataNeeded();
  // The same fetch data is replayed without asking the sensor, so a new row could only come from
  // the digest storing known contents again.
  digest_->Digest(nullptr, *props_, *fd);
  EXPECT_EQ(Count("SELECT count(*) FROM File"), rows);
  EXPECT_FALSE(props_->metadataNeeded || props_->packagesMetaNeeded || props_->exporterMetaNeeded);
}

// A new sensor's files go to the store in one write, before its desired
// state is computed: the recompute then knows the sensor's exporter types,
// so the exporter instance its group's policy lists stays in its first
// desired state (computed before the types were stored, it was dropped
// until the next recompute).
TEST_P(DigestTest, AFirstContactStoresItsFilesInOneWriteBeforeTheRecompute) {
  auto model = testing::sensorsim::SensorModel::Typical();
  // Inserted before the last two characters, which must be the braces closing the property list
  // and the schema. A trailing newline in the model's text would put the property in the wrong
  // place.
  model.metadata.insert(model.metadata.size() - 2, R"(,"bro.exporters.instances":{"type":"string"})");
  api_->UseModel(std::move(model));
  db_->Exec("INSERT INTO Policy (ID, Name) VALUES (1, 'p1')");
  db_->Exec("INSERT INTO SensorGroup (ID, Name, PolicyID) VALUES (1, 'g1', 1)");
  db_->Exec("UPDATE Sensor SET GroupID = 1 WHERE ID = 1");
  ASSERT_TRUE(db_->Update([&](sql::SmarterTx& tx) -> util::Status {
    // The policy lists one instance, k1, whose own settings sit under `bro.exporters.k1.`. Its
    // type is kafka, the type the typical model reports, so it can stay only once the sensor's
    // types are known.
    sensordb::addJSONParametersByID(
        tx, *db_->GetCrypter(), sensordb::ParameterTable::PolicyConfig, 1, "op",
        JSONObject{{"bro.exporters.instances", "k1"}, {"bro.exporters.k1.type", "kafka"}, {"bro.exporters.k1.topic", "t"}});
    tx.Commit();
    return util::Ok();
  }));
  domain::SensorServicesHealth services;
  sensorHealth health{&services};
  props_->SetAllMetadataNeeded();
  auto fd = realFetcher().Fetch(nullptr, *driver_, &health);
  ASSERT_NE(fd, nullptr);

  const auto before = db_->GetSensorMetadataHashes(uid_);
  ASSERT_TRUE(before);
  // The joined hashes are empty only if each of the four is, so one comparison covers them.
  ASSERT_EQ(before->RawConfig + before->Config + before->Packages + before->Exporter, "") << "a new sensor";
  auto& lock = db_->DataConsistencyMutex();
  // Read just before the digest: the setup above has written to the store too, and only the
  // difference counts.
  const uint64_t writes = lock.WritesEnded();
  digest_->Digest(nullptr, *props_, *fd);
  // The four files, the recompute and the log names the store had not
  // seen: a write hold each.
  EXPECT_EQ(lock.WritesEnded() - writes, 3u);
  auto after = db_->GetSensorMetadataHashes(uid_);
  ASSERT_TRUE(after);
  // Fails if even one of the four files was not stored.
  EXPECT_FALSE(after->RawConfig.empty() || after->Config.empty() || after->Packages.empty() || after->Exporter.empty());

  auto desired = db_->GetSensorDesiredConfig(1);
  ASSERT_TRUE(desired) << desired.error().Message();
  // The instance list and the instance's own type are both checked, since k1 needs its settings as
  // well as its place in the list.
  EXPECT_EQ(desired->AsString("bro.exporters.instances"), "k1");
  EXPECT_EQ(desired->AsString("bro.exporters.k1.type"), "kafka");
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration::digest_tests
