// The site's sensor database, opened as the server opens it, while no
// server runs (for tests that store records before a start or read them
// after a stop). Only for the program's tests, which link the store.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "cmd/vantrel-tavrind/startup.h"
#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "config/config.h"
#include "domain/files.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "sensordb/sensordb.h"

namespace tavrin::cmd::vantrel_tavrind {

inline std::unique_ptr<sensordb::SensorDB> OpenSiteStore(const Site& s) {
  config::Config cfg;
  auto st = cfg.Initialize(s.conf);
  EXPECT_TRUE(st) << st.error().Message();
  auto db = sensordb::OpenDatabase(SensorStoreConfig(cfg), sensordb::OpenOptions{});
  EXPECT_TRUE(db) << db.error().Message();
  return db ? std::move(*db) : nullptr;
}

// Stores, while no server runs, a file source of the type fetched at every
// scheduler tick through a Generic HTTP instance from `url` (no
// authentication), linked into the collection; answers the source's id.
inline int64_t StoreLinkedConnectorSource(const Site& s, const std::string& url, const std::string& type,
                                          int64_t collection) {
  auto db = OpenSiteStore(s);
  if (!db) return 0;
  // The instance has no secret fields.
  db->SetSensitiveFieldsFunc([](const std::string&) { return sensordb::SensitiveFields{}; });
  auto json = [](std::string_view text) { return vxjson::ParseWhole(text).value_or(vxjson::JSONValue()); };
  domain::TavrinConnector c;
  c.AppConnectorID = "GenericHTTP-v1";
  c.Name = "linked feed";
  c.TenantID = "";
  c.Config = json(R"({"client": {"maxRetries": 0}})");
  c.Auth = json(R"({"type": "NO_AUTH"})");
  c.CreatedBy = c.UpdatedBy = "tester";
  auto st = db->AddConnector(c);
  EXPECT_TRUE(st) << st.error().Message();
  domain::FileSource src;
  src.Alias = "linked-feed";
  src.Name = "linked." + type;
  src.Type = type;
  src.Enabled = true;
  src.ConnectorID = c.ID;
  src.Interval = 1;
  src.TenantID = "";
  src.CreatedBy = src.UpdatedBy = "tester";
  st = db->AddFileSource(src);
  EXPECT_TRUE(st) << st.error().Message();
  domain::FileSourceData data;
  data.FileSourceID = src.ID;
  data.Data = json(util::Sprintf(R"({"fileUrl": %q})", url));
  data.CreatedBy = data.UpdatedBy = "tester";
  st = db->AddFileSourceData(data);
  EXPECT_TRUE(st) << st.error().Message();
  st = db->AssociateFileCollectionToFileSources(collection, "tester", {src.ID});
  EXPECT_TRUE(st) << st.error().Message();
  db->Close();
  return src.ID;
}

}  // namespace tavrin::cmd::vantrel_tavrind
