/*
 * Brings address text into one 16-byte form, so IPv4 and IPv6 go through the same prefix matching,
 * and works out from it which client a request came from. ParseNetworks builds the trusted list
 * through ParseIp. ForwardedClient tests the peer against that list first, and reads the header's
 * hops from the back only when the peer matches. AddressKey and NetworkKey start from the same
 * parsed bytes but end in text for grouping clients. No state is kept between calls.
 */
#include "http/forwarded.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/platform/net.h"
#include "base/record.h"

namespace ostrel::http {

namespace {

// Hops read from one request at most: the headers are bounded, and no real chain is longer.
constexpr size_t kMaxHops = 64;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// The pieces are views into the text behind `s`, which must outlive them. Empty pieces are kept:
// "a,,b" gives three, and empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    out.push_back(trim(s.substr(0, at)));
    if (at == std::string_view::npos) {
      return out;
    }
    s.remove_prefix(at + 1);
  }
}

bool isMappedV4(const std::array<uint8_t, 16>& ip) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

std::string print(const std::array<uint8_t, 16>& a) {
  char out[INET6_ADDRSTRLEN] = {};
  if (isMappedV4(a)) {
    inet_ntop(AF_INET, a.data() + 12, out, sizeof out);
  } else {
    inet_ntop(AF_INET6, a.data(), out, sizeof out);
  }
  return out;
}

// The address of one recorded hop: "192.0.2.7", "192.0.2.7:4711", "[2001:db8::1]:4711",
// "2001:db8::1", quoted or not. Nothing for "unknown", an obfuscated name or anything else.
std::optional<std::array<uint8_t, 16>> hopAddress(std::string_view v) {
  v = trim(v);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
  }
  // Brackets part the address from a port: "[2001:db8::1]:4711" yields the 11 characters between
  // them, and what follows the bracket is ignored.
  if (!v.empty() && v.front() == '[') {
    auto end = v.find(']');
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    return ParseIp(v.substr(1, end - 1));
  }
  if (std::count(v.begin(), v.end(), ':') == 1) {
    v = v.substr(0, v.find(':'));  // IPv4 with a port
  }
  return ParseIp(v);
}

std::string dottedV4(const std::array<uint8_t, 16>& ip, bool network) {
  return std::to_string(ip[12]) + "." + std::to_string(ip[13]) + "." + std::to_string(ip[14]) +
         (network ? ".0/24" : "." + std::to_string(ip[15]));
}

// An IPv6 address by its /64: the network half kept, the interface half zeroed.
std::string v6Network(std::array<uint8_t, 16> ip, std::string_view original) {
  // `ip` is a by-value copy, so the caller's address keeps its lower 8 bytes.
  std::fill(ip.begin() + 8, ip.end(), 0);
  std::array<char, INET6_ADDRSTRLEN> out{};
  if (inet_ntop(AF_INET6, ip.data(), out.data(), out.size()) == nullptr) {
    return std::string(original);
  }
  return std::string(out.data()) + "/64";
}

bool inAny(const std::array<uint8_t, 16>& a, const std::vector<IpNetwork>& nets) {
  return std::any_of(nets.begin(), nets.end(), [&](const IpNetwork& n) { return n.Contains(a); });
}

}  // namespace

bool IpNetwork::Contains(const std::array<uint8_t, 16>& a) const {
  // Compares whole bytes while 8 or more bits remain, then the leading bits of one more. An IPv4
  // /20 is stored as 116: 14 full bytes, then 4 bits under mask 0xf0. A prefix of 0 compares
  // nothing and matches every address.
  int bits = prefix;
  for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (address[i] & mask)) {
      return false;
    }
  }
  return true;
}

std::optional<std::array<uint8_t, 16>> ParseIp(std::string_view text) {
  char buf[INET6_ADDRSTRLEN + 1] = {};
  // inet_pton reads up to a NUL, which a string_view need not have, hence the copy into a zeroed
  // buffer with room left for the terminator. An embedded NUL is refused, since the parse would
  // end there and ignore the rest.
  if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::memcpy(buf, text.data(), text.size());
  std::array<uint8_t, 16> out{};
  in_addr v4;
  if (inet_pton(AF_INET, buf, &v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, buf, &v6) == 1) {
    std::memcpy(out.data(), v6.s6_addr, 16);
    return out;
  }
  return std::nullopt;
}

