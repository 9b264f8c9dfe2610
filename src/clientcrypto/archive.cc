#include "clientcrypto/archive.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "e2ee/local_seal.h"

namespace ostrel::clientcrypto {

namespace {

// The domain of the index MAC. Stored indexes depend on it: it never changes.
constexpr std::string_view kIndexLabel = "ostrel-history-index-v01";
static_assert(kIndexLabel.size() == 24);


// HMAC-SHA-256 under one key for many short messages: the keyed context is made once and
// copied per window, so a kilobyte of text does not fetch and key the MAC a thousand times.
class WindowMAC {
 public:
  explicit WindowMAC(const Bytes& key) {
    mac_.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (mac_) {
      keyed_.reset(EVP_MAC_CTX_new(mac_.get()));
    }
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (!keyed_ || EVP_MAC_init(keyed_.get(), key.data(), key.size(), params) != 1) {
      throw std::runtime_error("HMAC-SHA-256 failed");
    }
    msg_.assign(kIndexLabel.begin(), kIndexLabel.end());
    msg_.push_back(0);
  }

  std::array<uint16_t, 3> positions(std::string_view window) {
    msg_.resize(kIndexLabel.size() + 1);
    msg_.insert(msg_.end(), window.begin(), window.end());
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_dup(keyed_.get()),
                                                                  &EVP_MAC_CTX_free);
    uint8_t mac[32];
    size_t n = 0;
    if (!ctx || EVP_MAC_update(ctx.get(), msg_.data(), msg_.size()) != 1 ||
        EVP_MAC_final(ctx.get(), mac, &n, sizeof mac) != 1 || n != sizeof mac) {
      throw std::runtime_error("HMAC-SHA-256 failed");
    }
    std::array<uint16_t, 3> out{};
    for (size_t i = 0; i < 3; ++i) {
      out[i] = static_cast<uint16_t>(((mac[2 * i] << 8) | mac[2 * i + 1]) & 0x7FF);
    }
    return out;
  }

 private:
  struct MacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  };
  struct CtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
  };
  std::unique_ptr<EVP_MAC, MacFree> mac_;
  std::unique_ptr<EVP_MAC_CTX, CtxFree> keyed_;
  Bytes msg_;
};

void setBit(Bytes& index, uint16_t p) { index[p / 8] |= static_cast<uint8_t>(1u << (p % 8)); }
bool hasBit(const Bytes& index, uint16_t p) { return (index[p / 8] >> (p % 8)) & 1u; }

}  // namespace

std::string archiveAAD(const CryptoState& state, const std::string& id) {
  return state.WorkspaceID + "/" + id;
}

std::string archiveID(const e2ee::Envelope& envelope) {
  return envelope.MessageID() + ":" + envelope.PayloadHash;
}

tl::expected<void, std::string> archivePut(CryptoState& state, const Bytes& key,
                                           const Bytes& payload, const client::Config& cfg,
                                           const e2ee::Envelope& envelope) {
  auto history = historyKey(cfg);
  if (!history) {
    return tl::unexpected(history.error());
  }
  const std::string id = archiveID(envelope);
  std::string plain = Encode(ArchiveEntry{key, payload});
  auto sealed = e2ee::SealLocal(*history, e2ee::View(plain), e2ee::View(archiveAAD(state, id)));
  SecureZero(plain);
  if (!sealed) {
    SecureZero(*history);
    return tl::unexpected(sealed.error());
  }
  auto record = historyRecord(state, id);
  if (!record) {
    SecureZero(*history);
    return tl::unexpected(record.error());
  }
  record->Archive = std::move(*sealed);
  if (envelope.Kind == e2ee::kKindMessage && !payload.empty()) {
    EncryptedBody body;
    if (Decode(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
               body)) {
      record->Index = historyIndex(*history, body.Text);
    }
    SecureZero(body.Text);
  }
  SecureZero(*history);
  return state.History.put(std::move(*record));
}

tl::expected<HistoryRecord, std::string> historyRecord(const CryptoState& state,
                                                       const std::string& id) {
  auto found = state.History.get(id);
  if (!found) {
    return tl::unexpected(found.error());
  }
  if (*found) {
    return std::move(**found);
  }
  HistoryRecord r;
  r.ID = id;
  return r;
}

tl::expected<bool, std::string> capsuleConsumed(const CryptoState& state, const std::string& id) {
  auto found = state.History.get(id);
  if (!found) {
    return tl::unexpected(found.error());
  }
  return *found && (*found)->Consumed;
}

