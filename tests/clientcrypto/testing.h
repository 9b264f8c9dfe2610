// Temporary folders and file helpers for the client encryption tests, and the bundled MLS
// module for every test binary that includes this.
#ifndef OSTREL_TESTS_CLIENTCRYPTO_TESTING_H_
#define OSTREL_TESTS_CLIENTCRYPTO_TESTING_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2ee/mls_bridge.h"
#include "test_paths.h"

namespace ostrel::clientcrypto::testing {

// Points the MLS bridge at the module of this build before any test runs.
inline const bool kModuleSelected = [] {
  std::string path = std::string(ostrel::testing::kBinaryDir) + "/ostrel-mls.wasm";
  setenv("OSTREL_MLS_MODULE", path.c_str(), 1);
  e2ee::mls_testing::ResetForTest();
  return true;
}();

// A private temporary folder removed with the object.
class CryptoDir {
 public:
  CryptoDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-crypto-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~CryptoDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  CryptoDir(const CryptoDir&) = delete;
  CryptoDir& operator=(const CryptoDir&) = delete;

  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] std::string path(const std::string& name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes `content` with exactly `mode` (created or replaced in place).
inline void WriteText(const std::string& path, const std::string& content, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd >= 0) {
    (void)!::write(fd, content.data(), content.size());
    ::fchmod(fd, mode);
    ::close(fd);
  }
}

}  // namespace ostrel::clientcrypto::testing

#endif  // OSTREL_TESTS_CLIENTCRYPTO_TESTING_H_
