// How the service reads its environment switches. Whoever mounts the service may inject its own
// reader (two services in one process can then differ in nothing else); without one, the
// process environment is read. The switches are read again on every call, never cached.
// Database-free: the tool catalog's client copy reads the same switch.
#ifndef OSTREL_CORE_ENV_H_
#define OSTREL_CORE_ENV_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/platform/system.h"

namespace ostrel::core {

// The value of a variable, or nullopt when it is unset.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

// Reads `name` through `env`, or from the process environment when `env` is empty.
inline std::optional<std::string> ReadEnv(const EnvReader& env, std::string_view name) {
  if (env) {
    return env(name);
  }
  return platform::GetEnv(std::string(name));
}

// The variable's value in the process environment, or "" when it is unset.
inline std::string EnvText(std::string_view name) { return ReadEnv({}, name).value_or(""); }

inline constexpr std::string_view kMessageProtectionVariable = "MESSAGE_PROTECTION_ENABLED";
inline constexpr std::string_view kSharingCacheKeyVariable = "SHARING_CACHE_KEY";

// Message protection is on only while its variable is exactly "true": another letter case,
// blanks or a digit leave it off.
inline bool MessageProtectionOn(const EnvReader& env) {
  auto v = ReadEnv(env, kMessageProtectionVariable);
  return v && *v == "true";
}

}  // namespace ostrel::core

#endif  // OSTREL_CORE_ENV_H_
