#include "plugin/broker/attached_child.h"

#include "base/platform/process.h"
#include "cli/handler.h"

namespace ostrel::plugin {

tl::expected<std::string, std::string> lookPath(std::string_view name,
                                                std::string_view searchPath) {
  return platform::LookPath(name, searchPath);
}

tl::expected<void, std::string> runAttached(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& env) {
  auto status = platform::RunAttached(argv, env);
  if (!status) {
    return tl::unexpected(status.error());
  }
  if (!platform::WaitStatusSuccess(*status)) {
    return tl::unexpected(cli::exitText(*status));
  }
  return {};
}

}  // namespace ostrel::plugin
