// What both systems do alike with paths once the text has crossed into std::filesystem.
#include <system_error>

#include "base/platform/files.h"

namespace ostrel::platform {

tl::expected<std::string, std::string> AbsolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(PathFromUtf8(path), ec);
  if (ec) {
    return tl::unexpected(ec.message());
  }
  return Utf8OfPath(abs);
}

std::string NormalPath(const std::string& path) {
  return Utf8OfPath(PathFromUtf8(path).lexically_normal());
}

tl::expected<std::string, std::string> TempDirectory() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) {
    return tl::unexpected("the temporary folder: " + ec.message());
  }
  return Utf8OfPath(dir);
}

}  // namespace ostrel::platform
