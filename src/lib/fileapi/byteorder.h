// Big-endian (network order) integers on byte streams, as the sensor link
// encodes message payloads and challenge responses.
#pragma once

#include <cstdint>
#include <string>

#include "lib/fileapi/io.h"

namespace tavrin::fileapi {

// Writes the value as 8 (4) bytes, most significant first, in one write
// call. A short write without an error fails with "WriteUint64 wrote %d
// bytes" ("WriteUint32 wrote %d bytes").
util::Status WriteUint64(Writer& w, uint64_t v);
util::Status WriteUint32(Writer& w, uint32_t v);

// Reads exactly 8 (4, 1) bytes, waiting for the rest when the stream delivers
// them in pieces. A stream that ends first gives 0 and an error for which
// Is(ErrEOF) holds (ErrUnexpectedEOF when it ended inside the value).
util::Result<uint64_t> ReadUint64(Reader& r);
util::Result<uint32_t> ReadUint32(Reader& r);
util::Result<uint8_t> ReadByte(Reader& r);

// Appends up to `n` bytes whose count the stream announced itself (a frame's
// length field) to `out`, stopping early at the end of the stream; the
// caller compares what arrived with n. The buffer grows with the bytes that
// arrive, never to the announced size up front, so a length the stream does
// not back costs no memory. Returns the number of bytes appended.
util::Result<size_t> ReadAnnounced(Reader& r, uint64_t n, std::string& out);

}  // namespace tavrin::fileapi
