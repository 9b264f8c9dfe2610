// Checks of caller-supplied JSON that service and client share.
#ifndef OSTREL_CORE_METADATA_H_
#define OSTREL_CORE_METADATA_H_

#include <string_view>

#include "core/common/error.h"

namespace ostrel::core {

inline constexpr size_t kMaxMetadataBytes = 16384;
inline constexpr int kMaxMetadataDepth = 16;

// Accepts any JSON value of at most 16,384 bytes whose nesting stays within 16 levels (the
// top-level value is level 0; a value deeper than 16 fails). 400 invalid_metadata otherwise.
Result<void> checkJSON(std::string_view raw);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_METADATA_H_
