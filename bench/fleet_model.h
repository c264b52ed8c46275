// The simulated fleet the scale benchmarks share: every sensor runs a
// 957-key configuration of which 3 are passwords (each sensor holds its own
// salted hash of them) and is a member of one group whose policy holds those
// 957 values, the passwords in clear (sealed by the store).
#pragma once

#include <cstdlib>
#include <string>
#include <utility>

#include "domain/defaultmeta.h"
#include "lib/libc/crypt.h"
#include "lib/metadata/parammeta.h"
#include "lib/util/error.h"
#include "lib/util/gofmt.h"
#include "sensordb/sensordb.h"
#include "testing/sensorsim/fakeapi.h"

namespace tavrin::bench {

// The value a fleet-wide change sets.
inline constexpr const char* kFleetKey = "zeek.tuning.param_0003";
inline constexpr int kFleetPasswords = 3;
inline constexpr int kFleetTextKeys = 957 - kFleetPasswords;

inline std::string FleetPasswordKey(int p) { return util::Sprintf("zeek.auth.secret_%d", p); }
inline std::string FleetPassword(int p) { return util::Sprintf("bench-secret-%d", p); }

// The usual sensor with the password parameters in its schema; each value
// is `hash(p)`.
template <class Hash>
testing::sensorsim::SensorModel FleetModel(Hash hash) {
  auto m = testing::sensorsim::SensorModel::Typical(kFleetTextKeys, 1605);
  std::string extra;
  for (int p = 0; p < kFleetPasswords; ++p) {
    extra += util::Sprintf(",\"%s\":{\"type\":\"string\",\"vx:type\":\"Password\"}", FleetPasswordKey(p));
    m.configuration.Set(FleetPasswordKey(p), vxjson::JSONValue(hash(p)));
  }
  m.metadata.insert(m.metadata.size() - 2, extra);  // before the closing "}}"
  return m;
}

// One sensor of the fleet as its simulator answers: its own salted hashes,
// no input files, only signed packages (a policy without a bundle removes a
// custom one, which the simulated sensor does not serve).
inline testing::sensorsim::SensorModel FleetSensor() {
  auto m = FleetModel([](int p) {
    auto h = libc::Sha512Crypt(FleetPassword(p));
    if (!h) std::abort();
    return *h;
  });
  m.inputs = "[]";
  m.packages = R"([{"name":"zeek-af_packet","package_name":"zeek-af_packet","loaded":true,"signed":true}])";
  return m;
}

// The policy parameters: the sensors' own schema.
inline const domain::DefaultMeta& FleetDefaults() {
  static const domain::DefaultMeta d = [] {
    domain::DefaultMeta m;
    auto md = metadata::ConfigMetadata::Decode(FleetModel([](int) { return std::string(); }).metadata);
    if (!md) std::abort();
    m.PolicyMetadata = *md;
    m.CurrentReleaseMetadata = *md;
    return m;
  }();
  return d;
}

// The fleet's policy (the sensors' configuration with the passwords in
// clear) and its group, in a store opened with FleetDefaults as its
// policy defaults: their ids.
inline util::Result<std::pair<int64_t, int64_t>> AddFleetPolicyAndGroup(sensordb::SensorDB& db) {
  if (auto st = db.CheckForNewPasswords(*FleetDefaults().PolicyMetadata); !st) return util::Fail(st.error());
  domain::Policy p;
  p.Name = "bench";
  p.TenantID = "";
  p.CreatedBy = p.UpdatedBy = "bench";
  p.Configuration = FleetModel([](int pw) { return FleetPassword(pw); }).configuration.Copy();
  p.Configuration.Remove("tavrin.invocation_id");
  if (auto st = db.AddPolicy(p); !st) return util::Fail(util::Errorf("policy: %w", st.error()));
  domain::SensorGroup g;
  g.Name = "bench";
  g.TenantID = "";
  g.PolicyID = p.ID;
  g.CreatedBy = g.UpdatedBy = "bench";
  auto gid = db.AddSensorGroup(g);
  if (!gid) return util::Fail(util::Errorf("group: %w", gid.error()));
  return std::pair{p.ID, *gid};
}

}  // namespace tavrin::bench
