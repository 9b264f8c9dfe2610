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

}  // namespace

std::string AttachmentName(std::string_view raw) {
  std::string path(raw);
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string_view base = path;
  if (base.empty()) {
    base = ".";
  } else {
    while (base.size() > 1 && base.back() == '/') {
      base.remove_suffix(1);
    }
    if (base != "/") {
      if (auto slash = base.rfind('/'); slash != std::string_view::npos) {
        base = base.substr(slash + 1);
      }
    }
  }
  if (base == "." || base == ".." || base == "/" || base.size() > kMaxAttachmentNameBytes ||
      base.back() == '.' || base.back() == ' ' ||
      base.find_first_of(":<>\"|?*") != std::string_view::npos || !ValidText(base) ||
      holdsControl(base) || reservedDevice(base)) {
    return {};
  }
  return std::string(base);
}

}  // namespace ostrel::httpapi
