// The client behind a reverse proxy. A request that reaches the server from a trusted proxy
// names its client in `Forwarded` (RFC 7239) or `X-Forwarded-For`; from anyone else those
// headers are the client's own words and are ignored, or every per-address limit would be the
// client's to choose.
#ifndef OSTREL_HTTP_FORWARDED_H_
#define OSTREL_HTTP_FORWARDED_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::http {

// An IP network: an address (IPv4 kept in its IPv4-mapped IPv6 form) and a prefix length.
struct IpNetwork {
  std::array<uint8_t, 16> address{};
  int prefix = 128;  // of the 128 bits (an IPv4 /24 is 96 + 24)
  [[nodiscard]] bool Contains(const std::array<uint8_t, 16>& a) const;
};

// "10.0.0.0/8", "192.0.2.7" (one address), "fd00::/8", "::1": a comma list, blanks allowed.
// A malformed item, or a prefix longer than the family allows, is the error text.
tl::expected<std::vector<IpNetwork>, std::string> ParseNetworks(std::string_view list);

// An address in the form above, from its text ("192.0.2.7", "::ffff:192.0.2.7", "2001:db8::1").
std::optional<std::array<uint8_t, 16>> ParseIp(std::string_view text);

// The client of a request that arrived from `peer`: `peer` itself unless it lies in `trusted`;
// then the hops the proxies recorded (the `Forwarded` "for=" values when that header is
// present, else `X-Forwarded-For`), read from the nearest back, and the first one that is not
// a trusted proxy is the client. Where that hop is no address ("unknown", an obfuscated name),
// or every hop is trusted, the last trusted hop that recorded it stands in. Addresses are
// returned as the server prints them (IPv4-mapped IPv6 as IPv4).
std::string ForwardedClient(const std::vector<std::pair<std::string, std::string>>& headers,
                            const std::string& peer, const std::vector<IpNetwork>& trusted);

// Whether the address text lies in one of `trusted`.
bool IsTrusted(const std::string& address, const std::vector<IpNetwork>& trusted);

}  // namespace ostrel::http

#endif  // OSTREL_HTTP_FORWARDED_H_
