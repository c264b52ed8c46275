/*
 * Checks the domain layer's small value types and helpers against tables of cases: enum names and
 * their JSON, joined errors, file stores and file names, tenant ids, the delete order and resource
 * file metadata. The table tests loop over local Case rows, where an empty text or nullopt in the
 * expected column often marks input that must be refused. Error messages are compared word for
 * word where the domain words them itself, and by prefix where a parser's own text follows. The
 * tests share no state, so they can run in any order.
 */
#include "domain/enums.h"

#include <gtest/gtest.h>

#include "domain/errors.h"
#include "domain/files.h"
#include "domain/filestores.h"
#include "domain/updates.h"
#include "lib/sql/value.h"

namespace tavrin::domain {
namespace {

// Pins each stored number to its name, since the number is what storage holds and the name is what
// JSON and text carry. Renumbering or renaming a value breaks its row here.
TEST(UpdateStatus, TextJSONAndStoredForms) {
  struct Case {
    int stored;
    std::string_view name;
  };
  const Case cases[] = {{0, "idle"},       {1, "unavailable"},     {2, "available"},     {3, "pending"},
                        {4, "inprogress"}, {5, "inqueue"},         {6, "indownloading"}, {7, "failed"},
                        {8, "paused"},     {9, "downloadtimeout"}, {10, "completed"},    {11, "triggering"},
                        {12, "incomplete"}};
  for (const auto& c : cases) {
    const auto s = static_cast<UpdateStatus>(c.stored);
    EXPECT_TRUE(IsAUpdateStatus(s));
    EXPECT_EQ(String(s), c.name);
    EXPECT_EQ(MarshalText(s), c.name);
    EXPECT_EQ(MarshalJSON(s), "\"" + std::string(c.name) + "\"");
    // The target starts as Idle and is reset before the second read, so for rows 1 to 12 the
    // equality shows that this very read wrote the value.
    UpdateStatus back = UpdateStatus::Idle;
    ASSERT_TRUE(UnmarshalJSON(MarshalJSON(s), back)) << c.name;
    EXPECT_EQ(back, s);
    back = UpdateStatus::Idle;
    ASSERT_TRUE(UnmarshalText(c.name, back));
    EXPECT_EQ(back, s);
  }
}

TEST(UpdateStatus, ReadsNamesInAnyCaseAndRefusesTheRest) {
  EXPECT_EQ(UpdateStatusString("InProgress").value(), UpdateStatus::InProgress);
  EXPECT_EQ(UpdateStatusString("PAUSED").value(), UpdateStatus::Paused);
  EXPECT_EQ(UpdateStatusString("busy").error().Message(), "busy does not belong to UpdateStatus values");

  // 13 is the first number past Incomplete. Writing it still gives a text, but reading that text
  // back is refused, so only the table's values survive a round trip.
  const auto thirteen = static_cast<UpdateStatus>(13);
  EXPECT_FALSE(IsAUpdateStatus(thirteen));
  EXPECT_FALSE(IsAUpdateStatus(static_cast<UpdateStatus>(-1)));
  EXPECT_EQ(String(thirteen), "UpdateStatus(13)");
  EXPECT_EQ(MarshalJSON(thirteen), "\"UpdateStatus(13)\"");
  UpdateStatus s = UpdateStatus::Idle;
  EXPECT_EQ(UnmarshalJSON(MarshalJSON(thirteen), s).error().Message(),
            "UpdateStatus(13) does not belong to UpdateStatus values");
  // 4 is the stored number of InProgress, yet a bare number is refused because JSON carries the
  // name.
  EXPECT_EQ(UnmarshalJSON("4", s).error().Message(), "UpdateStatus should be a string, got 4");
  EXPECT_EQ(UnmarshalJSON("null", s).error().Message(), "UpdateStatus should be a string, got null");
  // The three refused reads above must leave the target as it was.
  EXPECT_EQ(s, UpdateStatus::Idle);
}

TEST(UploadMethod, Forms) {
  struct Case {
    std::string_view text;
    // nullopt marks a name that must be refused.
    std::optional<UploadMethod> want;
  };
  const Case cases[] = {{"ViaUnknown", UploadMethod::ViaUnknown},
                        {"ViaTavrin", UploadMethod::ViaTavrin},
                        {"viaapi", UploadMethod::ViaAPI},
                        {"VIASENSORUI", UploadMethod::ViaSensorUI},
                        {"ViaMail", std::nullopt}};
  for (const auto& c : cases) {
    auto got = UploadMethodString(c.text);
    if (!c.want) {
      // The message is spelled out for the single refused row, so a second refused name would need
      // its own expected text.
      EXPECT_EQ(got.error().Message(), "ViaMail does not belong to UploadMethod values");
      continue;
    }
    EXPECT_EQ(got.value(), *c.want) << c.text;
  }
  EXPECT_EQ(String(static_cast<UploadMethod>(4)), "UploadMethod(4)");
  EXPECT_EQ(MarshalJSON(UploadMethod::ViaAPI), R"("ViaAPI")");
  UploadMethod m = UploadMethod::ViaUnknown;
  ASSERT_TRUE(UnmarshalJSON(R"("viatavrin")", m));
  EXPECT_EQ(m, UploadMethod::ViaTavrin);
  EXPECT_EQ(UnmarshalJSON("2", m).error().Message(), "UploadMethod should be a string, got 2");
}

// Unlike the other two enums, an unlisted value here is written as "unknown" without its number,
// and that word is not accepted when read back.
TEST(ScheduleMode, Forms) {
  EXPECT_EQ(String(ScheduleMode::Strict), "strict");
  EXPECT_EQ(String(ScheduleMode::CompleteAll), "complete_all");
  EXPECT_EQ(String(static_cast<ScheduleMode>(2)), "unknown");
  EXPECT_TRUE(IsValid(ScheduleMode::CompleteAll));
  EXPECT_FALSE(IsValid(static_cast<ScheduleMode>(2)));
  EXPECT_EQ(MarshalJSON(static_cast<ScheduleMode>(2)), R"("unknown")");

  struct Case {
    std::string_view raw;
    std::string_view error;  // empty: accepted as complete_all
  };
  // "Strict" fails only for its capital letter. The bare number fails earlier, in the JSON
  // decoding, and so carries the decoder's message behind the "json unmarshal: " prefix.
  const Case cases[] = {
      {R"("complete_all")", ""},
      {R"("Strict")", "invalid ScheduleMode"},
      {R"("unknown")", "invalid ScheduleMode"},
      {"1", "json unmarshal: json: cannot unmarshal number into Go value of type string"},
  };
  for (const auto& c : cases) {
    // Starting from Strict separates the outcomes: an accepted row must move the value to
    // CompleteAll, a refused one must leave it alone.
    ScheduleMode m = ScheduleMode::Strict;
    auto st = UnmarshalJSON(c.raw, m);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.raw;
      EXPECT_EQ(m, ScheduleMode::CompleteAll);
    } else {
      ASSERT_FALSE(st) << c.raw;
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_EQ(m, ScheduleMode::Strict);
    }
  }
}

TEST(DomainErrors, UnwrapErrJoinGivesTheFirstJoinedError) {
  const util::Error a("a"), b("b");
  EXPECT_TRUE(UnwrapErrJoin(util::Error::Join({a, b})).SameAs(a));
  // First means first among the wrapped arguments: b is passed before a, so b comes back.
  EXPECT_TRUE(UnwrapErrJoin(util::Errorf("both: %w, %w", b, a)).SameAs(b));
  EXPECT_TRUE(UnwrapErrJoin(a).SameAs(a));
  // An error with a single cause is returned whole, which keeps its context text. The last check
  // shows that a sentinel inside the first joined error is still found with Is.
  const util::Error wrapped = util::Errorf("context: %w", ErrNotFound);
  EXPECT_TRUE(UnwrapErrJoin(wrapped).SameAs(wrapped));
  EXPECT_TRUE(UnwrapErrJoin(util::Error::Join({wrapped, a})).Is(ErrNotFound));
}

TEST(FileStores, StoreOfAConfigurationKey) {
  struct Case {
    std::string_view key;
    std::string_view store;  // empty: unknown key
    std::string_view default_name;
  };
  // Keys ending in a dot and a suffix belong to a family, such as "input-file-id.7"; others, such
  // as "yara-file-id", match as they stand. The input, ca-bundles and resource rows have no
  // default name, while a suricata tenant key still gets "suricata.rules".
  const Case cases[] = {
      {"input-file-id.7", "input", ""},
      {"ca-bundle-file-id.corp", "ca-bundles", ""},
      {"resource-file-id.asset-classification.rules.json", "resource", ""},
      {"suricata-tenant-rules-file-id.3", "suricata", "suricata.rules"},
      {"suricata-file-id", "suricata", "suricata.rules"},
      {"intel-file-id", "intel", "bro-intel.dat"},
      {"zorpapcap-file-id", "zorpapcap", "zorpapcap_rules.json"},
      {"yara-file-id", "yara", "yara-rules.tgz"},
      {"input-file-id", "", ""},  // the family needs its dot
      {"bro.pkgs.x.enable", "", ""},
  };
  for (const auto& c : cases) {
    StoreInfo info = GetStoreInfo(c.key);
    EXPECT_EQ(info.StoreName, c.store) << c.key;
    EXPECT_EQ(info.DefaultName, c.default_name) << c.key;
    if (c.store.empty()) {
      // An unknown key must give a wholly default StoreInfo, with no field left over from a near
      // match.
      EXPECT_EQ(info, StoreInfo{}) << c.key;
    }
  }
  EXPECT_TRUE(GetStoreInfo("zorpapcap-file-id").InDetail);
  // Adding or removing a store means changing this count too.
  EXPECT_EQ(StoreInfoList().size(), 13u);
}

TEST(FileStores, CollectionTypes) {
  EXPECT_EQ(GetCollectionType("input"), "INPUT");
  EXPECT_EQ(GetCollectionType("intel"), "INTEL");
  EXPECT_EQ(GetCollectionType("resource"), "RESOURCE");
  EXPECT_EQ(GetCollectionType("ca-bundles"), "CA_BUNDLES");
  // A store need not have a collection type: yara is a known store and still gives nullopt.
  EXPECT_EQ(GetCollectionType("yara"), std::nullopt);
}

TEST(FileStores, FileNames) {
  struct Case {
    std::string_view name;
    bool ca_bundle, input;
  };
  // Input names are the looser kind: they also take dots, colons, plus signs and tildes, but no
  // leading dot. Blanks, slashes and the empty name are refused for both kinds.
  const Case cases[] = {
      {"corp-root_2", true, true}, {"hosts.tsv", false, true}, {".hidden", false, false}, {"a:b+c~d", false, true},
      {"a b", false, false},       {"../x", false, false},     {"", false, false},        {"x/y", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidCABundleName(c.name), c.ca_bundle) << c.name;
    EXPECT_EQ(ValidInputFileName(c.name), c.input) << c.name;
  }
}

TEST(FileStores, DeprecatedHashColumn) {
  // The three bytes 01 ff 10 split into the six-bit groups 0, 31, 60 and 16, which base64 writes
  // as A, f, 8 and Q.
  FileMgrHashDeprecated h{std::string("\x01\xff\x10", 3)};
  sql::Value column = h.Value();
  EXPECT_EQ(column.text(), "Af8Q");
  FileMgrHashDeprecated back{"old"};
  ASSERT_TRUE(back.Scan(column));
  EXPECT_EQ(back, h);
  // Scanning a default-constructed Value succeeds and empties the hash, so bytes of an earlier row
  // cannot linger in a reused object.
  ASSERT_TRUE(back.Scan(sql::Value()));
  EXPECT_TRUE(back.bytes.empty());
  EXPECT_EQ(back.Scan(sql::Value(int64_t{5})).error().Message(), "incompatible type for FileMgrHash");
  auto bad = back.Scan(sql::Value("not base64!"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("decode error: "));
}

TEST(Tenancy, ValidTenantID) {
  struct Case {
    std::string_view id;
    bool valid;
  };
  // The accepted ids use lowercase letters, digits and underscores. "shared" passes as well, the
  // id that GetBundles in the fake repository shows to every tenant.
  const Case cases[] = {{"acme", true},   {"acme_2", true}, {"_", true},      {"Acme", false},
                        {"ac-me", false}, {"", false},      {"ac me", false}, {"shared", true}};
  for (const auto& c : cases) EXPECT_EQ(ValidTenantID(c.id), c.valid) << c.id;
}

TEST(Tenancy, ResourcesSortByDeleteOrder) {
  // The list starts out of order, and "widget" is a type without a place in the order. It gets
  // 9999, so it sorts behind the known types instead of being dropped.
  ResourceTypeIDsWithDeleteOrder list{{"tag", "1"}, {"sensor", "2"}, {"policy", "3"}, {"widget", "4"}};
  SortByDeleteOrder(list);
  std::vector<std::string> types;
  for (const auto& r : list) types.push_back(r.ResourceType);
  EXPECT_EQ(types, (std::vector<std::string>{"sensor", "policy", "tag", "widget"}));

  EXPECT_EQ(DeleteOrder("sensor"), 0);
  EXPECT_EQ(DeleteOrder("yara_ruleset"), 12);
  EXPECT_EQ(DeleteOrder("tag"), 13);
  EXPECT_EQ(DeleteOrder("widget"), 9999);
  // The 14 known types match the range from 0 for sensor to 13 for tag.
  EXPECT_EQ(ResourceTypesInDeleteOrder().size(), 14u);
}

TEST(ResourceFiles, MetadataOfResourceSources) {
  struct Case {
    std::string_view raw;
    std::string_view error;  // empty: accepted
  };
  // The service name is matched without regard to letter case, and an underscore counts as a
  // hyphen. Empty input and a missing service have separate messages.
  const Case cases[] = {
      {R"({"service":"asset-classification"})", ""},
      {R"({"service":"Asset_Classification"})", ""},
      {"", "metadata is required for RESOURCE type"},
      {R"({"service":""})", "metadata.service is required for RESOURCE type"},
      {R"({})", "metadata.service is required for RESOURCE type"},
      {R"({"service":"dns"})", R"(unsupported resource service "dns", supported services: [asset-classification])"},
  };
  for (const auto& c : cases) {
    auto st = ValidateResourceMetadata(c.raw);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.raw;
    } else {
      EXPECT_EQ(st.error().Message(), c.error) << c.raw;
    }
  }
  // An array, a service that is a number and a cut-off object all count as invalid JSON, not as a
  // missing service.
  for (std::string_view raw : {R"([1])", R"({"service":5})", "{"}) {
    auto st = ValidateResourceMetadata(raw);
    ASSERT_FALSE(st) << raw;
    EXPECT_TRUE(st.error().Message().starts_with("invalid metadata JSON: ")) << st.error().Message();
  }
}

TEST(ResourceFiles, UploadedTime) {
  struct Case {
    std::string_view raw;
    std::optional<TimePoint> want;  // nullopt: refused
  };
  // Zero, a negative number and the empty string all mean no time. 1700000000 seconds is
  // 2023-11-14T22:13:20Z, and 23:13:20+01:00 is the same instant. The number of seventeen nines
  // fits an int64 but is refused all the same, so fitting the integer type is not enough.
  const Case cases[] = {
      {"0", TimePoint{}},
      {"-5", TimePoint{}},
      {"1700000000", TimePoint(std::chrono::seconds(1'700'000'000))},
      {R"("")", TimePoint{}},
      {R"("2023-11-14T22:13:20Z")", TimePoint(std::chrono::seconds(1'700'000'000))},
      {R"("2023-11-14T23:13:20+01:00")", TimePoint(std::chrono::seconds(1'700'000'000))},
      {"1.5", std::nullopt},
      {"true", std::nullopt},
      {"99999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    ResourceUploadedTime t;
    auto st = t.UnmarshalJSON(c.raw);
    if (!c.want) {
      ASSERT_FALSE(st) << c.raw;
      EXPECT_EQ(st.error().Message(), "uploaded field must be Unix timestamp (int64) or RFC3339 string");
      continue;
    }
    ASSERT_TRUE(st) << c.raw << ": " << st.error().Message();
    EXPECT_EQ(t.Time, *c.want) << c.raw;
  }
  // A string that is no timestamp gets a different message from a value of the wrong kind.
  ResourceUploadedTime t;
  auto st = t.UnmarshalJSON(R"("yesterday")");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("invalid RFC3339 timestamp: "));

  ResourceFileInfo info;
  ASSERT_TRUE(vxjson::Decode(R"({"uploaded":1700000000,"size":3,"checksum":"c","location":"/x"})", info));
  EXPECT_EQ(info.Uploaded.Time, TimePoint(std::chrono::seconds(1'700'000'000)));
  // Either input form is accepted, but writing gives the RFC3339 string: the number read above
  // comes out as a date. The encoded text ends with a line feed.
  EXPECT_EQ(vxjson::MustEncode(info), R"({"uploaded":"2023-11-14T22:13:20Z","size":3,"checksum":"c","location":"/x"})"
                                      "\n");
}

}  // namespace
}  // namespace tavrin::domain
