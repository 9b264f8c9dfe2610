// `ostrel encryption-check`: proves that this device can take part in encrypted rooms by making
// a fresh device identity and asking the MLS module for a key package with it, and names the
// protocol and implementation as the module itself states them ("unknown" when it does not).
// Nothing is saved.
#ifndef OSTREL_CLI_ENCRYPTION_CHECK_H_
#define OSTREL_CLI_ENCRYPTION_CHECK_H_

#include <string>

#include <tl/expected.hpp>

#include "base/json.h"

namespace ostrel::cli {

// {"ok": true, "protocol": ..., "implementation": ...} or the failure.
tl::expected<JSON, std::string> EncryptionCheck();

}  // namespace ostrel::cli

#endif  // OSTREL_CLI_ENCRYPTION_CHECK_H_