tl::expected<std::vector<IpNetwork>, std::string> ParseNetworks(std::string_view list) {
  std::vector<IpNetwork> out;
  for (std::string_view item : split(list, ',')) {
    if (item.empty()) {
      continue;
    }
    const auto bad = [&] {
      return tl::unexpected("\"" + std::string(item) +
                            "\" is not an IP address or network such as 10.0.0.0/8 or fd00::/8");
    };
    std::string_view addr = item;
    std::optional<int> prefix;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      addr = item.substr(0, slash);
      std::string_view p = item.substr(slash + 1);
      int v = -1;
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
      // from_chars stops quietly at the first character it cannot use, so the end check is what
      // refuses "8x". It also accepts a minus sign, hence the test for v < 0.
      if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v < 0) {
        return bad();
      }
      prefix = v;
    }
    auto ip = ParseIp(addr);
    if (!ip) {
      return bad();
    }
    const bool v4 = addr.find(':') == std::string_view::npos;
    const int width = v4 ? 32 : 128;
    if (prefix.value_or(width) > width) {
      return bad();
    }
    out.push_back(IpNetwork{*ip, (v4 ? 96 : 0) + prefix.value_or(width)});
  }
  return out;
}

bool IsTrusted(const std::string& address, const std::vector<IpNetwork>& trusted) {
  if (trusted.empty()) {
    return false;
  }
  auto ip = ParseIp(address);
  return ip && inAny(*ip, trusted);
}

std::string AddressKey(std::string_view address) {
  auto ip = ParseIp(address);
  if (!ip) {
    return std::string(address);
  }
  return isMappedV4(*ip) ? dottedV4(*ip, false) : v6Network(*ip, address);
}

std::string NetworkKey(std::string_view address) {
  auto ip = ParseIp(address);
  if (!ip) {
    return std::string(address);
  }
  return isMappedV4(*ip) ? dottedV4(*ip, true) : v6Network(*ip, address);
}

bool ValidHeaderName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) {
           // Where char is signed, bytes from 0x80 up would be negative; as unsigned they fail the
           // upper bound. Space, control characters and DEL fail too.
           const auto u = static_cast<unsigned char>(c);
           return u > 0x20 && u < 0x7F &&
                  std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
         });
}

std::string ForwardedClient(const std::vector<std::pair<std::string, std::string>>& headers,
                            const std::string& peer, const std::vector<IpNetwork>& trusted,
                            std::string_view header) {
  if (!IsTrusted(peer, trusted)) {
    return peer;
  }
  // The hops in the order the proxies appended them, the nearest last. Several header lines
  // of one name read as one list.
  const bool standard = AsciiEqualFold(header, "Forwarded");
  // These views point into the strings of `headers`, so they stay valid for the whole call.
  std::vector<std::string_view> hops;
  for (const auto& [name, value] : headers) {
    if (!AsciiEqualFold(name, header)) {
      continue;
    }
    if (standard) {
      for (std::string_view element : split(value, ',')) {
        for (std::string_view pair : split(element, ';')) {
          auto eq = pair.find('=');
          if (eq != std::string_view::npos && AsciiEqualFold(trim(pair.substr(0, eq)), "for")) {
            hops.push_back(pair.substr(eq + 1));
          }
        }
      }
    } else {
      for (std::string_view hop : split(value, ',')) {
        hops.push_back(hop);
      }
    }
  }
  // With no hops recorded, the loop does not run and the peer's own text is returned.
  std::string client = peer;
  size_t seen = 0;
  for (auto it = hops.rbegin(); it != hops.rend() && seen < kMaxHops; ++it, ++seen) {
    auto ip = hopAddress(*it);
    if (!ip) {
      break;  // the proxy that recorded it could not say: it stands in for its client
    }
    client = print(*ip);
    if (!inAny(*ip, trusted)) {
      break;
    }
  }
  return client;
}

}  // namespace ostrel::http