tl::expected<void, std::string> markConsumed(CryptoState& state, const std::string& id) {
  auto record = historyRecord(state, id);
  if (!record) {
    return tl::unexpected(record.error());
  }
  if (record->Consumed) {
    return {};
  }
  record->Consumed = true;
  return state.History.put(std::move(*record));
}

std::string archiveDamage(const CryptoState& state, const std::string& id) {
  auto damage = state.History.damageOf(id);
  return damage ? damage->Reason : std::string();
}

tl::expected<ArchiveEntry, std::string> openArchived(const Bytes& historyKey,
                                                     const CryptoState& state,
                                                     const std::string& id, const Bytes& sealed) {
  auto opened = e2ee::OpenLocal(historyKey, sealed, e2ee::View(archiveAAD(state, id)));
  const std::string where = "the record of " + id + " in " +
                            state.History.pathOfKey(id);
  if (!opened) {
    return tl::unexpected(std::string(kArchiveAuthFailed) + ": " + where + " does not open");
  }
  ArchiveEntry entry;
  auto decoded = Decode(std::string_view(reinterpret_cast<const char*>(opened->data()),
                                         opened->size()),
                        entry);
  SecureZero(*opened);
  if (!decoded) {
    SecureZero(entry.Key);
    SecureZero(entry.Payload);
    return tl::unexpected(std::string(kArchiveAuthFailed) + ": " + where + " does not decode");
  }
  return entry;
}

tl::expected<std::optional<Bytes>, std::string> searchIndexOf(const CryptoState& state,
                                                             const std::string& id) {
  auto found = state.History.get(id);
  if (!found) {
    return tl::unexpected(found.error());
  }
  if (!*found || (*found)->Index.empty()) {
    return std::nullopt;
  }
  return std::move((*found)->Index);
}

tl::expected<ArchivedKey, std::string> archiveGet(const CryptoState& state,
                                                  const client::Config& cfg,
                                                  const e2ee::Envelope& envelope) {
  const std::string id = archiveID(envelope);
  auto found = state.History.get(id);
  if (!found) {
    return tl::unexpected(found.error());
  }
  if (!*found || (*found)->Archive.empty()) {
    return ArchivedKey{};
  }
  auto history = historyKey(cfg);
  if (!history) {
    return tl::unexpected(history.error());
  }
  auto opened = openArchived(*history, state, id, (*found)->Archive);
  SecureZero(*history);
  if (!opened) {
    ArchivedKey out;
    out.unreadable = opened.error();
    return out;
  }
  return ArchivedKey{true, std::move(opened->Key), std::move(opened->Payload), {}};
}

std::array<uint16_t, 3> historyIndexPositions(const Bytes& key, std::string_view window) {
  return WindowMAC(key).positions(window);
}

Bytes historyIndex(const Bytes& key, std::string_view text) {
  Bytes index(kHistoryIndexBytes, 0);
  const std::string lower = lowerText(text);
  if (lower.size() < 3) {
    return index;
  }
  WindowMAC mac(key);
  for (size_t i = 0; i + 3 <= lower.size(); ++i) {
    for (uint16_t p : mac.positions(std::string_view(lower).substr(i, 3))) {
      setBit(index, p);
    }
  }
  return index;
}

bool historyIndexMayMatch(const Bytes& index, const Bytes& key, std::string_view query) {
  if (index.size() != kHistoryIndexBytes) {
    return true;
  }
  const std::string lower = lowerText(query);
  if (lower.size() < 3) {
    return true;
  }
  WindowMAC mac(key);
  for (size_t i = 0; i + 3 <= lower.size(); ++i) {
    for (uint16_t p : mac.positions(std::string_view(lower).substr(i, 3))) {
      if (!hasBit(index, p)) {
        return false;
      }
    }
  }
  return true;
}

std::string lowerText(std::string_view text) {
  // ASCII text, by far the most common, needs no detour through UTF-16.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string rejectedEnvelopeID(const e2ee::Envelope& envelope) {
  e2ee::Envelope copy = envelope;
  copy.Ciphertext.reset();
  return e2ee::PayloadHash(e2ee::View(Encode(copy)));
}

tl::expected<JSON, std::string> encryptionRejections(const ContextPtr& ctx,
                                                     const client::Config& cfg) {
  return withCrypto(ctx, cfg, [](CryptoState& s) -> tl::expected<JSON, std::string> {
    std::vector<RejectedMLSMessage> list;
    for (const auto& [id, r] : s.RejectedMessages) {
      list.push_back(r);
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.Seq < b.Seq; });
    JSON out = JSON::array();
    for (const auto& r : list) {
      out.push_back(ToGeneric(r));
    }
    return out;
  });
}

}  // namespace ostrel::clientcrypto
