// Attachments of encrypted channels: a file is sealed on this device as an envelope of kind
// "file" and the service stores that envelope as an ordinary blob named "encrypted.age". The
// blob's identifier follows from the envelope, so the uploader checks the service filed it where
// the envelope says and a downloader checks it got the blob it asked for. The file's own name
// and media type travel inside the sealed plaintext.
#ifndef OSTREL_CLIENTCRYPTO_FILES_H_
#define OSTREL_CLIENTCRYPTO_FILES_H_

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/bytes.h"
#include "base/context.h"
#include "base/json.h"
#include "client/config.h"
#include "clientcrypto/messages.h"
#include "clientcrypto/state.h"
#include "core/messages/message.h"
#include "e2ee/envelope.h"

namespace ostrel::clientcrypto {

inline constexpr size_t kMaxUploadFile = 10'485'760;
inline constexpr size_t kMaxFileName = 200;
// A blob is read one byte past what is accepted, so that an oversized one is seen as such.
inline constexpr size_t kMaxBlobRead = 16'777'217;
inline constexpr size_t kMaxSealedBlob = 16'777'216;
inline constexpr size_t kMaxFilePlaintextV1 = 10'486'784;
inline constexpr size_t kMaxFileHeaderLine = 1'024;
inline constexpr std::string_view kSealedFileName = "encrypted.age";

inline constexpr std::string_view kBadUpload = "invalid attachment name or size";
inline constexpr std::string_view kUploadMoved = "server changed encrypted attachment identity";
inline constexpr std::string_view kBadBlobID = "invalid attachment ID";
inline constexpr std::string_view kBadSealedFile = "invalid encrypted attachment";
inline constexpr std::string_view kFileContextChanged = "encrypted attachment context was modified";
inline constexpr std::string_view kBadOpenedFile = "invalid decrypted attachment";

// A file as opened: its record (the plaintext's name, type and length) and its content.
struct OpenedFile {
  core::Attachment Record;
  std::string Content;
};

// "blob_" and the envelope's message identifier without its "msg_".
[[nodiscard]] std::string fileBlobID(const e2ee::Envelope& envelope);

// The sealed plaintext of a file: the canonical header {"mime","name"}, a line feed, the bytes.
[[nodiscard]] std::string filePlaintext(std::string_view name, std::string_view mime,
                                        std::string_view content);
// Splits a decrypted file plaintext back into name, type and content (the record's ID left
// empty); kBadOpenedFile for anything malformed or over its limits.
tl::expected<OpenedFile, std::string> parseFilePlaintext(std::string_view plain);

// Seals and uploads a file to `channel` (plain channels get the raw bytes, and need no state:
// an empty state with no lock is fine there). The record describes the plaintext file.
tl::expected<JSON, std::string> cryptoUpload(const ContextPtr& ctx, CryptoState& state,
                                             std::string_view channel, std::string_view name,
                                             const client::Config& cfg, std::string_view bytes);

// cryptoUpload of a file to `channel` in the state `cfg` names, under withCrypto after
// ensureCrypto; a "ch_plain_" channel goes out without loading or locking any state.
tl::expected<JSON, std::string> uploadToChannel(const ContextPtr& ctx, std::string_view channel,
                                                std::string_view name, const client::Config& cfg,
                                                std::string_view bytes);

// A blob as the service sent it, read to its end but no further than kMaxBlobRead bytes, with
// the record its reply describes: the identifier, the `filename` of Content-Disposition (empty
// when absent or unreadable), the Content-Type and the number of bytes read.
struct FetchedBlob {
  core::Attachment Record;
  std::string Body;
};

// GET /blobs/<blobID as one path segment> through the unrouted REST layer.
tl::expected<FetchedBlob, std::string> fetchBlob(const ContextPtr& ctx, std::string_view blobID,
                                               const client::Config& cfg);

// Fetches a blob and, unless it is plain, verifies and opens it (openCryptoFile). `channel` may
// be empty.
tl::expected<OpenedFile, MessageError> cryptoDownload(const ContextPtr& ctx, CryptoState& state,
                                                      std::string_view blobID,
                                                      std::string_view channel,
                                                      const client::Config& cfg);

// Verifies and opens a sealed blob fetched as `blobID`; `channel`, when not empty, must be the
// envelope's. Failures are kVerdict for the blob itself, kPredates for a file sealed before this
// device could read it, kFailure for trust, state or network.
tl::expected<OpenedFile, MessageError> openCryptoFile(const ContextPtr& ctx, CryptoState& state,
                                                      std::string_view blobID,
                                                      std::string_view channel,
                                                      const client::Config& cfg,
                                                      std::string_view blob);

// CanonicalJSON(ToGeneric(envelope)), the body of a sealed upload, without taking a file's
// ciphertext (up to 10 MiB, a third more as base64) through a generic value and two writers.
// The envelope is lent: it is the same again on return.
std::string canonicalEnvelope(e2ee::Envelope& envelope);

// openCryptoFile in the state of the envelope's own channel (its own withCrypto, or one item of
// `states`).
tl::expected<OpenedFile, MessageError> openRoomFile(const ContextPtr& ctx, std::string_view blobID,
                                                    std::string_view channel,
                                                    std::string_view blob,
                                                    const client::Config& cfg,
                                                    RoomStates* states = nullptr);

}  // namespace ostrel::clientcrypto

#endif  // OSTREL_CLIENTCRYPTO_FILES_H_
