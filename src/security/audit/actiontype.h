// The vocabulary of audit records: 112 action types, each with a fixed
// lower-case name. Only the names leave the process (JSON, text, the record's
// derived key and message); the numbers are never written.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::security::audit {

enum class ActionType : int {
  Zero = 0,
  AdminSchemaMigration = 1,
  SensorSchemaMigration = 2,
  AuditStart = 3,
  AuditStop = 4,
  AuditView = 5,
  AuditRotate = 6,
  BackupStart = 7,
  BackupComplete = 8,
  BackupCloneStart = 9,
  BackupCloneComplete = 10,
  BackupRestoreComplete = 11,
  BackupRestoreStart = 12,
  BackupDelete = 13,
  BackupScheduleUpdate = 14,
  PolicyCreate = 15,
  PolicyUpdate = 16,
  PolicyDelete = 17,
  PolicyPasswordCheck = 18,
  PolicyValidate = 19,
  UserCreate = 20,
  UserUpdate = 21,
  UserDelete = 22,
  UserAuthenticate = 23,
  UserLogin = 24,
  UserLogout = 25,
  UserSessionExpire = 26,
  UserPasswordReset = 27,
  User2faEnroll = 28,
  User2faReset = 29,
  User2faVerify = 30,
  UserRecoveryCodesGenerate = 31,
  UserMaxAuthenticationAttempts = 32,
  SensorGroupCreate = 33,
  SensorGroupUpdate = 34,
  SensorGroupDelete = 35,
  SensorCatalogCreate = 36,
  SensorCatalogUpdate = 37,
  SensorCatalogDelete = 38,
  SensorCatalogValidate = 39,
  SensorConfigSync = 40,
  SensorInstanceUpdate = 41,
  ExceptionUpdate = 42,
  ExceptionDelete = 43,
  ExceptionAcknowledgedUpdate = 44,
  ExceptionAcknowledgedDelete = 45,
  BundleCreate = 46,
  BundleUpdate = 47,
  BundleDelete = 48,
  FileUpload = 49,
  FileUpdate = 50,
  FileDelete = 51,
  ExporterFilterCreate = 52,
  ExporterFilterUpdate = 53,
  ExporterFilterDelete = 54,
  RoleCreate = 55,
  RoleUpdate = 56,
  RoleDelete = 57,
  TagCreate = 58,
  TagUpdate = 59,
  TagDelete = 60,
  NotificationDismiss = 61,
  SensorSoftwareImageUpload = 62,
  SensorSoftwareImageDelete = 63,
  SensorSoftwareUpdateTrigger = 64,
  SensorSoftwareUpdateCancel = 65,
  GlobalSettingsUpdate = 66,
  Authenticate = 67,
  SuricataPolicyCreate = 68,
  SuricataPolicyUpdate = 69,
  SuricataPolicyDelete = 70,
  SuricataPolicyVlanValidate = 71,
  SuricataRulesManagementCreate = 72,
  SuricataRulesManagementDelete = 73,
  SuricataRulesManagementUpdate = 74,
  SuricataRulesManagementRuleValidate = 75,
  SuricataRulesValidate = 76,
  SuricataTenantCreate = 77,
  SuricataTenantUpdate = 78,
  SuricataTenantDelete = 79,
  SuricataTenantGroupCreate = 80,
  SuricataTenantGroupDelete = 81,
  SuricataPolicyGroupDelete = 82,
  ConnectorCreate = 83,
  ConnectorUpdate = 84,
  ConnectorDelete = 85,
  IntelPolicyCreate = 86,
  IntelPolicyUpdate = 87,
  IntelPolicyDelete = 88,
  IntelCreate = 89,
  IntelUpdate = 90,
  IntelDelete = 91,
  DiagnosticPerformed = 92,
  YaraCreate = 93,
  YaraUpdate = 94,
  YaraDelete = 95,
  YaraRuleValidate = 96,
  FileSourceCreate = 97,
  FileSourceUpdate = 98,
  FileSourceDelete = 99,
  FileCollectionCreate = 100,
  FileCollectionUpdate = 101,
  FileCollectionDelete = 102,
  IntelPolicyCopy = 103,
  NotificationSettingsUpdate = 104,
  SensorSoftwareUpdateClearError = 105,
  SensorSoftwareUpdateResetCompleted = 106,
  SensorSoftwareUpdateUpdateConfig = 107,
  UpgradeScheduleCreate = 108,
  UpgradeScheduleUpdate = 109,
  UpgradeScheduleDelete = 110,
  // The activation of an offline image has a type of its own, so that
  // audit review does not read it as a deletion.
  SensorSoftwareImageActivate = 111,
  // The organisations (tenants) of user management: changes audited as
  // what they are, not as the "authenticate" preset.
  TenantCreate = 112,
  TenantUpdate = 113,
  TenantDelete = 114,
};

inline constexpr int kActionTypeCount = 115;

// The name; a value outside 0 to 114 gives "ActionType(%d)".
std::string String(ActionType t);
// The value whose name is the text, else whose name is the text in lower
// case; else the error "%s does not belong to ActionType values".
util::Result<ActionType> ActionTypeString(std::string_view text);
bool IsAActionType(ActionType t);
// All values in order.
std::span<const ActionType> ActionTypeValues();

// JSON: the name as a string; decoding takes only a JSON string ("ActionType
// should be a string, got %s" otherwise) and resolves it by name.
std::string MarshalJSON(ActionType t);
util::Status UnmarshalJSON(std::string_view raw, ActionType& t);
// Text: the name, resolved by name.
inline std::string MarshalText(ActionType t) { return String(t); }
util::Status UnmarshalText(std::string_view text, ActionType& t);

void EncodeJSON(vxjson::Writer& w, const ActionType& t);
void DecodeJSON(const vxjson::JSONValue& j, ActionType& t, vxjson::DecodeContext& c);

inline util::FmtArg ToFmtArg(ActionType t) { return util::FmtArg::String(String(t)); }

}  // namespace tavrin::security::audit
