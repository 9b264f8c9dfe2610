// The MIME type of an attachment from its first bytes, by the WHATWG MIME Sniffing Standard's
// rules for a resource whose type is unknown (the scriptable patterns included). Database-free:
// the client links it to label files the same way the service does.
#ifndef OSTREL_HTTPAPI_MIME_SNIFF_H_
#define OSTREL_HTTPAPI_MIME_SNIFF_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::httpapi {

// How many leading bytes the rules look at; more are ignored.
inline constexpr size_t kSniffBytes = 512;

// The essence of the sniffed type ("image/png", "text/plain", ...), or
// "application/octet-stream" when no rule matches and the bytes look binary.
[[nodiscard]] std::string SniffMIME(std::string_view data);

}  // namespace ostrel::httpapi

#endif  // OSTREL_HTTPAPI_MIME_SNIFF_H_
