// The shared audit logger writing to a temporary directory while the
// object lives, its records read back line by line.
#pragma once

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "security/audit/logger.h"
#include "security/audit/testsupport/records.h"
#include "testing/testing.h"

namespace tavrin::sensorapi::configuration::testsupport {

class AuditFile {
 public:
  AuditFile() {
    security::audit::Config c;
    c.DirectoryPath = (dir_ / "audit").string();
    auto l = security::audit::Logger::NewLogger(c);
    EXPECT_TRUE(l) << l.error().Message();
    logger_ = *l;
    security::audit::SetSharedAuditLogger(logger_);
  }
  ~AuditFile() { security::audit::SetSharedAuditLogger(nullptr); }
  std::vector<vxjson::JSONObject> Records() {
    return security::audit::testsupport::ReadRecords(dir_ / "audit" / "audit_log.json");
  }

 private:
  testing::TempDir dir_;
  std::shared_ptr<security::audit::Logger> logger_;
};

}  // namespace tavrin::sensorapi::configuration::testsupport
