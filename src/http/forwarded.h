// The client behind a reverse proxy. A request that reaches the server from a trusted proxy
// names its client in the one header that proxy writes: `X-Forwarded-For` (the usual one), or
// `Forwarded` (RFC 7239), or another the operator names. Every other forwarding header on such
// a request is the client's own words, passed on by a proxy that does not touch it, and from
// anyone but a trusted proxy all of them are: they are ignored, or every per-address limit would
// be the client's to choose.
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

// The header a trusted proxy writes unless the operator names another.
inline constexpr std::string_view kDefaultForwardedHeader = "X-Forwarded-For";

// Whether `name` can name the proxy's header: an HTTP token.
bool ValidHeaderName(std::string_view name);

// The client of a request that arrived from `peer`: `peer` itself unless it lies in `trusted`;
// then the hops the proxies recorded in `header` alone (its "for=" values when it is
// `Forwarded`, else a comma list of addresses), read from the nearest back, and the first one
// that is not a trusted proxy is the client. Where that hop is no address ("unknown", an
// obfuscated name), or every hop is trusted, the last trusted hop that recorded it stands in.
// Addresses are returned as the server prints them (IPv4-mapped IPv6 as IPv4).
std::string ForwardedClient(const std::vector<std::pair<std::string, std::string>>& headers,
                            const std::string& peer, const std::vector<IpNetwork>& trusted,
                            std::string_view header = kDefaultForwardedHeader);

// Whether the address text lies in one of `trusted`.
bool IsTrusted(const std::string& address, const std::vector<IpNetwork>& trusted);

// The client as per-client counts take it: an IPv4 address as given (one written as an
// IPv4-mapped IPv6 address, "::ffff:1.2.3.4", as "1.2.3.4"), an IPv6 address by its /64 in one
// canonical spelling ("2001:db8:1:2::/64"), since a single host is commonly handed a whole /64.
// Anything that is not an address comes back unchanged.
[[nodiscard]] std::string AddressKey(std::string_view address);

// The client's network: an IPv4 address by its /24 ("1.2.3.0/24"), an IPv6 address by its /64
// as AddressKey. Anything else unchanged.
[[nodiscard]] std::string NetworkKey(std::string_view address);

}  // namespace ostrel::http

#endif  // OSTREL_HTTP_FORWARDED_H_
