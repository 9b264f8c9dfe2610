// The attachment name rule and the MIME sniffer, over tables of names and file heads.
#include <gtest/gtest.h>

#include <string>

#include "httpapi/attachment_name.h"
#include "httpapi/mime_sniff.h"

namespace ostrel::httpapi {
namespace {

TEST(AttachmentName, AcceptsAndRefusesByTheRule) {
  struct Case {
    std::string raw;
    std::string want;  // empty: refused
  };
  const std::string longest(200, 'n');
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"C:\\Users\\ana\\Desktop\\notes.txt", "notes.txt"},
      {"dir/sub/", "sub"},
      {"  leading spaces.txt", "  leading spaces.txt"},
      {"Ünïcödé ✓.md", "Ünïcödé ✓.md"},
      {"COM0.txt", "COM0.txt"},
      {"console.log", "console.log"},
      {longest, longest},
      {"", ""},
      {"/", ""},
      {"///", ""},
      {".", ""},
      {"..", ""},
      {"a/..", ""},
      {longest + "x", ""},
      {"con.txt", ""},
      {"LPT1", ""},
      {"Aux.tar.gz", ""},
      {"com9.x", ""},
      {"notes.", ""},
      {"trailing ", ""},
      {"x?y", ""},
      {"a:b", ""},
      {"a<b", ""},
      {"a>b", ""},
      {"a\"b", ""},
      {"a|b", ""},
      {"a*b", ""},
      {std::string("nul\0byte", 8), ""},
      {"tab\there", ""},
      {"del\x7f", ""},
      {"c1\xc2\x85", ""},
      {"bad\xff\xfeutf8", ""},
      {"overlong\xc0\xaf", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AttachmentName(c.raw), c.want) << "raw: " << c.raw;
  }
}

TEST(SniffMIME, FollowsTheUnknownTypeRules) {
  using namespace std::string_literals;
  struct Case {
    std::string head;
    std::string want;
  };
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

TEST(SniffMIME, LooksAtTheFirst512BytesOnly) {
  const std::string text(512, 'a');
  EXPECT_EQ(SniffMIME(text + std::string(1, '\0')), "text/plain");
  EXPECT_EQ(SniffMIME(std::string(511, 'a') + std::string(1, '\0')), "application/octet-stream");
}

}  // namespace
}  // namespace ostrel::httpapi
