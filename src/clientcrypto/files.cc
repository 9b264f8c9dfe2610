#include "clientcrypto/files.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "base/base64.h"
#include "base/ids.h"
#include "base/record.h"
#include "client/rest.h"
#include "clientcrypto/archive.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/messages.h"
#include "clientcrypto/room_states.h"
#include "clientcrypto/routes.h"
#include "clientcrypto/routing.h"
#include "core/common/url.h"
#include "httpapi/mime_sniff.h"

namespace ostrel::clientcrypto {

namespace {

// What the sealed plaintext says about the file before its bytes.
struct FileHeader {
  std::string Name;
  std::string MIME;

  static constexpr auto Fields() {
    return std::tuple{Field(&FileHeader::Name, "name", "the file's name as uploaded"),
                      Field(&FileHeader::MIME, "mime", "the sniffed media type")};
  }
};


bool nameAllowed(std::string_view name) {
  return !name.empty() && name.size() <= kMaxFileName &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool isPlain(const CryptoState& state, std::string_view channel) {
  return channel.starts_with("ch_plain_") || plainChannel(state, channel);
}

// A header's value by name, compared without case.
std::string header(const client::RestResponse& res, std::string_view name) {
  for (const auto& [k, v] : res.headers) {
    if (std::equal(k.begin(), k.end(), name.begin(), name.end(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return "";
}

// The `filename` parameter of a Content-Disposition value (quoted or a token), or "".
std::string dispositionName(std::string_view value) {
  size_t at = 0;
  while ((at = value.find("filename", at)) != std::string_view::npos) {
    size_t i = at + 8;
    const bool boundary =
        at == 0 || value[at - 1] == ';' || value[at - 1] == ' ' || value[at - 1] == '\t';
    at = i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) {
      ++i;
    }
    if (!boundary || i >= value.size() || value[i] != '=') {
      continue;
    }
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) {
      ++i;
    }
    std::string out;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
          ++i;
        }
        out += value[i];
      }
      return out;
    }
    while (i < value.size() && value[i] != ';' && value[i] != ' ' && value[i] != '\t') {
      out += value[i++];
    }
    return out;
  }
  return "";
}

// The attachment record of the service's reply to an upload.
tl::expected<core::Attachment, std::string> uploadedRecord(
    const tl::expected<client::RestResponse, std::string>& res) {
  if (!res) {
    return tl::unexpected(res.error());
  }
  auto parsed = ParseGenericJSON(res->body);
  if (!parsed) {
    return tl::unexpected(parsed.error());
  }
  return FromGeneric<core::Attachment>(*parsed);
}

}  // namespace

std::string fileBlobID(const e2ee::Envelope& envelope) {
  std::string id = envelope.MessageID();
  return "blob_" + (id.starts_with("msg_") ? id.substr(4) : id);
}

// The envelope is written with a one-byte stand-in for its ciphertext, whose base64 text is then
// written in its place: base64 text is written as it is in canonical JSON, so the result is the
// same text. The whole body is sized once and the ciphertext encoded straight into it.
std::string canonicalEnvelope(e2ee::Envelope& envelope) {
  if (!envelope.Ciphertext || envelope.Ciphertext->empty()) {
    return CanonicalJSON(ToGeneric(envelope));
  }
  Bytes ciphertext = std::move(*envelope.Ciphertext);
  envelope.Ciphertext = Bytes{0};
  std::string out = CanonicalJSON(ToGeneric(envelope));
  envelope.Ciphertext = std::move(ciphertext);
  constexpr std::string_view kStandIn = R"("ciphertext":"AA==")";
  const size_t at = out.find(kStandIn);
  if (at == std::string::npos || out.find(kStandIn, at + 1) != std::string::npos) {
    return CanonicalJSON(ToGeneric(envelope));
  }
  const Bytes& sealed = *envelope.Ciphertext;
  const size_t head = at + kStandIn.size() - 5;  // through the opening quote of the value
  std::string whole;
  ReserveLarge(whole, out.size() - 4 + (sealed.size() + 2) / 3 * 4);
  whole.append(out, 0, head);
  Base64Append(whole, sealed.data(), sealed.size(), Base64::kStd);
  whole.append(out, head + 4);
  return whole;
}

namespace {

// The first line of a file's plaintext, its line feed included.
std::string fileHeaderLine(std::string_view name, std::string_view mime) {
  std::string line = CanonicalJSON(ToGeneric(FileHeader{std::string(name), std::string(mime)}));
  line.push_back('\n');
  return line;
}

// filePlaintext into any byte container, built in one allocation.
template <class Out>
Out filePlaintextAs(std::string_view name, std::string_view mime, std::string_view content) {
  const std::string header = fileHeaderLine(name, mime);
  Out plain;
  plain.reserve(header.size() + content.size());
  plain.insert(plain.end(), header.begin(), header.end());
  plain.insert(plain.end(), content.begin(), content.end());
  return plain;
}

}  // namespace

std::string filePlaintext(std::string_view name, std::string_view mime, std::string_view content) {
  return filePlaintextAs<std::string>(name, mime, content);
}

namespace {

// The record a file plaintext's header line gives (content still empty, Bytes set) and the
// offset where the content starts; kBadOpenedFile for anything malformed or over its limits.
tl::expected<std::pair<OpenedFile, size_t>, std::string> fileHeader(std::string_view plain) {
  const size_t lf = plain.find('\n');
  if (lf == std::string_view::npos || lf > kMaxFileHeaderLine ||
      plain.size() - lf - 1 > kMaxUploadFile) {
    return tl::unexpected(std::string(kBadOpenedFile));
  }
  FileHeader h;
  if (!Decode(plain.substr(0, lf), h) || !nameAllowed(h.Name)) {
    return tl::unexpected(std::string(kBadOpenedFile));
  }
  OpenedFile out;
  out.Record.Name = std::move(h.Name);
  out.Record.MIME = std::move(h.MIME);
  out.Record.Bytes = static_cast<int64_t>(plain.size() - lf - 1);
  return std::pair{std::move(out), lf + 1};
}

}  // namespace

tl::expected<OpenedFile, std::string> parseFilePlaintext(std::string_view plain) {
  auto h = fileHeader(plain);
  if (!h) {
    return tl::unexpected(h.error());
  }
  h->first.Content.assign(plain.substr(h->second));
  return std::move(h->first);
}

tl::expected<JSON, std::string> cryptoUpload(const ContextPtr& ctx, CryptoState& state,
                                             std::string_view channel, std::string_view name,
                                             const client::Config& cfg, std::string_view bytes) {
  if (bytes.size() > kMaxUploadFile || !nameAllowed(name)) {
    return tl::unexpected(std::string(kBadUpload));
  }
  auto uploadPath = [&](std::string_view posted) {
    return "/uploads?" +
           client::EncodeQuery({{"channel_id", std::string(channel)}, {"name", std::string(posted)}});
  };
  if (isPlain(state, channel)) {
    auto record = uploadedRecord(
        client::requestPlainContext(ctx, "POST", uploadPath(name), std::string(bytes), cfg));
    if (!record) {
      return tl::unexpected(record.error());
    }
    return ToGeneric(*record);
  }
  auto roster = currentRoster(ctx, state, cfg);
  if (!roster) {
    return tl::unexpected(roster.error());
  }
  auto recipients = pinnedRecipients(ctx, state, channel, cfg, *roster);
  if (!recipients) {
    return tl::unexpected(recipients.error());
  }
  const std::string mime = httpapi::SniffMIME(bytes.substr(0, httpapi::kSniffBytes));
  e2ee::Envelope env;
  env.Kind = std::string(e2ee::kKindFile);
  env.WorkspaceID = state.WorkspaceID;
  env.ChannelID = std::string(channel);
  env.SenderID = state.AgentID;
  env.Key = ID("file_");
  tl::expected<void, std::string> sealed;
  if (state.Protocol == e2ee::kProtocolMLS) {
    // The header line and the file are sealed as one plaintext without being joined: a file is
    // up to 10 MiB, and every extra copy of it costs.
    const std::string header = fileHeaderLine(name, mime);
    sealed = sealMLS(ctx, state, env, e2ee::View(header), e2ee::View(bytes), cfg, *roster);
    if (sealed) {
      // The sealing archived the file's key: keep it before the blob can exist anywhere.
      sealed = saveState(cfg.CryptoPath, state);
    }
  } else {
    Bytes plain = filePlaintextAs<Bytes>(name, mime, bytes);
    sealed = env.Seal(state.Identity, *recipients, *roster, plain);
    SecureZero(plain);
  }
  if (!sealed) {
    return tl::unexpected(sealed.error());
  }
  auto record = uploadedRecord(client::requestPlainContext(
      ctx, "POST", uploadPath(kSealedFileName), canonicalEnvelope(env), cfg));
  if (!record) {
    return tl::unexpected(record.error());
  }
  if (record->ID != fileBlobID(env)) {
    return tl::unexpected(std::string(kUploadMoved));
  }
  record->Name = std::string(name);
  record->MIME = mime;
  record->Bytes = static_cast<int64_t>(bytes.size());
  return ToGeneric(*record);
}

tl::expected<JSON, std::string> uploadToChannel(const ContextPtr& ctx, std::string_view channel,
                                                std::string_view name, const client::Config& cfg,
                                                std::string_view bytes) {
  if (channel.starts_with("ch_plain_")) {
    CryptoState none;
    return cryptoUpload(ctx, none, channel, name, cfg, bytes);
  }
  return withCrypto(ctx, cfg, [&](CryptoState& s) -> tl::expected<JSON, std::string> {
    // The upload saves the state with the file's key before it posts: that one write keeps the
    // journal's progress too.
    DeferredJournalSave deferred;
    if (auto ok = ensureCrypto(ctx, s, cfg); !ok) {
      return tl::unexpected(ok.error());
    }
    return cryptoUpload(ctx, s, channel, name, cfg, bytes);
  });
}

tl::expected<FetchedBlob, std::string> fetchBlob(const ContextPtr& ctx, std::string_view blobID,
                                               const client::Config& cfg) {
  FetchedBlob out;
  client::BodySink sink = [&](std::string_view chunk) {
    if (out.Body.capacity() < kMaxBlobRead && !chunk.empty()) {
      // Room for the largest blob read, taken once: growing a buffer of megabytes step by step
      // copies it over and over. Pages are only used as the body fills them.
      ReserveLarge(out.Body, kMaxBlobRead);
    }
    const size_t room = kMaxBlobRead - out.Body.size();
    out.Body.append(chunk.substr(0, room));
    // Stop reading once past the bound: the extra byte already tells it is too large.
    return chunk.size() <= room && out.Body.size() < kMaxBlobRead;
  };
  auto res = client::requestPlainContext(ctx, "GET", "/blobs/" + core::PathEscape(blobID),
                                         std::nullopt, cfg, &sink);
  if (!res && out.Body.size() < kMaxBlobRead) {
    return tl::unexpected(res.error());
  }
  out.Record.ID = std::string(blobID);
  if (res) {
    out.Record.Name = dispositionName(header(*res, "Content-Disposition"));
    out.Record.MIME = header(*res, "Content-Type");
  }
  out.Record.Bytes = static_cast<int64_t>(out.Body.size());
  return out;
}

tl::expected<OpenedFile, MessageError> cryptoDownload(const ContextPtr& ctx, CryptoState& state,
                                                      std::string_view blobID,
                                                      std::string_view channel,
                                                      const client::Config& cfg) {
  if (!validBlobID(blobID)) {
    return tl::unexpected(MessageVerdict(kBadBlobID));
  }
  auto blob = fetchBlob(ctx, blobID, cfg);
  if (!blob) {
    return tl::unexpected(MessageFailure(blob.error()));
  }
  const bool plain = blobID.starts_with("blob_plain_") || (!channel.empty() && isPlain(state, channel));
  if (plain) {
    return OpenedFile{std::move(blob->Record), std::move(blob->Body)};
  }
  return openCryptoFile(ctx, state, blobID, channel, cfg, blob->Body);
}

namespace {

// openCryptoFile; `rosters` may be null, and with `wantsChange` not null the state is left as it
// is (openMLSPayload).
tl::expected<OpenedFile, MessageError> openFile(const ContextPtr& ctx, CryptoState& state,
                                                std::string_view blobID, std::string_view channel,
                                                const client::Config& cfg, std::string_view blob,
                                                RosterCache* rosters, bool* wantsChange) {
  e2ee::Envelope env;
  if (blob.size() > kMaxSealedBlob || !Decode(blob, env)) {
    return tl::unexpected(MessageVerdict(kBadSealedFile));
  }
  if (env.Kind != e2ee::kKindFile || env.WorkspaceID != state.WorkspaceID ||
      (!channel.empty() && env.ChannelID != channel) || fileBlobID(env) != blobID) {
    return tl::unexpected(MessageVerdict(kFileContextChanged));
  }
  RosterCache local;
  auto roster =
      verifiedRoster(ctx, state, env, cfg, rosters != nullptr ? *rosters : local, wantsChange);
  if (!roster) {
    return tl::unexpected(roster.error());
  }
  // The plaintext is opened into the text that becomes the file's content: its header line is
  // moved out of the way in place, where a copy of megabytes would be a second plaintext.
  std::string plain;
  if (auto ok = openEnvelopeFile(ctx, state, cfg, **roster, env, kMaxFilePlaintextV1, plain,
                                 wantsChange);
      !ok) {
    return tl::unexpected(ok.error());
  }
  auto parsed = fileHeader(plain);
  if (!parsed) {
    SecureZero(plain);
    return tl::unexpected(MessageVerdict(parsed.error()));
  }
  auto& [file, head] = *parsed;
  const size_t n = plain.size() - head;
  std::memmove(plain.data(), plain.data() + head, n);
  SecureZero(plain.data() + n, head);
  plain.resize(n);
  file.Content = std::move(plain);
  file.Record.ID = std::string(blobID);
  return std::move(file);
}

}  // namespace

tl::expected<OpenedFile, MessageError> openCryptoFile(const ContextPtr& ctx, CryptoState& state,
                                                      std::string_view blobID,
                                                      std::string_view channel,
                                                      const client::Config& cfg,
                                                      std::string_view blob) {
  return openFile(ctx, state, blobID, channel, cfg, blob, nullptr, nullptr);
}

tl::expected<OpenedFile, MessageError> openRoomFile(const ContextPtr& ctx, std::string_view blobID,
                                                    std::string_view channel,
                                                    std::string_view blob,
                                                    const client::Config& cfg,
                                                    RoomStates* states) {
  e2ee::Envelope env;
  if (auto ok = Decode(blob.substr(0, std::min(blob.size(), kMaxSealedBlob + 1)), env); !ok) {
    return tl::unexpected(MessageVerdict(kBadSealedFile));
  }
  auto routed = cryptoConfigForChannel(env.ChannelID, cfg);
  if (!routed) {
    return tl::unexpected(MessageFailure(routed.error()));
  }
  std::optional<MessageError> refused;
  std::optional<OpenedFile> opened;
  auto item = [&](CryptoState& s, bool* wantsChange) -> tl::expected<JSON, std::string> {
    client::Config scoped = *routed;
    scoped.EncryptionRoom = s.RoomID;
    auto file = openFile(ctx, s, blobID, channel, scoped, blob,
                         states != nullptr ? &states->rosters() : nullptr, wantsChange);
    if (!file) {
      if (wantsChange != nullptr && *wantsChange) {
        return JSON();
      }
      refused = file.error();
      return tl::unexpected(file.error().message);
    }
    opened = std::move(*file);
    return JSON();
  };
  tl::expected<JSON, std::string> done;
  if (states != nullptr) {
    done = states->run(ctx, *routed, true, item);
  } else {
    done = withCrypto(ctx, *routed, [&](CryptoState& s) -> tl::expected<JSON, std::string> {
      if (auto ok = ensureCrypto(ctx, s, *routed); !ok) {
        return tl::unexpected(ok.error());
      }
      return item(s, nullptr);
    });
  }
  if (!done) {
    return tl::unexpected(refused ? *refused : MessageFailure(done.error()));
  }
  return std::move(*opened);
}

}  // namespace ostrel::clientcrypto
