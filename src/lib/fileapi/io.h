// Byte streams: the reader and writer interfaces that the file facade, the
// hashing helpers and the integer codecs share, with a few small adapters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace tavrin::fileapi {

// The end of a stream.
inline const util::Error ErrEOF = util::Error::Sentinel("EOF");
// A stream that ended in the middle of a value; Is(ErrEOF) holds for it too.
inline const util::Error ErrUnexpectedEOF = util::Error::WithCauses("unexpected EOF", {ErrEOF});

// A source of bytes. Read fills at most buf.size() bytes and returns how many
// it gave; it may give fewer than asked even when more are coming (a socket or
// a pipe delivers what has arrived). 0 for a non-empty buffer means the
// stream has ended.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual util::Result<size_t> Read(std::span<char> buf) = 0;
};

// A sink of bytes. Write returns how many bytes it took; fewer than given
// without an error is a short write that the caller has to treat as a fault.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual util::Result<size_t> Write(std::string_view data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual util::Status Close() = 0;
};

// A stream its taker has to close (a file, a message's trailing stream).
class ReadCloser : public Reader, public Closer {};

// Where a Seek offset counts from.
enum class Whence { Start, Current, End };

// A stream that can be positioned. Seek returns the new position, counted
// from the start; a position before the start is an error.
class Seeker {
 public:
  virtual ~Seeker() = default;
  virtual util::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

class ReadSeeker : public Reader, public Seeker {};
class ReadSeekCloser : public ReadSeeker, public Closer {};

// Reads until buf is full. An end of stream before the first byte gives
// ErrEOF, after some bytes ErrUnexpectedEOF; read errors are returned as they
// are. Short reads are repeated, never taken for the end.
util::Status ReadFull(Reader& r, std::span<char> buf);

// Everything up to the end of the stream.
util::Result<std::string> ReadAll(Reader& r);

// Copies until the end of src; returns the number of bytes copied. A short
// write is an error.
util::Result<int64_t> Copy(Writer& dst, Reader& src);

// Reads from a text held in memory; a position past the end reads nothing.
class StringReader : public ReadSeeker {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  util::Result<size_t> Read(std::span<char> buf) override;
  util::Result<int64_t> Seek(int64_t offset, Whence whence) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Appends everything written to a text.
class StringWriter : public Writer {
 public:
  util::Result<size_t> Write(std::string_view data) override {
    text_.append(data);
    return data.size();
  }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// Takes every byte and keeps none.
class DiscardWriter : public Writer {
 public:
  util::Result<size_t> Write(std::string_view data) override { return data.size(); }
};

}  // namespace tavrin::fileapi
