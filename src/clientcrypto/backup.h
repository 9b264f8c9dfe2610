// The history backup: the sealed archive of message keys and read texts copied into one file
// that the user keeps apart from the history key, and its restore into a device that joined
// anew. Neither touches the MLS session state nor talks to the service.
#ifndef OSTREL_CLIENTCRYPTO_BACKUP_H_
#define OSTREL_CLIENTCRYPTO_BACKUP_H_

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/json.h"
#include "client/config.h"

namespace ostrel::clientcrypto {

inline constexpr size_t kMaxHistoryBackup = 134'217'728;

inline constexpr std::string_view kBackupNeedsMLS =
    "history backup requires an initialized MLS workspace";
inline constexpr std::string_view kBackupNeedsPath = "choose a private history backup path";
inline constexpr std::string_view kBackupNext =
    "Keep the history key in separate private backup storage. This archive contains no live "
    "session state. After reinstalling, join as a new verified device and import this archive "
    "using the saved key file.";
inline constexpr std::string_view kRestoreNeedsMLS =
    "join the encrypted workspace with a new verified device before importing history";
inline constexpr std::string_view kBackupTooLarge = "history backup exceeds limit";
inline constexpr std::string_view kBackupForeign =
    "history backup belongs to another workspace or protocol";
inline constexpr std::string_view kRecoveryKeyInsecure =
    "history recovery key must be an owner-only regular file";
inline constexpr std::string_view kRecoveryKeyInvalid = "invalid history recovery key";
inline constexpr std::string_view kBadEntryIdentity = "invalid history entry identity";
inline constexpr std::string_view kBackupAuthFailed =
    "history backup authentication failed; check its recovery key";
inline constexpr std::string_view kBadArchivedContent = "invalid archived content";

// Writes the archive of the state `cfg` names to a new owner-only file at `out`:
// {path, entries, history_key_path, next}. The file appears under `out` only once complete and
// on disk (WriteNewPrivateFile); an existing `out` is never replaced. Only values that open under
// the history key are written; what damage kept from the backup is said in `unreadable_records`
// (the archive values lost, where counted), `unreadable` (one entry per record it can name, one
// per damaged file for the rest, with `lost_bytes` where its records were never counted) and
// `warning`, and on standard error.
tl::expected<JSON, std::string> backupHistory(const ContextPtr& ctx, const std::string& out,
                                              const client::Config& cfg);

// Imports a backup sealed under the key in `keyFile` (this device's own key file when empty):
// {restored_entries, session_state_restored: false}. An entry is restored where this device
// holds no value for it, or holds one that does not open under its history key (damaged), which
// the backup's then replaces. Entries that do not open are left out and counted
// (`unreadable_entries`, `warning`, and on standard error); when none opens, the key is the
// wrong one and nothing is imported. Any other fault in the backup imports nothing.
tl::expected<JSON, std::string> restoreHistory(const ContextPtr& ctx, const std::string& file,
                                               const std::string& keyFile,
                                               const client::Config& cfg);

}  // namespace ostrel::clientcrypto

#endif  // OSTREL_CLIENTCRYPTO_BACKUP_H_
