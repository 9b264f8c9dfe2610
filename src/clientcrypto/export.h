// The decrypted export: the service's archive of an encrypted workspace rewritten on this device
// with every message and attachment it can open in plaintext, the rest carried over byte for
// byte, and a last entry saying how much stayed sealed. The output holds plaintext: it is made
// owner-only, never over an existing file, and appears under its name only once complete.
#ifndef OSTREL_CLIENTCRYPTO_EXPORT_H_
#define OSTREL_CLIENTCRYPTO_EXPORT_H_

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/context.h"
#include "client/config.h"

namespace ostrel::clientcrypto {

inline constexpr std::string_view kExportIncomplete = "server export was incomplete";
inline constexpr std::string_view kBadExportEntry = "invalid export entry";
inline constexpr std::string_view kBadAttachmentPath = "invalid attachment export path";
inline constexpr std::string_view kExportNote =
    "Entries predating this device and rejected attachments remain ciphertext. Rejected messages "
    "are marked. This export contains plaintext; store it privately.";

// Downloads GET /export and writes the decrypted archive to `out` (a NewPrivateFile: a stopped
// export leaves nothing under `out`, and an existing `out` fails untouched).
tl::expected<void, std::string> cryptoExport(const ContextPtr& ctx, const std::string& out,
                                             const client::Config& cfg);

}  // namespace ostrel::clientcrypto

#endif  // OSTREL_CLIENTCRYPTO_EXPORT_H_
