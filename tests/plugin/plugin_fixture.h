// What the plugin tests share: a private temporary state directory, removed afterwards, and the
// recorder of the notices a broker hands to its harness.
#ifndef OSTREL_TESTS_PLUGIN_PLUGIN_FIXTURE_H_
#define OSTREL_TESTS_PLUGIN_PLUGIN_FIXTURE_H_

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/broker/broker.h"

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

// The notices a broker hands to its harness.
struct Notices {
  std::mutex mu;
  std::vector<JSON> seen;
  plugin::PluginBroker::NotifyFn fn() {
    return [this](const ContextPtr&, const JSON& n) -> tl::expected<void, std::string> {
      std::lock_guard lock(mu);
      seen.push_back(n);
      return {};
    };
  }
  std::vector<JSON> all() {
    std::lock_guard lock(mu);
    return seen;
  }
};

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_PLUGIN_PLUGIN_FIXTURE_H_
