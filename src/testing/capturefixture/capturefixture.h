// Capture stores for tests: pcap files cut into pieces, each piece
// compressed as a segment writer does (a zstd frame or raw DEFLATE), the
// pieces laid end to end in segment objects, and a day directory's
// "day.index.db" written by the kit's own writing side; everything uploaded
// through a store client to one of the loopback stand-ins of S3, GCS and
// Azure, so that the reading side meets files the way sensors leave them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "lib/vxjson/value.h"
#include "testing/httpserver.h"
#include "zpcapkit/adapter/adapter.h"
#include "zpcapkit/indexer/indexer.h"
#include "zpcapkit/objectstore/objectstore.h"
#include "zpcapkit/objectstore/testsupport/peers.h"

namespace tavrin::testing::capturefixture {

// ---- pcap bytes ----

struct Packet {
  uint32_t seconds = 0;
  uint32_t micros = 0;
  std::string data;  // the frame as captured (whole: captured = original length)
  bool operator==(const Packet&) const = default;
};
inline constexpr size_t kPcapHeaderSize = 24;
// A pcap file: the 24-byte header (microseconds, version 2.4, snapshot
// length 65536, Ethernet) and one record per packet, little-endian.
std::string PcapFile(const std::vector<Packet>& packets);
// The packets of a pcap file written as above; an error for anything else
// (another header, a record running past the end).
util::Result<std::vector<Packet>> ReadPcap(std::string_view file);
// `n` small Ethernet frames whose bytes and times derive from `seed`.
std::vector<Packet> Packets(int n, uint32_t seed);

// ---- pieces ----

enum class Codec { kZstd, kDeflate };
std::string Compress(Codec codec, std::string_view data);
// A piece as a reader expands it: a zstd frame when it starts with the zstd
// magic, raw DEFLATE otherwise; an error when it does not expand whole.
util::Result<std::string> Expand(std::string_view piece);

// ---- stores ----

// "s3", "gcs", "azure".
inline const std::vector<std::string> kCloudKinds = {"s3", "gcs", "azure"};

// One stand-in service and clients of it.
class StoreService {
 public:
  // `kind` is one of kCloudKinds; `dir` holds the peer's certificate.
  StoreService(std::string_view kind, const std::filesystem::path& dir);
  ~StoreService();
  const std::string& kind() const { return kind_; }
  zpcapkit::objectstore::testsupport::PeerBase& peer() const { return *peer_; }
  // A client of one bucket (container); fails the test when it cannot be made.
  std::unique_ptr<zpcapkit::objectstore::ObjectStore> Store(const std::string& bucket) const;
  // The settings a client of this service takes, as an operator would
  // enter them (provider, endpoint, credentials).
  struct Settings {
    std::string provider, endpoint, region, key, secret, credentials_json, account_name;
  };
  Settings ClientSettings() const;
  // What an index needs to read from this service (its CA, loopback).
  zpcapkit::index::Options IndexOptions() const;
  // Whether a request is one of this service's listing calls.
  bool IsListing(const HttpRequest& req) const;
  // Ranged GETs of index files so far.
  int IndexRangeGets() const;

 private:
  std::string kind_;
  std::unique_ptr<zpcapkit::objectstore::testsupport::PeerBase> peer_;
  std::string gcs_account_json_;
};

// ---- sensors ----

// A sensor's desired-configuration keys ("zorpapcap.object_store.*") that
// name this S3 stand-in's bucket under the prefix `path`, capture on or off.
vxjson::JSONObject S3SensorConfig(const StoreService& service, const std::string& bucket, const std::string& path,
                                  bool enabled = true);
// The metadata document a sensor reports for such keys: a JSON schema that
// declares each of them with its type.
std::string SensorMetadataFor(const vxjson::JSONObject& config);

// While it lives, the capture retrieval builds its stores and indexes for
// one service: its CA trusted, loopback allowed. The seams before come back
// at its end.
class RetrievalSeams {
 public:
  explicit RetrievalSeams(const StoreService& service);
  ~RetrievalSeams();
  RetrievalSeams(const RetrievalSeams&) = delete;
  RetrievalSeams& operator=(const RetrievalSeams&) = delete;

 private:
  zpcapkit::adapter::Seams saved_;
};

// ---- day directories ----

struct PieceSpec {
  std::string key;      // the connection uid or time key the index files it under
  std::string segment;  // the segment object's name below the day directory
  std::vector<Packet> packets;
  Codec codec = Codec::kZstd;
};

// One piece as written: where it lies and the pcap file it expands to.
struct WrittenPiece {
  std::string key;
  zpcapkit::index::Location location;
  std::string pcap;
};

// Writes the day directory `day` ("caps/2024-05-01") under `work` (segment
// objects with the pieces in the order given, and the index by the kit's
// writer), then uploads every file of it through `store` under the same
// names. The pieces come back in the order given.
util::Result<std::vector<WrittenPiece>> WriteDay(zpcapkit::objectstore::ObjectStore& store,
                                                 const std::filesystem::path& work, const std::string& day,
                                                 const std::vector<PieceSpec>& pieces);

// WriteDay one piece at a time, for captures too large to hold at once:
// each piece's compressed bytes go to the end of its segment's local file
// as it is added, and Finish uploads the segment objects and the index.
class DayWriter {
 public:
  static util::Result<std::unique_ptr<DayWriter>> Open(zpcapkit::objectstore::ObjectStore& store,
                                                       const std::filesystem::path& work, const std::string& day);
  DayWriter(const DayWriter&) = delete;
  DayWriter& operator=(const DayWriter&) = delete;
  ~DayWriter();
  // The piece as written, its pcap file included.
  util::Result<WrittenPiece> Add(const PieceSpec& piece);
  util::Status Finish();

 private:
  DayWriter(zpcapkit::objectstore::ObjectStore& store, std::filesystem::path local, std::string day,
            std::unique_ptr<zpcapkit::index::SqliteOsIndexer> index);
  zpcapkit::objectstore::ObjectStore& store_;
  std::filesystem::path local_;
  std::string day_;
  std::unique_ptr<zpcapkit::index::SqliteOsIndexer> index_;
  std::map<std::string, int64_t> segments_;  // name below the day: bytes so far
};

// The pieces of one key among written ones, as an index answers them: by
// segment name, offset and length, duplicates once.
std::vector<zpcapkit::index::Location> LocationsOf(const std::vector<WrittenPiece>& written, std::string_view key);

// Reads each located piece back from the store by its byte range and
// expands it: the pcap files, in the order of the locations.
util::Result<std::vector<std::string>> ReadPieces(zpcapkit::objectstore::ObjectStore& store,
                                                  const std::vector<zpcapkit::index::ZIPLocation>& locations);

}  // namespace tavrin::testing::capturefixture
