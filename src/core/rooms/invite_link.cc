/*
 * Makes invitation tokens and links, and turns what a user pastes back into a token. A link
 * carries its token after the #, a part that browsers do not send to the server. Reading accepts a
 * bare token or a link whose scheme and host match the service's own address, and works on text
 * alone, without a database.
 */
#include "core/rooms/invite_link.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/base64.h"
#include "base/ids.h"
#include "core/common/text.h"
#include "core/common/url.h"

namespace ostrel::core {
namespace {

Error invalidFormat() {
  return Fail(400, "invalid_invite_format",
              "Provide the complete Ostrel invite link, including everything after #, or its "
              "invite token.");
}

}  // namespace

std::string inviteSecret() { return Base64Encode(RandomBytes(16), Base64::kUrlRaw); }

std::string inviteURL(std::string_view baseURL, std::string_view token) {
  return std::string(baseURL) + "/join#" + std::string(token);
}

Result<std::string> inviteTokenFrom(std::string_view input, std::string_view baseURL) {
  std::string_view text = TrimSpace(input);
  // Tested before the shape of the input, so such an invitation gets its own answer instead of a
  // format error.
  if (text.find(".e2ee.") != std::string_view::npos) {
    return Failure(409, "encryption_required",
                   "Use the E2EE plugin or sidecar with this complete pinned invitation.");
  }
  if (text.empty()) {
    return tl::unexpected(invalidFormat());
  }
  // None of these characters means a bare token; a single one makes the input count as a link.
  if (text.find_first_of("/#?:") == std::string_view::npos) {
    return std::string(text);
  }
  auto link = ParseURL(text);
  if (!link || link->hasUser || link->path != "/join" || link->host.empty() ||
      link->fragment.empty()) {
    return tl::unexpected(invalidFormat());
  }
  std::string scheme = AsciiLower(link->scheme);
  if (scheme != "http" && scheme != "https") {
    return tl::unexpected(invalidFormat());
  }
  auto base = ParseURL(baseURL);
  if (!base || AsciiLower(base->scheme) != scheme ||
      AsciiLower(base->host) != AsciiLower(link->host)) {
    return Failure(400, "wrong_invite_server",
                   "This invitation is for another Ostrel server. Connect to the server in the "
                   "invitation link.");
  }
  auto query = ParseQuery(link->rawQuery);
  if (!query.ok || !query.pairs.empty()) {
    return tl::unexpected(invalidFormat());
  }
  return link->fragment;
}

std::string verificationPhrase(std::string_view hex) {
  static constexpr std::array<std::string_view, 16> kWords = {
      "amber", "birch", "cedar", "coral", "dawn",  "fern",  "grove", "harbor",
      "iris",  "jade",  "kite",  "lake",  "maple", "north", "olive", "pebble"};
  std::string out;
  for (size_t i = 0; i < 6; ++i) {
    char c = hex[i];
    // '7' gives 7, "harbor"; 'a' gives 10, "kite". So "3fa07c" reads
    // coral-pebble-kite-amber-harbor-maple.
    int v = c <= '9' ? c - '0' : c - 'a' + 10;
    if (i > 0) {
      out += '-';
    }
    out += kWords[static_cast<size_t>(v) & 0xF];
  }
  return out;
}

}  // namespace ostrel::core
