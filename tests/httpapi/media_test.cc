// The attachment name rule and the MIME sniffer, over tables of names and file heads.
#include <gtest/gtest.h>

#include <string>

#include "httpapi/attachment_name.h"
#include "httpapi/mime_sniff.h"

namespace ostrel::httpapi {
namespace {

TEST(AttachmentName, AcceptsAndRefusesByTheRuleWithTheReasonThatApplies) {
  struct Case {
    std::string raw;
    std::string want;  // the accepted name, or the reason of the refusal
    bool accepted;
  };
  // A name of exactly 200 characters is accepted unchanged; the later row that appends one x,
  // making 201, gets the length refusal. The two rows together pin the boundary.
  const std::string longest(200, 'n');
  // The name is cut down to its last path segment before its characters are judged, so the colon
  // in C:\Users\ana\Desktop\notes.txt does no harm and notes.txt is accepted. A trailing slash is
  // dropped, which turns dir/sub/ into sub, while a path made of slashes alone or ending in a dot
  // segment leaves no name and gets this reason. An empty raw name has a reason of its own.
  const std::string folder = "Provide a filename, not a folder or path.";
  const std::string length = "Provide a filename under 200 characters.";
  const std::string ending = "Filenames cannot end in a dot or a space.";
  const std::string reserved = "Filenames cannot contain : < > \" | ? or *.";
  // The row with an embedded NUL passes the length 8 explicitly, because building the string from
  // the bare literal would stop at the NUL and test the harmless name nul.
  const std::string control = "Filenames cannot contain control characters.";
  const std::string bidi = "Filenames cannot contain bidirectional text controls.";
  // The comparison ignores case and looks at the part before the first dot, so Aux.tar.gz is
  // refused. It needs that whole part to match: console.log passes, and so does COM0.txt.
  const std::string device =
      "Filenames cannot be a reserved device name such as CON, NUL, COM1 or LPT1.";
  const Case cases[] = {
      {"report.pdf", "report.pdf", true},
      {"C:\\Users\\ana\\Desktop\\notes.txt", "notes.txt", true},
      {"dir/sub/", "sub", true},
      {"  leading spaces.txt", "  leading spaces.txt", true},
      {"Ünïcödé ✓.md", "Ünïcödé ✓.md", true},
      {"COM0.txt", "COM0.txt", true},
      {"console.log", "console.log", true},
      {longest, longest, true},
      // Bytes that are not UTF-8 are kept, as replacement characters.
      {"bad\xff\xfeutf8", "bad\uFFFD\uFFFDutf8", true},
      {"overlong\xc0\xaf", "overlong\uFFFD\uFFFD", true},
      // A mark that is no control (U+200E, left-to-right mark) stays.
      {"a\u200Eb.txt", "a\u200Eb.txt", true},
      {"", "Provide a filename.", false},
      {"/", folder, false},
      {"///", folder, false},
      {".", folder, false},
      {"..", folder, false},
      {"a/..", folder, false},
      {longest + "x", length, false},
      {"con.txt", device, false},
      {"LPT1", device, false},
      {"Aux.tar.gz", device, false},
      {"com9.x", device, false},
      {"notes.", ending, false},
      {"trailing ", ending, false},
      {"x?y", reserved, false},
      {"a:b", reserved, false},
      {"a<b", reserved, false},
      {"a>b", reserved, false},
      {"a\"b", reserved, false},
      {"a|b", reserved, false},
      {"a*b", reserved, false},
      {std::string("nul\0byte", 8), control, false},
      {"tab\there", control, false},
      {"del\x7f", control, false},
      {"c1\xc2\x85", control, false},
      {"report\u202Egpj.exe", bidi, false},
      {"\u202Aembedding", bidi, false},
      {"iso\u2066late\u2069.txt", bidi, false},
      {"pop\u202C.txt", bidi, false},
  };
  for (const Case& c : cases) {
    auto got = AttachmentName(c.raw);
    EXPECT_EQ(got.has_value(), c.accepted) << "raw: " << c.raw;
    // The reason is read only on a refusal, since an expected holds either a value or an error.
    EXPECT_EQ(got ? *got : got.error(), c.want) << "raw: " << c.raw;
  }
}

TEST(SniffMIME, FollowsTheUnknownTypeRules) {
  using namespace std::string_literals;
  struct Case {
    // The s suffix keeps NUL bytes inside a head; a plain literal would be cut at the first one,
    // leaving the icon row empty. The MP4 literal is split after \x18 because the f of ftyp is a
    // hex digit and would be read as part of the escape.
    std::string head;
    std::string want;
  };
  // Leading whitespace is skipped before markup, and a tag must end where its name ends, so <pre>
  // does not count as <p>. RIFF alone decides nothing: the bytes after the size tell WEBP from
  // WAVE. A byte order mark wins over the NUL that follows it, while a stray \x01 makes the head
  // binary.
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\0\x01\0"s, "image/gif"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"BM\x3a\0\0\0"s, "image/bmp"},
      {"\0\0\1\0\1\0"s, "image/x-icon"},
      {"%PDF-1.7\n"s, "application/pdf"},
      {"%!PS-Adobe-3.0"s, "application/postscript"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"\x1f\x8b\x08\0"s, "application/x-gzip"},
      {"Rar!\x1a\x07\0"s, "application/x-rar-compressed"},
      {"ID3\x03\0"s, "audio/mpeg"},
      {"OggS\0\x02"s, "application/ogg"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"\0\0\0\x18" "ftypmp42\0\0\0\0mp41isom"s, "video/mp4"},
      {"\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"  \n<!doctype html><p>hi"s, "text/html"},
      {"<HTML>"s, "text/html"},
      {"<p>paragraph"s, "text/html"},
      {"<!-- comment -->"s, "text/html"},
      {"<pre>not a listed tag"s, "text/plain"},
      {"<bx"s, "text/plain"},
      {"\t<?xml version=\"1.0\"?>"s, "text/xml"},
      {"\xef\xbb\xbfhello"s, "text/plain"},
      {"\xfe\xff\0h"s, "text/plain"},
      {"plain words, tabs\tand\r\nnew lines\x1b[0m"s, "text/plain"},
      {""s, "text/plain"},
      {"binary\x01stuff"s, "application/octet-stream"},
      {"\0\x01\0\0OTTO-like font"s, "application/octet-stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SniffMIME(c.head), c.want) << "head: " << c.head;
  }
}

// In the first head the NUL sits at index 512, just past the window, and is ignored. In the second
// it sits at index 511, the last byte examined, and turns the answer to binary.
TEST(SniffMIME, LooksAtTheFirst512BytesOnly) {
  const std::string text(512, 'a');
  EXPECT_EQ(SniffMIME(text + std::string(1, '\0')), "text/plain");
  EXPECT_EQ(SniffMIME(std::string(511, 'a') + std::string(1, '\0')), "application/octet-stream");
}

}  // namespace
}  // namespace ostrel::httpapi
