// Fuzz targets over the readers of outside input. Each target takes one input
// of any bytes, feeds it to a reader, and checks what must hold whatever the
// input: no crash, no sanitizer report, no unbounded work, and where a reader
// has a writer, that what it read comes back the same. A broken invariant
// aborts (fuzz::Check), so the fuzzer keeps the input as a crash.
//
// The same functions run under AFL++ (afl/driver.cpp, one program per target
// when TAVRIN_FUZZ is ON) and over the committed inputs in corpus/<name>/
// (corpus_test.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrin::fuzz {

using TargetFn = int (*)(const uint8_t* data, size_t size);

struct Target {
  std::string_view name;  // the corpus directory and the scripts/fuzz argument
  TargetFn fn;
};

// Every target, in a stable order.
std::span<const Target> Targets();
// The target of that name, or nullptr.
const Target* FindTarget(std::string_view name);

// lib/vxjson
int FuzzJSONParse(const uint8_t* data, size_t size);
int FuzzJSONRecord(const uint8_t* data, size_t size);
int FuzzJSONSchema(const uint8_t* data, size_t size);
// lib/util
int FuzzINI(const uint8_t* data, size_t size);
int FuzzSettingsINI(const uint8_t* data, size_t size);
int FuzzDuration(const uint8_t* data, size_t size);
int FuzzTimestamp(const uint8_t* data, size_t size);
int FuzzVersion(const uint8_t* data, size_t size);
int FuzzRRule(const uint8_t* data, size_t size);
int FuzzQuery(const uint8_t* data, size_t size);
int FuzzIso(const uint8_t* data, size_t size);
int FuzzZip(const uint8_t* data, size_t size);
// lib/bundlereader, lib/gitter
int FuzzBundle(const uint8_t* data, size_t size);
int FuzzGit(const uint8_t* data, size_t size);
// connectors
int FuzzConnectorValidation(const uint8_t* data, size_t size);
int FuzzSecretDecrypt(const uint8_t* data, size_t size);
int FuzzTSVMerge(const uint8_t* data, size_t size);
// updater/suricata
int FuzzSuricataRules(const uint8_t* data, size_t size);
int FuzzSuricataModifiers(const uint8_t* data, size_t size);
// security/providers/ldapprovider
int FuzzLDAPStartTLSReply(const uint8_t* data, size_t size);
// the sensor links: sensorapi/.../softsensor/protocol, lib/messaging
int FuzzSoftSensorFrame(const uint8_t* data, size_t size);
int FuzzApplianceFrame(const uint8_t* data, size_t size);
// sensorapi/configuration/sensordriver (+ softsensor): sensor reply bodies
int FuzzSensorReply(const uint8_t* data, size_t size);
// updater: rule-source archives and the HTTP cache
int FuzzRuleArchive(const uint8_t* data, size_t size);
int FuzzHTTPCache(const uint8_t* data, size_t size);
// security/providers/samlprovider
int FuzzSAMLResponse(const uint8_t* data, size_t size);
int FuzzSAMLMetadata(const uint8_t* data, size_t size);
// security/authentication: RADIUS and TACACS+
int FuzzRADIUSReply(const uint8_t* data, size_t size);
int FuzzTACACSReply(const uint8_t* data, size_t size);
int FuzzRADIUSConfig(const uint8_t* data, size_t size);
// metrics
int FuzzMetricsChunk(const uint8_t* data, size_t size);
// pkg/queue
int FuzzQueueEvent(const uint8_t* data, size_t size);
// web
int FuzzWebRequest(const uint8_t* data, size_t size);
int FuzzWebMultipart(const uint8_t* data, size_t size);
// lib/jinja
int FuzzJinja(const uint8_t* data, size_t size);
// lib/graphql
int FuzzGraphQL(const uint8_t* data, size_t size);
// zpcapkit/vfs: S2 capture files
int FuzzS2Reader(const uint8_t* data, size_t size);
// domain
int FuzzYaraRules(const uint8_t* data, size_t size);
int FuzzYaraArchive(const uint8_t* data, size_t size);

}  // namespace tavrin::fuzz
