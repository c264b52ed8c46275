// One capture as a pcap byte stream, put together from located pieces of
// compressed segment objects while it streams out: a pcap file header, then
// every piece's packet records in list order, each piece downloaded by its
// byte range into a private temporary directory, decompressed (zstd or raw
// DEFLATE) and checked against its index entry and the capture's header.
//
// The stream is fed through a bounded in-process pipe by one assembly task;
// the downloads run a bounded window ahead of it, so memory and disk stay
// small whatever the capture's size. Closing the stream ends the assembly
// and removes its directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fileapi/io.h"
#include "lib/util/error.h"
#include "zpcapkit/indexer/indexer.h"
#include "zpcapkit/objectstore/objectstore.h"

namespace tavrin::zpcapkit::pcap {

inline constexpr size_t kHeaderSize = 24;
// The zstd frame magic; anything else is taken for raw DEFLATE.
inline constexpr unsigned char kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
// The longest packet record the capture's header announces (its snaplen).
inline constexpr uint32_t kSnapLen = 65536;

// The 24-byte header written ahead of the pieces: microseconds,
// little-endian, version 2.4, snaplen 65536, Ethernet.
std::string CaptureHeader();

// Assemblies running in the process at most; Open beyond that fails with
// ErrTooManyAssemblies.
inline constexpr size_t kMaxAssemblies = 16;
inline const util::Error ErrTooManyAssemblies = util::Error::Sentinel("too many capture downloads in progress");
// What a read of a stream whose assembly ended early answers when its reader
// closed it.
inline const util::Error ErrClosedPipe = util::Error::Sentinel("io: read/write on closed pipe");

struct Options {
  // Bytes the pipe holds between the assembly and the reader.
  size_t pipe_capacity = 4 << 20;
  // Pieces downloaded ahead of the one being written, and downloads at once.
  size_t window = 32;
  size_t parallel = 8;
  // The wait after each failed try; one try more than waits is never made
  // (three tries, waits 0, 1 and 2 seconds).
  std::vector<std::chrono::milliseconds> retry_waits = {std::chrono::seconds(0), std::chrono::seconds(1),
                                                        std::chrono::seconds(2)};
  // Where the "pcap*" directory is made; empty: the system's temporary
  // directory.
  std::filesystem::path temp_root;
  // The assembly's plain log lines; none: the process log.
  std::function<void(const std::string&)> log;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // A new assembly and its stream; the caller reads it to its end or closes
  // it. Fails only when too many assemblies run.
  virtual util::Result<std::unique_ptr<fileapi::ReadCloser>> Open() = 0;
  // The length of the stream Open gives.
  virtual int64_t Size() const = 0;
};

class OsReader final : public Reader {
 public:
  OsReader(std::vector<index::ZIPLocation> locs, bool write_pcap_header,
           std::shared_ptr<objectstore::ObjectStore> store, Options options = {});

  // Closing the stream waits until the assembly has ended (its downloads
  // aborted, its directory removed).
  util::Result<std::unique_ptr<fileapi::ReadCloser>> Open() override;
  // Sum of the pieces' lengths less their own headers, plus this header
  // when there is any piece and the header is written.
  int64_t Size() const override;
  const std::vector<index::ZIPLocation>& Locations() const { return locs_; }

 private:
  std::vector<index::ZIPLocation> locs_;
  bool write_pcap_header_;
  std::shared_ptr<objectstore::ObjectStore> store_;
  Options options_;
};

// Assemblies running now in the process.
size_t RunningAssemblies();

}  // namespace tavrin::zpcapkit::pcap
