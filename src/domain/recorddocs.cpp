/*
 * Builds, on first use, one table of descriptions per record type and hands out the same list on
 * each call. A row holds a member's JSON key, a sentence on its meaning and an example written as
 * text, even for numbers and booleans ("7", "false"). Rows that several records share are
 * constants, which the tables copy in beside their own rows. The keys repeat by hand what the
 * records' JSONFields() tables say, dots included, so a key renamed there has to be renamed here
 * as well.
 */
#include "domain/recorddocs.h"

#include "domain/records.h"
#include "domain/suricata.h"
#include "domain/tenant.h"
#include "domain/updates.h"
#include "lib/vxjson/describe.h"

namespace tavrin::domain {

namespace {

// The bookkeeping members every stored record carries.
constexpr vxjson::FieldDoc kCreatedAt{"record.created-at", "When it was created", "2026-01-15T09:30:00Z"};
// The four bookkeeping rows go together: a table that lists one of them lists all four, at its
// end. The sample times are RFC 3339 text in UTC, the form in which the records write their times,
// and this one is later than the sample creation time, as a change would be.
constexpr vxjson::FieldDoc kUpdatedAt{"record.updated-at", "When it last changed", "2026-02-01T17:05:00Z"};
// The key is one flat name with a dot in it, not a member "created-by" inside an object "record".
// It has to stay equal to the Field name in the records' JSON tables.
constexpr vxjson::FieldDoc kCreatedBy{"record.created-by", "Who created it", "admin"};
// The same sample user as for the creation keeps the example record consistent; background work
// would show "SYSTEM" in this member instead.
constexpr vxjson::FieldDoc kUpdatedBy{"record.updated-by", "Who changed it last", "admin"};
// Fits only records whose JSON key is "tenantID" and whose organisation defaults to the session's.
// Sensors, secrets and upgrade schedules spell the key "tenant_id" and so carry rows of their own.
// A copy request uses this spelling but defaults to the original's organisation, so it has its own
// row too. The global group has no such member, and its table leaves the row out.
constexpr vxjson::FieldDoc kTenant{"tenantID", "The organisation it belongs to; left out: the session's", "acme"};

}  // namespace

// Takes no arguments and has no failure result of its own. Each entry is made by DocsOf with the
// record type as its template argument, which is why the headers defining those records are
// included here, although the declaration in recorddocs.h needs none of them.
const std::vector<vxjson::TypeDocs>& RecordDocs() {
  using vxjson::DocsOf;
  // A function-local static is built when control first reaches it, and C++ makes other threads
  // wait until that is done, so no lock or start-up call is needed. The entries stand in the order
  // written, from Tag to Notification. A table need not cover its whole record: Policy, for one,
  // has "inputCollectionID" and "packages.enabled" in its JSON form but no rows for them here. To
  // describe another member, add a row under its exact JSON key; to describe another record, add a
  // DocsOf entry and include its header.
  static const std::vector<vxjson::TypeDocs> docs = {
      DocsOf<Tag>({{"id", "The tag's id, given by the store", "7"},
                   {"name", "The tag's name", "production"},
                   {"color-code", "Its colour in the UI, as #rrggbb", "#00ff00"},
                   {"description", "What it marks", "Sensors in the production network"},
                   kTenant, kCreatedAt, kUpdatedAt, kCreatedBy, kUpdatedBy}),
      DocsOf<SensorGroup>({{"id", "The group's id, given by the store", "3"},
                           {"name", "The group's name, unique", "branch-offices"},
                           {"description", "What its sensors have in common", "The sensors of the branch offices"},
                           {"tags", "The tags of the group", ""},
                           {"sensors", "The uids of its sensors", ""},
                           {"policy.id", "The policy its sensors follow", "12"},
                           {"policy.name", "That policy's name", ""},
                           kTenant, kCreatedAt, kUpdatedAt, kCreatedBy, kUpdatedBy}),
      DocsOf<GroupOfGroups>({{"id", "The global group's id", "1"},
                             {"name", "Its name", "global"},
                             {"policy.id", "The policy every group inherits from", "1"},
                             {"description", "What it is for", ""},
                             kCreatedAt, kUpdatedAt, kCreatedBy, kUpdatedBy}),
      DocsOf<Policy>({{"id", "The policy's id, given by the store", "12"},
                      {"name", "The policy's name, unique", "default-branch"},
                      {"description", "What it configures", "Branch office sensors"},
                      {"bundle.id", "The script bundle its sensors run", ""},
                      {"configuration", "The configuration parameters it sets, by key", ""},
                      {"filter-configuration", "The exporters' filters, by exporter", ""},
                      {"suricataPolicyID", "The Suricata policy its sensors use", ""},
                      {"yaraRulesetID", "The YARA rule set its sensors use", ""},
                      {"upgradeScheduleID", "The software upgrade schedule of its sensors", ""},
                      {"enableSuricataVLAN", "Whether Suricata tenants by VLAN apply", "false"},
                      {"groups", "The groups that follow it", ""},
                      {"isGlobal", "Whether it is the global group's policy", "false"},
                      kTenant, kCreatedAt, kUpdatedAt, kCreatedBy, kUpdatedBy}),
      DocsOf<SensorCatalogItem>({{"uid", "The sensor's unique id", "3f2a9c1e-5b7d-4e8f-a1c2-9d0e6b4f7a21"},
                                 {"tenant_id", "The organisation it belongs to", "acme"},
                                 {"name", "The sensor's name", "branch-01"},
                                 {"group.id", "The group it is in", "3"},
                                 {"group.name", "That group's name", ""},
                                 {"tags", "Its tags", ""},
                                 {"policy.id", "The policy it follows (through its group)", ""},
                                 {"ping.last", "When it was last heard from", ""},
                                 {"tavrin.connected", "Whether it is connected now", "true"},
                                 {"capabilities", "What the sensor can do", ""},
                                 {"updates.auto", "Whether it takes software updates on its own", "false"},
                                 {"configuration.apply.status", "How its last configuration apply stands", "success"},
                                 kCreatedAt, kUpdatedAt, kCreatedBy, kUpdatedBy}),
      DocsOf<Bundle>({{"id", "The bundle's id, given by the store", "4"},
                      {"name", "The bundle's name, unique", "site-scripts"},
                      {"description", "What its scripts do", ""},
                      {"has-reference", "Whether a policy uses it", "false"},
                      {"info", "What the bundle's archive holds", ""},
                      kTenant, kCreatedAt, kUpdatedAt, kCreatedBy, kUpdatedBy}),
      DocsOf<ExporterFilter>({{"id", "The filter's id, given by the store", "2"},
                              {"name", "The filter's name", "drop-dns"},
                              {"description", "What it keeps or drops", ""},
                              {"value", "The filter expression", ""},
                              kTenant, kCreatedAt, kUpdatedAt, kCreatedBy, kUpdatedBy}),
      DocsOf<CopyRequest>({{"newName", "The copy's name", "default-branch-copy"},
                           {"tenantID", "The organisation the copy goes to; left out: the original's", ""}}),
      DocsOf<SuricataPolicy>({{"id", "The Suricata policy's id, given by the store", "5"},
                              {"name", "The policy's name, unique in any letter case", "et-open"},
                              {"description", "What it holds", ""},
                              {"tenantID", "The organisation it belongs to", "acme"},
                              {"homeNet", "The HOME_NET the rules read", "[10.0.0.0/8]"},
                              {"sources", "Where its rules come from", ""},
                              {"rulesAutomation", "Whether the updater fetches the sources", "true"},
                              {"modifierFiles", "The modifier files applied to the rules", ""},
                              {"useModifierFiles", "Whether those files apply", "false"},
                              {"settings", "Suricata's settings, as JSON text", ""},
                              {"config", "The engine's configuration overrides", ""}}),
      DocsOf<SuricataTenant>({{"id", "The tenant's id, given by the store", "9"},
                              {"name", "The tenant's name", "guest-vlans"},
                              {"description", "What traffic it covers", ""},
                              {"vlan", "The VLAN tags whose traffic it inspects", ""},
                              {"policyID", "The sensor policy it belongs to", "12"},
                              {"suricataPolicyID", "The Suricata policy it applies", "5"}}),
      DocsOf<SecretData>({{"key", "The secret's name", "ldap.bind_password"},
                          {"value", "The secret itself; never shown again", "s3cr3t"},
                          {"tenant_id", "The organisation it belongs to", ""}}),
      DocsOf<UpdateScheduleRequest>({{"name", "The schedule's name", "weekend-upgrades"},
                                     {"tenant_id", "The organisation it belongs to", ""},
                                     {"rrule", "When windows open, as an iCalendar recurrence rule", "FREQ=WEEKLY;BYDAY=SA"},
                                     {"window_duration_minutes", "How long each window stays open", "240"},
                                     {"schedule_mode", "How sensors are picked in a window", ""},
                                     {"is_active", "Whether windows open at all", "true"}}),
      DocsOf<Notification>({{"uid", "The notification's id", ""},
                            {"type", "What it is about", ""},
                            {"severity", "How serious it is", ""},
                            {"timestamp", "When it was raised", ""},
                            {"message", "What happened", ""},
                            {"properties", "Its details, by name", ""},
                            {"dismissed", "Whether a user dismissed it", "false"}}),
  };
  // Returned by reference, so a call copies nothing. The list lives until the program's static
  // objects are destroyed, and nothing changes it after it is built, so several threads may read
  // it at once.
  return docs;
}

}  // namespace tavrin::domain
