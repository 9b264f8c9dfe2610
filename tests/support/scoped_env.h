// Sets an environment variable (or unsets it for nullptr) for one scope and restores what it was.
#ifndef OSTREL_TESTS_SUPPORT_SCOPED_ENV_H_
#define OSTREL_TESTS_SUPPORT_SCOPED_ENV_H_

#include <optional>
#include <string>

#include "base/platform/system.h"

namespace ostrel::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    saved_ = platform::GetEnv(name_);
    set(value);
  }
  ~ScopedEnv() { set(saved_ ? saved_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const char* value) {
    if (value == nullptr) {
      platform::UnsetEnv(name_);
    } else {
      platform::SetEnv(name_, value);
    }
  }
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_SUPPORT_SCOPED_ENV_H_
