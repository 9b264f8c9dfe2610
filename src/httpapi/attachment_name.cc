#include "httpapi/attachment_name.h"

#include <algorithm>
#include <array>

#include "base/utf8.h"

namespace ostrel::httpapi {

namespace {

// Windows refuses these as file names whatever their extension, so a downloaded copy could not
// be saved under the name.
bool reservedDevice(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  std::transform(stem.begin(), stem.end(), stem.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  });
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(kPlain.begin(), kPlain.end(), stem) != kPlain.end()) {
    return true;
  }
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// C0 controls, DEL and the C1 controls (U+0080-U+009F, two bytes C2 80-C2 9F in UTF-8).
bool holdsControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      return true;
    }
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        return true;
      }
    }
  }
  return false;
}

// The embeddings and overrides U+202A-U+202E (E2 80 AA-AE) and the isolates U+2066-U+2069
// (E2 81 A6-A9): they reorder what a viewer shows, so a name could pass for another type.
bool holdsBidiControl(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) != 0xE2) {
      continue;
    }
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const auto b2 = static_cast<unsigned char>(s[i + 2]);
    if ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
      return true;
    }
  }
  return false;
}

// The last path element: backslashes count as slashes, trailing slashes are dropped; an empty
// input is "." and one of only slashes "/".
std::string baseName(std::string_view raw) {
  std::string path(raw);
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string_view base = path;
  if (base.empty()) {
    return ".";
  }
  while (base.size() > 1 && base.back() == '/') {
    base.remove_suffix(1);
  }
  if (base != "/") {
    if (auto slash = base.rfind('/'); slash != std::string_view::npos) {
      base = base.substr(slash + 1);
    }
  }
  return std::string(base);
}

}  // namespace

tl::expected<std::string, std::string> AttachmentName(std::string_view raw) {
  const std::string base = ReplaceInvalidUTF8(baseName(raw));
  auto refuse = [](const char* why) { return tl::unexpected(std::string(why)); };
  if (raw.empty()) {
    return refuse("Provide a filename.");
  }
  if (base == "." || base == ".." || base == "/") {
    return refuse("Provide a filename, not a folder or path.");
  }
  if (base.size() > kMaxAttachmentNameBytes) {
    return refuse("Provide a filename under 200 characters.");
  }
  if (base.back() == '.' || base.back() == ' ') {
    return refuse("Filenames cannot end in a dot or a space.");
  }
  if (base.find_first_of(":<>\"|?*") != std::string::npos) {
    return refuse("Filenames cannot contain : < > \" | ? or *.");
  }
  if (holdsControl(base)) {
    return refuse("Filenames cannot contain control characters.");
  }
  if (holdsBidiControl(base)) {
    return refuse("Filenames cannot contain bidirectional text controls.");
  }
  if (reservedDevice(base)) {
    return refuse("Filenames cannot be a reserved device name such as CON, NUL, COM1 or LPT1.");
  }
  return base;
}

}  // namespace ostrel::httpapi
