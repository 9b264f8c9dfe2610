// A private temporary state directory for one plugin test, removed afterwards.
#ifndef OSTREL_TESTS_PLUGIN_PLUGIN_FIXTURE_H_
#define OSTREL_TESTS_PLUGIN_PLUGIN_FIXTURE_H_

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace ostrel::testing {

class StateDir {
 public:
  StateDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "ostrel-plugin-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~StateDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  StateDir(const StateDir&) = delete;
  StateDir& operator=(const StateDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  // The connections folder inside it, not created yet.
  [[nodiscard]] std::string root() const { return path_ + "/connections"; }

 private:
  std::string path_;
};

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_PLUGIN_PLUGIN_FIXTURE_H_
