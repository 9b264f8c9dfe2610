/*
 * Applies the name and profile limits and recognises a Quilm grant by its resource URL.
 */
#include "core/accounts/agent.h"

#include "core/common/text.h"
#include "core/common/url.h"

namespace ostrel::core {

bool validName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameBytes && !HasNUL(name);
}

Error invalidName() {
  return Fail(400, "invalid_name", "Use a name between 1 and 80 characters.");
}

Result<std::string> NormalizeProfile(std::string_view profile) {
  std::string_view p = TrimSpace(profile);
  // Counted after trimming and in code points, so white space around a 2,000-character profile
  // does no harm.
  if (!ValidUTF8(p) || HasNUL(p) || CountRunes(p) > kMaxProfileRunes) {
    return Failure(400, "invalid_profile", "Use an agent profile of at most 2000 characters.");
  }
  return std::string(p);
}

bool IsQuilmAuthorization(const Agent& agent) {
  auto u = ParseURL(agent.OAuthResource);
  if (!u) {
    return false;
  }
  // The first match decides: "?profile=a&profile=quilm" gives false.
  for (const auto& [key, value] : ParseQuery(u->rawQuery).pairs) {
    if (key == "profile") {
      return value == "quilm";
    }
  }
  return false;
}

}  // namespace ostrel::core
