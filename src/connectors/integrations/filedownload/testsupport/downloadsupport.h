// What the download connectors' tests share: a run place (the connector's
// temporary folder in a test directory, a recording output processor and a
// runner), fetch inputs, and the check of a connector's private schema text.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/integrations/filedownload/filedownload.h"
#include "connectors/runs/runs.h"
#include "connectors/runs/testsupport/golden.h"
#include "connectors/runs/testsupport/recorder.h"
#include "lib/graphql/schema.h"
#include "lib/util/base64.h"
#include "lib/util/resources.h"
#include "lib/vxjson/codec.h"
#include "testing/testing.h"

namespace tavrin::connectors::integrations::filedownload::testsupport {

namespace fs = std::filesystem;

class RunPlace {
 public:
  explicit RunPlace(std::string_view folder) : tmp_(dir_.path() / "connectors" / "tmp" / folder), runner_(4, 64) {
    fs::create_directories(tmp_);
    fs::create_directories(dir_.path() / "connectors" / "persist" / folder);
  }
  ~RunPlace() { runner_.Shutdown(); }

  // A connector's resolver on this place: its folders, the recorder, the
  // runner, the destination guard letting loopback through.
  template <class R>
  R Resolver(const std::string& ca_file = "") {
    R r;
    r.Base = runs::Resolver{.Tmp = tmp_.string(),
                            .Persist = (tmp_.parent_path().parent_path() / "persist" / tmp_.filename()).string(),
                            .DataProcessor = &rec,
                            .Build = {.Application = "tavrin-api"}};
    r.Runs = &runner_;
    r.Client.guard_allow_loopback = true;
    r.Client.ca_file = ca_file;
    r.Client.sleeper = [](const ui::models::Context&, ui::models::Clock::duration) { return true; };
    return r;
  }

  const fs::path& tmp() const { return tmp_; }
  std::vector<std::string> TmpFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path().filename().string());
    return out;
  }
  runs::Runner& runner() { return runner_; }

  runs::testsupport::Recorder rec;

 private:
  testing::TempDir dir_;
  fs::path tmp_;
  runs::Runner runner_;
};

// A fetch input of the connector for file source `entity`.
inline ui::models::AppConnectorInput Input(std::string connector_id, std::string entity, const std::string& data,
                                           const std::string& auth = R"({"type":"NO_AUTH"})",
                                           ui::models::AppConnectorFeature feature = ui::models::features::Input) {
  ui::models::AppConnectorInput in;
  in.EntityID = std::move(entity);
  in.Feature = std::move(feature);
  in.ConnectorID = std::move(connector_id);
  in.Auth = runs::testsupport::Obj(auth);
  in.Data = runs::testsupport::Obj(data);
  return in;
}

using runs::testsupport::ExpectGoldenDescription;

// The connector's schema text builds with the framework's texts and gives
// the describe query an "AppConnector!" and the fetch query an optional
// "AppConnectorInput" argument and an "AppConnectorAcknowledgement!".
inline void ExpectSchemaQueries(std::string_view path, std::string_view describe, std::string_view fetch) {
  auto text = util::resources::Get(path);
  ASSERT_TRUE(text) << path;
  auto framework = util::resources::Get("src/lib/graphql/testdata/framework.graphql");
  auto framework_private = util::resources::Get("src/lib/graphql/testdata/framework_private.graphql");
  ASSERT_TRUE(framework && framework_private);
  std::vector<std::string_view> texts = {*framework, *framework_private, *text};
  auto schema = graphql::BuildSchema(texts);
  ASSERT_TRUE(schema) << schema.error().at(0).message;
  const auto* d = (*schema)->query()->FindField(describe);
  ASSERT_NE(d, nullptr) << describe;
  EXPECT_EQ(graphql::TypeString(d->type), "AppConnector!");
  const auto* f = (*schema)->query()->FindField(fetch);
  ASSERT_NE(f, nullptr) << fetch;
  EXPECT_EQ(graphql::TypeString(f->type), "AppConnectorAcknowledgement!");
  ASSERT_NE(f->Argument("input"), nullptr);
  EXPECT_EQ(graphql::TypeString(f->Argument("input")->type), "AppConnectorInput");
}

}  // namespace tavrin::connectors::integrations::filedownload::testsupport
