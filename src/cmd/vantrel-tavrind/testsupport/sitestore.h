// The site's sensor database, opened as the server opens it, while no
// server runs (for tests that store records before a start or read them
// after a stop). Only for the program's tests, which link the store.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "cmd/vantrel-tavrind/startup.h"
#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "config/config.h"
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

}  // namespace tavrin::cmd::vantrel_tavrind
