// Tool results as generic JSON objects. The generic value keeps 64-bit integers exact, so a
// sequence number above 2^53 reaches the MCP client unchanged.
#include "inbox/inbox.h"

namespace ostrel::inbox {

tl::expected<JSON, std::string> inboxWireObjectFromText(std::string_view encoded) {
  auto parsed = ParseGenericJSON(encoded);
  if (!parsed) {
    return tl::unexpected(parsed.error());
  }
  if (!parsed->is_object()) {
    return tl::unexpected("inbox result is a JSON " + std::string(parsed->type_name()) +
                          ", not an object");
  }
  return std::move(*parsed);
}

}  // namespace ostrel::inbox
