/*
 * Makes captures with known content, stores them as day directories in a simulated object store
 * and reads them back, so that tests can compare what a retrieval returns with what was written.
 * Packets and PcapFile make the bytes, Compress turns each capture into a piece of its own, and
 * DayWriter appends the pieces to local segment files, indexes their offsets and uploads
 * everything at the end. ReadPieces, Expand and ReadPcap go the other way and report where the
 * bytes stop matching. StoreService runs the peer of one provider and hands out what a client
 * needs to reach it; RetrievalSeams points the adapter at it for as long as it lives.
 */
#include "testing/capturefixture/capturefixture.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "testing/testing.h"

namespace tavrin::testing::capturefixture {

namespace os = zpcapkit::objectstore;
namespace ts = zpcapkit::objectstore::testsupport;
namespace index = zpcapkit::index;

namespace {

// Lowest byte first whatever the host's byte order: 0xa1b2c3d4 is written as d4 c3 b2 a1.
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
uint32_t Get32(std::string_view in, size_t at) {
  uint32_t v = 0;
  // The highest byte is taken first and shifted up by the ones after it. Without the cast to
  // unsigned char, a byte such as 0xd4 could be sign-extended and overwrite the upper bits.
  // Callers check beforehand that four bytes are there.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<size_t>(i)]);
  return v;
}

// The classic pcap file header, version 2.4, with snapshot length 65536 and link type 1
// (Ethernet). It has 4 + 2 + 2 + 4 * 4 = 24 bytes; kPcapHeaderSize has to agree, since ReadPcap
// compares that many bytes with the whole of it.
std::string Header() {
  std::string h;
  Put32(h, 0xa1b2c3d4);
  Put16(h, 2);
  Put16(h, 4);
  Put32(h, 0);
  Put32(h, 0);
  Put32(h, 65536);
  Put32(h, 1);
  return h;
}

// The first four bytes of a zstd frame in stream order, by which Expand tells the codecs apart.
const unsigned char kZstdMagic[4] = {0x28, 0xb5, 0x2f, 0xfd};

// A file that cannot be opened gives an empty string, not an error.
std::string FileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string PcapFile(const std::vector<Packet>& packets) {
  std::string out = Header();
  for (const auto& p : packets) {
    Put32(out, p.seconds);
    Put32(out, p.micros);
    // The captured and the original length are the same, as no packet is shortened; ReadPcap
    // refuses a record where they differ.
    Put32(out, static_cast<uint32_t>(p.data.size()));
    Put32(out, static_cast<uint32_t>(p.data.size()));
    out += p.data;
  }
  return out;
}

// Accepts exactly what PcapFile writes: the header must match byte for byte, and the records must
// fill the rest without a gap. A file that is just the header gives an empty list.
util::Result<std::vector<Packet>> ReadPcap(std::string_view file) {
  if (file.size() < kPcapHeaderSize || file.substr(0, kPcapHeaderSize) != Header())
    return util::Fail("not a pcap file of the expected header");
  std::vector<Packet> out;
  size_t at = kPcapHeaderSize;
  while (at < file.size()) {
    // `at` does not pass the end of the file, so the subtraction cannot wrap. With one packet of
    // 60 bytes the record header is at 24, the data at 40, and the loop ends at 100.
    if (file.size() - at < 16) return util::Fail(util::Errorf("record header cut at %d", at));
    Packet p;
    p.seconds = Get32(file, at);
    p.micros = Get32(file, at + 4);
    const uint32_t captured = Get32(file, at + 8);
    if (Get32(file, at + 12) != captured) return util::Fail(util::Errorf("record at %d is truncated", at));
    at += 16;
    if (file.size() - at < captured) return util::Fail(util::Errorf("record data cut at %d", at));
    p.data = std::string(file.substr(at, captured));
    at += captured;
    out.push_back(std::move(p));
  }
  return out;
}

// The same count and seed give the same bytes on every platform, because the standard fixes the
// output of mt19937 and the values are reduced with %, not by a library distribution. The order of
// the rng calls is part of the result: moving one changes the packets.
std::vector<Packet> Packets(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Packet> out;
  for (int i = 0; i < n; ++i) {
    Packet p;
    // The base is a multiple of 86400, so it is midnight UTC, and the seed moves the start within
    // that day: seed 90000 starts 3600 seconds after it. Packets are one second apart, so they are
    // in time order whatever their microseconds are.
    p.seconds = 1714521600u + seed % 86400u + static_cast<uint32_t>(i);
    p.micros = static_cast<uint32_t>(rng() % 1000000u);
    // Ethernet, IPv4: the addresses and ports repeat, so the pieces compress.
    // Made at its size, then the head written: g++ 12's optimizer reports
    // a bogus overflow for a resize or an assign of the 14-byte string.
    static constexpr char kHead[] = "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\x08\x00";
    // Between 54 and 253 bytes: the 14 of the Ethernet head, 40 more, and 0 to 199 at random.
    std::string frame(14 + 40 + rng() % 200, '\0');
    std::copy_n(kHead, 14, frame.begin());
    p.data = std::move(frame);
    // Every seventh byte is random and the others follow from the seed and the position, so
    // packets differ but still compress.
    for (size_t k = 14; k < p.data.size(); ++k) p.data[k] = static_cast<char>(k % 7 == 0 ? rng() : seed + k);
    out.push_back(std::move(p));
  }
  return out;
}

// Each call gives a complete frame or stream, so pieces can lie one after another in a segment and
// be expanded alone. A failure is recorded in the running test without stopping it.
std::string Compress(Codec codec, std::string_view data) {
  if (codec == Codec::kZstd) {
    // The bound is the worst case, so one call is enough; the string is then cut to the bytes
    // made.
    std::string out(ZSTD_compressBound(data.size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    if (ZSTD_isError(n)) ADD_FAILURE() << "zstd: " << ZSTD_getErrorName(n);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
  }
  z_stream z{};
  // Negative window bits: raw DEFLATE, no zlib or gzip wrapper.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ADD_FAILURE() << "deflateInit2";
    return "";
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) ADD_FAILURE() << "deflate did not finish";
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

util::Result<std::string> Expand(std::string_view piece) {
  std::string out;
  char buf[16384];
  // The magic cannot be mistaken for raw deflate. Read that way, 28 opens a stored block with the
  // length bytes b5 2f, and their complement would have to begin with 4a, not fd. Input without
  // the magic, empty input included, goes to the deflate branch.
  if (piece.size() >= 4 && std::equal(kZstdMagic, kZstdMagic + 4, reinterpret_cast<const unsigned char*>(piece.data()))) {
    std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> d(ZSTD_createDStream(), ZSTD_freeDStream);
    if (!d) return util::Fail("zstd: no decoder");
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    // Starts above zero because zstd returns 0 once a frame is fully decoded and written out. The
    // loop needs both that and the end of the input, so frames that follow one another are
    // expanded together.
    size_t left = 1;
    while (in.pos < in.size || left != 0) {
      ZSTD_outBuffer o{buf, sizeof buf, 0};
      left = ZSTD_decompressStream(d.get(), &o, &in);
      if (ZSTD_isError(left)) return util::Fail(util::Errorf("zstd: %s", ZSTD_getErrorName(left)));
      out.append(buf, o.pos);
      // The input is used up, nothing came out and the decoder still expects more. The loop
      // condition alone would go round again without progress.
      if (in.pos == in.size && o.pos == 0 && left != 0) return util::Fail("zstd: the frame is cut short");
    }
    return out;
  }
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return util::Fail("inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  z.avail_in = static_cast<uInt>(piece.size());
  int rc = Z_OK;
  // Each round yields up to 16384 bytes. A stream cut short gives Z_BUF_ERROR once its input has
  // run out, which ends the loop and is refused below.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return util::Fail(util::Errorf("deflate: the stream does not end (%d)", rc));
  // A piece must end exactly with its stream. Bytes left over mean that the length given for it
  // reaches into whatever follows.
  if (z.avail_in != 0) return util::Fail("deflate: bytes after the stream's end");
  return out;
}

// ---- stores ----

StoreService::StoreService(std::string_view kind, const std::filesystem::path& dir) : kind_(kind) {
  if (kind_ == "s3") {
    peer_ = std::make_unique<ts::S3Peer>(dir);
  } else if (kind_ == "gcs") {
    auto doc = vxjson::Parse(FileBytes(SourceDir() / "src/zpcapkit/objectstore/testdata/service_account.json"));
    EXPECT_TRUE(doc && doc->object_if()) << "the test service account";
    auto gcs = std::make_unique<ts::GcsSim>(dir, doc->object_if()->AsString("private_key"),
                                            doc->object_if()->AsString("client_email"));
    // Taken before the move below, which leaves `gcs` empty. Store and ClientSettings hand this
    // text to clients.
    gcs_account_json_ = gcs->ServiceAccountJson();
    peer_ = std::move(gcs);
  } else if (kind_ == "azure") {
    peer_ = std::make_unique<ts::AzurePeer>(dir);
  } else {
    // An unknown kind fails the test but still gets an S3 peer, so peer_ is set and later calls do
    // not meet a null pointer.
    ADD_FAILURE() << "no store service " << kind_;
    peer_ = std::make_unique<ts::S3Peer>(dir);
  }
}

StoreService::~StoreService() = default;

std::unique_ptr<os::ObjectStore> StoreService::Store(const std::string& bucket) const {
  std::vector<os::Option> o = {os::WithEndpoint(peer_->url()), os::WithBucket(bucket), os::WithCAFile(peer_->ca_file()),
                               os::WithAllowLoopback(true)};
  if (kind_ == "gcs") {
    o.push_back(os::WithCredentialJson(gcs_account_json_));
  } else if (kind_ == "azure") {
    o.push_back(os::WithAccountName(ts::AzurePeer::kAccount));
    // The cast relies on the constructor, which makes an AzurePeer for exactly this kind.
    o.push_back(os::WithKey(static_cast<ts::AzurePeer&>(*peer_).account_key()));
  } else {
    o.push_back(os::WithRegion("eu-west-1"));
    o.push_back(os::WithKey(ts::S3Peer::kAccessKey));
    o.push_back(os::WithSecret(ts::S3Peer::kSecret));
  }
  auto s = os::New(kind_ == "azure" ? "azure" : kind_ == "gcs" ? "gcs" : "s3", o);
  EXPECT_TRUE(s) << s.error().Message();
  // On failure the test is marked failed and the caller gets a null pointer.
  return s ? std::move(*s) : nullptr;
}

// Uses the same branches and credentials as Store, as plain values for code that builds its own
// client. A change to one has to be made in the other. `key` is the account key for azure and the
// access key for S3; fields a provider does not use are left unset.
StoreService::Settings StoreService::ClientSettings() const {
  Settings s;
  s.provider = kind_;
  s.endpoint = peer_->url();
  if (kind_ == "gcs") {
    s.credentials_json = gcs_account_json_;
  } else if (kind_ == "azure") {
    s.account_name = ts::AzurePeer::kAccount;
    s.key = static_cast<ts::AzurePeer&>(*peer_).account_key();
  } else {
    s.region = "eu-west-1";
    s.key = ts::S3Peer::kAccessKey;
    s.secret = ts::S3Peer::kSecret;
  }
  return s;
}

vxjson::JSONObject S3SensorConfig(const StoreService& service, const std::string& bucket, const std::string& path,
                                  bool enabled) {
  // Needs a service of kind "s3", since the other kinds leave region and secret unset.
  const auto s = service.ClientSettings();
  return vxjson::JSONObject{{"zorpapcap.object_store.enable", enabled},
                            {"zorpapcap.object_store.provider.name", "s3"},
                            {"zorpapcap.object_store.provider.path", path},
                            {"zorpapcap.object_store.provider.endpoint", s.endpoint},
                            {"zorpapcap.object_store.provider.s3.access_key_id", s.key},
                            {"zorpapcap.object_store.provider.s3.secret_access_key", s.secret},
                            {"zorpapcap.object_store.provider.s3.bucket", bucket},
                            {"zorpapcap.object_store.provider.s3.region", s.region}};
}

// Derives the schema from the configuration's own values: {"a": true, "b": "x"} gives "a" the type
// boolean and "b" the type string. A value that is not a boolean is declared a string, which fits
// what S3SensorConfig makes.
std::string SensorMetadataFor(const vxjson::JSONObject& config) {
  std::string props;
  for (const auto& e : config)
    props += util::Sprintf(R"(%s%q:{"type":%q})", props.empty() ? "" : ",", e.first,
                           e.second.bool_if() ? "boolean" : "string");
  return R"({"type":"object","properties":{)" + props + "}}";
}

// The adapter's hooks are shared by the whole process, so they are saved first and put back by the
// destructor. Two such objects alive together must end in reverse order, or the hooks of one
// outlast it.
RetrievalSeams::RetrievalSeams(const StoreService& service) : saved_(zpcapkit::adapter::seams()) {
  // The path is copied into the hook, which therefore holds no reference to the service.
  const std::string ca = service.peer().ca_file();
  zpcapkit::adapter::seams().newObjectStore = [ca](std::string_view provider, const std::vector<os::Option>& opts) {
    // The adapter's own options are kept; the peer's certificate file and the permission for
    // loopback addresses are added after them.
    auto all = opts;
    all.push_back(os::WithCAFile(ca));
    all.push_back(os::WithAllowLoopback(true));
    return os::New(provider, all);
  };
  zpcapkit::adapter::seams().finderOptions.index = service.IndexOptions();
}

RetrievalSeams::~RetrievalSeams() { zpcapkit::adapter::seams() = saved_; }

index::Options StoreService::IndexOptions() const {
  index::Options o;
  o.ca_file = peer_->ca_file();
  o.allow_loopback = true;
  return o;
}

bool StoreService::IsListing(const HttpRequest& req) const {
  if (req.method != "GET") return false;
  if (kind_ == "s3") return req.target.find("list-type=2") != std::string::npos;
  if (kind_ == "azure") return req.target.find("comp=list") != std::string::npos;
  // GCS: the JSON API's objects collection, not one object's media.
  auto q = req.target.find('?');
  // Without a query `q` is npos and substr takes the whole target. /storage/v1/b/caps/o?prefix=x
  // is a listing; /storage/v1/b/caps/o/x?alt=media is not, as its path does not end in /o.
  std::string_view path = std::string_view(req.target).substr(0, q);
  return path.starts_with("/storage/v1/b/") && path.ends_with("/o");
}

// Counts the reads of parts of a day's index. A download of the whole index carries no Range
// header and is not counted.
int StoreService::IndexRangeGets() const {
  int n = 0;
  for (const auto& r : peer_->requests())
    if (r.method == "GET" && !r.Header("Range").empty() && r.target.find("day.index.db") != std::string::npos) ++n;
  return n;
}

// ---- day directories ----

util::Result<std::unique_ptr<DayWriter>> DayWriter::Open(os::ObjectStore& store, const std::filesystem::path& work,
                                                        const std::string& day) {
  const std::filesystem::path local = work / day;
  std::error_code ec;
  // A directory that exists already is not an error, and with the error code passed in a failure
  // is returned instead of thrown.
  std::filesystem::create_directories(local, ec);
  if (ec) return util::Fail(util::Errorf("creating %s: %s", local.string(), ec.message()));
  auto x = index::NewSqliteOsIndexer(nullptr, local.string(), nullptr);
  if (!x) return util::Fail(x.error());
  return std::unique_ptr<DayWriter>(new DayWriter(store, local, day, std::move(*x)));
}

DayWriter::DayWriter(os::ObjectStore& store, std::filesystem::path local, std::string day,
                     std::unique_ptr<index::SqliteOsIndexer> index)
    : store_(store), local_(std::move(local)), day_(std::move(day)), index_(std::move(index)) {}

DayWriter::~DayWriter() {
  // A writer dropped before Finish closes its index and uploads nothing. A destructor cannot
  // return the result, so it is ignored.
  if (index_) (void)index_->Close();
}

util::Result<WrittenPiece> DayWriter::Add(const PieceSpec& p) {
  if (!index_) return util::Fail("the day is finished");
  WrittenPiece w;
  w.key = p.key;
  w.pcap = PcapFile(p.packets);
  const std::string compressed = Compress(p.codec, w.pcap);
  // A segment not seen before starts at 0. The size so far is the offset of the next piece: two
  // pieces of 300 and 200 compressed bytes lie at 0 and 300 and leave the size at 500.
  int64_t& size = segments_[p.segment];
  // The name is the object name that Finish uploads to, not the local path. The first length is
  // that of the plain capture, the second that of the stored bytes.
  w.location = {day_ + "/" + p.segment, size, static_cast<int64_t>(w.pcap.size()),
                static_cast<int64_t>(compressed.size())};
  const auto path = local_ / p.segment;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // The first piece truncates the file, so remains of an earlier run in the same work directory
  // cannot shift the offsets; later pieces are appended.
  std::ofstream f(path, size == 0 ? std::ios::binary | std::ios::trunc : std::ios::binary | std::ios::app);
  f << compressed;
  if (!f.flush()) return util::Fail(util::Errorf("writing %s", path.string()));
  // Counted after the write has succeeded and before the index entry is made, so the size still
  // matches the file if AddUID fails.
  size += static_cast<int64_t>(compressed.size());
  if (auto st = index_->AddUID(w.key, w.location.Filename, w.location.Offset, w.location.Length,
                               w.location.CompressedLength);
      !st)
    return util::Fail(st.error());
  return w;
}

util::Status DayWriter::Finish() {
  if (!index_) return util::Fail("the day is finished");
  // The index is closed before its file is uploaded, so that the upload has all entries. The reset
  // marks the day as finished even if closing failed, and later calls of Add and Finish are
  // refused.
  auto closed = index_->Close();
  index_.reset();
  if (!closed) return closed;
  const os::CallContext ctx;
  // The segments go first and the index last, so a reader that finds the index also finds the
  // files it points to. A day without pieces uploads just the index.
  for (const auto& [name, bytes] : segments_)
    if (auto st = store_.UploadFile(ctx, (local_ / name).string(), day_ + "/" + name); !st)
      return util::Fail(st.error());
  return store_.UploadFile(ctx, (local_ / "day.index.db").string(), day_ + "/day.index.db");
}

// The result is in the order of the pieces. If adding one fails, the writer is dropped before any
// upload.
util::Result<std::vector<WrittenPiece>> WriteDay(os::ObjectStore& store, const std::filesystem::path& work,
                                                 const std::string& day, const std::vector<PieceSpec>& pieces) {
  auto writer = DayWriter::Open(store, work, day);
  if (!writer) return util::Fail(writer.error());
  std::vector<WrittenPiece> out;
  for (const auto& p : pieces) {
    auto w = (*writer)->Add(p);
    if (!w) return util::Fail(w.error());
    out.push_back(std::move(*w));
  }
  if (auto st = (*writer)->Finish(); !st) return util::Fail(st.error());
  return out;
}

// The locations a lookup of the key should give, in a fixed order for comparing. File names
// compare as text, so "s10" comes before "s2". A capture added twice under one key stays twice,
// because its offsets differ.
std::vector<index::Location> LocationsOf(const std::vector<WrittenPiece>& written, std::string_view key) {
  auto order = [](const index::Location& a, const index::Location& b) {
    return std::tie(a.Filename, a.Offset, a.Length) < std::tie(b.Filename, b.Offset, b.Length);
  };
  std::vector<index::Location> out;
  for (const auto& w : written)
    if (w.key == key) out.push_back(w.location);
  std::sort(out.begin(), out.end(), order);
  // unique removes neighbours alone, which is why the sort comes first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Gives the plain captures in the order of the locations; the first failure ends the call without
// a partial result.
util::Result<std::vector<std::string>> ReadPieces(os::ObjectStore& store,
                                                  const std::vector<index::ZIPLocation>& locations) {
  std::vector<std::string> out;
  const os::CallContext ctx;
  for (const auto& l : locations) {
    auto r = store.ReadRange(ctx, l.File, l.Offset, l.CompressedLength);
    if (!r) return util::Fail(r.error());
    // The outcome is checked after the reader has been closed, so it is closed on both paths.
    auto bytes = fileapi::ReadAll(**r);
    (void)(*r)->Close();
    if (!bytes) return util::Fail(bytes.error());
    if (static_cast<int64_t>(bytes->size()) != l.CompressedLength)
      return util::Fail(util::Errorf("%s at %d: %d bytes instead of %d", l.File, l.Offset, bytes->size(),
                                     l.CompressedLength));
    auto pcap = Expand(*bytes);
    if (!pcap) return util::Fail(util::Errorf("%s at %d: %w", l.File, l.Offset, pcap.error()));
    // The compressed and the expanded length are checked apart, so the message tells a short read
    // from an index entry that does not fit its piece.
    if (static_cast<int64_t>(pcap->size()) != l.UncompressedLength)
      return util::Fail(util::Errorf("%s at %d: expands to %d bytes instead of %d", l.File, l.Offset, pcap->size(),
                                     l.UncompressedLength));
    out.push_back(std::move(*pcap));
  }
  return out;
}

}  // namespace tavrin::testing::capturefixture
