// Content sniffing after the WHATWG MIME Sniffing Standard (the rules for
// a resource whose type the handler did not give): the first 512 bytes
// against the standard's HTML, XML, document, image, audio and video, font
// and archive signatures, then text or binary.
#include <array>

#include "lib/util/text.h"
#include "web/static.h"

namespace tavrin::web {

namespace {

// Vertical tab (0x0B) is left out on purpose of the match: it is not skipped as whitespace, and
// IsBinaryByte counts it as binary.
bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
// Demanding a tag end keeps a short tag from matching a longer one: for "<BLOCKQUOTE>", the byte
// after "<B" is "L", so "<B" does not match.
bool IsTagEnd(unsigned char c) { return c == ' ' || c == '>'; }

// A pattern compared under a mask, optionally after leading whitespace.
struct Masked {
  // The mask must be at least as long as the pattern, because MatchMasked indexes both with the
  // same position. Where a mask byte is 0x00 the pattern byte must be 0x00 too, since the mask is
  // applied to the data alone.
  std::string_view mask, pattern;
  bool skip_ws;
  std::string_view type;
};

bool MatchMasked(std::string_view data, const Masked& m) {
  if (m.skip_ws)
    while (!data.empty() && IsWS(static_cast<unsigned char>(data.front()))) data.remove_prefix(1);
  // Tested after the whitespace is gone, so the loop below cannot read past the end. Data shorter
  // than the whole pattern fails, even if the missing bytes would be masked out.
  if (data.size() < m.pattern.size()) return false;
  // With the mask FF FF 00 00 and the pattern FE FF 00 00, the data FE FF 00 41 becomes FE FF 00
  // 00 and matches: the last two bytes must exist but may hold anything.
  for (size_t i = 0; i < m.pattern.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pattern[i]))
      return false;
  return true;
}

// An HTML tag: letter case ignored, then a space or ">".
bool MatchHTML(std::string_view data, std::string_view tag) {
  while (!data.empty() && IsWS(static_cast<unsigned char>(data.front()))) data.remove_prefix(1);
  // The extra byte is the tag end read below. "<html" as the very last bytes of the data therefore
  // does not match.
  if (data.size() < tag.size() + 1) return false;
  if (!util::EqualFold(data.substr(0, tag.size()), tag)) return false;
  return IsTagEnd(static_cast<unsigned char>(data[tag.size()]));
}

// The ISO base media file type box ("ftyp") with an "mp4" brand.
bool MatchMP4(std::string_view d) {
  // Twelve bytes cover the box size, "ftyp" and the first brand.
  if (d.size() < 12) return false;
  // The size is big-endian. Each byte goes through unsigned char first, because a negative char
  // would be sign-extended and spoil the higher bits.
  const uint32_t box = static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24 |
                       static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8 |
                       static_cast<uint32_t>(static_cast<unsigned char>(d[3]));
  // The whole box must lie within the data, which also bounds the reads in the loop below. A size
  // of 0 passes this test, but then the loop does not run and the result is false.
  if (d.size() < box || box % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
  // A box of 24 bytes has brands tested at 8, 16 and 20. Three letters are compared, so "mp41" and
  // "mp42" both match.
  for (size_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

// Both "<B" and "<BR" are needed, as the tag end check stops either from standing in for the
// other.
constexpr std::string_view kHTMLTags[] = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};

// The first match wins. The sv suffix is required: many patterns and masks hold zero bytes, and a
// view built from a plain literal would end at the first one. An "A" after a zero byte is spelled
// \x41 because the compiler would otherwise read it as another digit of the hex escape.
const Masked kSignatures[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, false, "application/pdf"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, false, "application/postscript"},
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, false, "image/x-icon"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, false, "image/x-icon"},
    {"\xFF\xFF"sv, "BM"sv, false, "image/bmp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, false, "image/gif"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, false, "image/gif"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false, "image/webp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
    {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, false, "image/jpeg"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv, false, "audio/aiff"},
    {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv, false, "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
    {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, false, "video/webm"},
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00LP"sv,
     false, "application/vnd.ms-fontobject"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x01\x00\x00"sv, false, "font/ttf"},
    {"\xFF\xFF\xFF\xFF"sv, "OTTO"sv, false, "font/otf"},
    {"\xFF\xFF\xFF\xFF"sv, "ttcf"sv, false, "font/collection"},
    {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, false, "font/woff"},
    {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, false, "font/woff2"},
    {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, false, "application/x-gzip"},
    {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, false, "application/zip"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, false, "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, false, "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x61\x73\x6D"sv, false, "application/wasm"},
};

// A byte that never appears in text (the standard's binary data bytes).
bool IsBinaryByte(unsigned char c) {
  // Besides tab, line feed, form feed and carriage return, the gaps leave out escape (0x1B). Bytes
  // from 0x80 up count as text, so UTF-8 letters do not make data binary.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

// A type is returned for any input, and the view refers to a string literal, so it outlives the
// data.
std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  for (auto tag : kHTMLTags)
    if (MatchHTML(data, tag)) return "text/html; charset=utf-8";
  for (const auto& s : kSignatures)
    if (MatchMasked(data, s)) return s.type;
  // This check stands apart from the table because the box length and the brand positions depend
  // on the data.
  if (MatchMP4(data)) return "video/mp4";
  // Text unless a binary byte appears after any leading whitespace.
  size_t i = 0;
  while (i < data.size() && IsWS(static_cast<unsigned char>(data[i]))) ++i;
  for (; i < data.size(); ++i)
    if (IsBinaryByte(static_cast<unsigned char>(data[i]))) return "application/octet-stream";
  // Empty data and data of whitespace alone also end here.
  return "text/plain; charset=utf-8";
}

}  // namespace tavrin::web
