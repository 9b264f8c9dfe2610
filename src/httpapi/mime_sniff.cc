#include "httpapi/mime_sniff.h"

#include <array>
#include <cstdint>

namespace ostrel::httpapi {

namespace {

using u8 = unsigned char;

bool whitespace(u8 c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// The byte pattern rule: `pattern` under `mask` at the start of `d`, after leading whitespace
// when `skipSpace` is set.
bool matches(std::string_view d, std::string_view pattern, std::string_view mask,
             bool skipSpace = false) {
  size_t at = 0;
  if (skipSpace) {
    while (at < d.size() && whitespace(static_cast<u8>(d[at]))) {
      ++at;
    }
  }
  if (d.size() - at < pattern.size()) {
    return false;
  }
  for (size_t i = 0; i < pattern.size(); ++i) {
    const u8 m = mask.empty() ? 0xFF : static_cast<u8>(mask[i]);
    if ((static_cast<u8>(d[at + i]) & m) != static_cast<u8>(pattern[i])) {
      return false;
    }
  }
  return true;
}

bool startsWith(std::string_view d, std::string_view p) { return matches(d, p, {}); }

// An HTML pattern: case-insensitive letters, leading whitespace skipped, and a tag-terminating
// byte (space or '>') right after it.
bool htmlTag(std::string_view d, std::string_view upper) {
  size_t at = 0;
  while (at < d.size() && whitespace(static_cast<u8>(d[at]))) {
    ++at;
  }
  if (d.size() - at < upper.size() + 1) {
    return false;
  }
  for (size_t i = 0; i < upper.size(); ++i) {
    u8 c = static_cast<u8>(d[at + i]);
    if (c >= 'a' && c <= 'z') {
      c = static_cast<u8>(c - 0x20);
    }
    if (c != static_cast<u8>(upper[i])) {
      return false;
    }
  }
  const u8 end = static_cast<u8>(d[at + upper.size()]);
  return end == 0x20 || end == 0x3E;
}

uint32_t bigEndian32(std::string_view d, size_t at) {
  return (uint32_t{static_cast<u8>(d[at])} << 24) | (uint32_t{static_cast<u8>(d[at + 1])} << 16) |
         (uint32_t{static_cast<u8>(d[at + 2])} << 8) | uint32_t{static_cast<u8>(d[at + 3])};
}

// The MP4 signature: an "ftyp" box whose major or a compatible brand begins "mp4".
bool mp4(std::string_view d) {
  if (d.size() < 12) {
    return false;
  }
  const uint32_t box = bigEndian32(d, 0);
  if (d.size() < box || box % 4 != 0 || d.substr(4, 4) != "ftyp") {
    return false;
  }
  if (d.substr(8, 3) == "mp4") {
    return true;
  }
  for (size_t at = 16; at + 3 <= box; at += 4) {
    if (d.substr(at, 3) == "mp4") {
      return true;
    }
  }
  return false;
}

// The WebM signature: an EBML header whose DocType element (0x42 0x82) says "webm".
bool webm(std::string_view d) {
  if (d.size() < 4 || !startsWith(d, "\x1A\x45\xDF\xA3")) {
    return false;
  }
  size_t at = 4;
  while (at < d.size() && at < 38) {
    if (at + 1 < d.size() && static_cast<u8>(d[at]) == 0x42 && static_cast<u8>(d[at + 1]) == 0x82) {
      at += 2;
      if (at >= d.size()) {
        return false;
      }
      // The element's size is a variable-length integer: its first byte's leading zeros plus
      // one give its length.
      size_t number = 1;
      for (u8 mask = 0x80; number < 9 && (static_cast<u8>(d[at]) & mask) == 0; mask >>= 1) {
        ++number;
      }
      at += number;
      return at + 4 <= d.size() && d.substr(at, 4) == "webm";
    }
    ++at;
  }
  return false;
}

bool binaryByte(u8 c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

struct Rule {
  std::string_view pattern;
  std::string_view mask;  // empty: every bit counts
  std::string_view type;
};

using namespace std::string_view_literals;

// Image, then audio and video patterns, in the order the standard tries them. (MP3 without an
// ID3 tag needs a frame parser and is left to the octet-stream answer.)
constexpr std::array kBinaryRules = {
    Rule{"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    Rule{"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    Rule{"BM"sv, {}, "image/bmp"},
    Rule{"GIF87a"sv, {}, "image/gif"},
    Rule{"GIF89a"sv, {}, "image/gif"},
    Rule{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
         "image/webp"},
    Rule{"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    Rule{"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    Rule{"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
         "audio/aiff"},
    Rule{"ID3"sv, {}, "audio/mpeg"},
    Rule{"OggS\x00"sv, {}, "application/ogg"},
    Rule{"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    Rule{"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
         "video/avi"},
    Rule{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
         "audio/wave"},
};

// Font patterns apply only where a font is expected, so an unknown resource never sniffs as one.
constexpr std::array kArchiveRules = {
    Rule{"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    Rule{"PK\x03\x04"sv, {}, "application/zip"},
    Rule{"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
};

constexpr std::array kHtmlTags = {"<!DOCTYPE HTML"sv, "<HTML"sv,  "<HEAD"sv, "<SCRIPT"sv,
                                  "<IFRAME"sv,        "<H1"sv,    "<DIV"sv,  "<FONT"sv,
                                  "<TABLE"sv,         "<A"sv,     "<STYLE"sv, "<TITLE"sv,
                                  "<B"sv,             "<BODY"sv,  "<BR"sv,   "<P"sv,
                                  "<!--"sv};

}  // namespace

std::string SniffMIME(std::string_view data) {
  const std::string_view d = data.substr(0, std::min(data.size(), kSniffBytes));

  for (std::string_view tag : kHtmlTags) {
    if (htmlTag(d, tag)) {
      return "text/html";
    }
  }
  if (matches(d, "<?xml", {}, true)) {
    return "text/xml";
  }
  if (startsWith(d, "%PDF-")) {
    return "application/pdf";
  }
  if (startsWith(d, "%!PS-Adobe-")) {
    return "application/postscript";
  }
  // Byte order marks: text whatever follows.
  if (startsWith(d, "\xFE\xFF") || startsWith(d, "\xFF\xFE") || startsWith(d, "\xEF\xBB\xBF")) {
    return "text/plain";
  }
  for (const Rule& r : kBinaryRules) {
    if (matches(d, r.pattern, r.mask)) {
      return std::string(r.type);
    }
  }
  if (mp4(d)) {
    return "video/mp4";
  }
  if (webm(d)) {
    return "video/webm";
  }
  for (const Rule& r : kArchiveRules) {
    if (matches(d, r.pattern, r.mask)) {
      return std::string(r.type);
    }
  }
  for (char c : d) {
    if (binaryByte(static_cast<u8>(c))) {
      return "application/octet-stream";
    }
  }
  return "text/plain";
}

}  // namespace ostrel::httpapi
