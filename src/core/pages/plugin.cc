/*
 * Decides a text search by substring, so word order and inner spacing count.
 */
#include "core/pages/plugin.h"

#include "core/common/text.h"

namespace ostrel::core {

bool PluginQueryMatch(std::string_view query, const std::vector<std::string>& texts) {
  const std::string q = AsciiLower(TrimSpace(query));
  if (q.empty()) {
    return true;
  }
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) {
      joined += ' ';
    }
    joined += texts[i];
  }
  // Query "b C" matches {"ab", "cd"}: "ab cd" contains "b c" across the join.
  return AsciiLower(joined).find(q) != std::string::npos;
}

}  // namespace ostrel::core
