/*
 * Encrypts and decrypts age files held wholly in memory. A random file key is wrapped once per
 * recipient in the header, and two further keys are derived from it: one authenticates the header,
 * the other encrypts the payload. Decryption runs in the same order: parse the header, unwrap the
 * file key, check the header MAC, then open the chunks. Both directions must build salts, labels
 * and nonces identically, so a change on one side needs its match on the other. Derived keys are
 * wiped once they have been used.
 */
#include "e2ee/age.h"

#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/ids.h"

namespace ostrel::e2ee {
namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
// Serves as the HKDF label of the wrap key in both appendStanza and unwrapX25519.
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr size_t kFileKeySize = 16;
constexpr size_t kPayloadNonceSize = 16;
constexpr size_t kChunkSize = 64 * 1024;
// A full line of 64 characters carries exactly 48 bytes.
constexpr size_t kBodyColumns = 64;

// The ChaCha20-Poly1305 nonce of one payload chunk: an 11-byte big-endian counter and a flag byte
// that is 1 only on the final chunk, so truncation at a chunk boundary is detected.
std::array<uint8_t, 12> chunkNonce(uint64_t counter, bool last) {
  std::array<uint8_t, 12> n{};
  // Fills from the low end: counter 258 puts 2 in n[10] and 1 in n[9], leaving the other counter
  // bytes zero.
  for (int i = 10; i >= 0 && counter > 0; --i) {
    n[static_cast<size_t>(i)] = static_cast<uint8_t>(counter & 0xff);
    counter >>= 8;
  }
  n[11] = last ? 1 : 0;
  return n;
}

// The MAC key comes from the file key, so a valid header MAC can only be made by someone who holds
// the file key. The salt is empty and the label "header" separates this key from the payload key.
Bytes headerMAC(ByteView file_key, ByteView header) {
  Bytes key = HKDF(file_key, {}, "header", 32);
  Key32 mac = HMACSHA256(key, header);
  SecureZero(key);
  return Bytes(mac.begin(), mac.end());
}

void appendText(Bytes& out, std::string_view s) {
  size_t at = out.size();
  out.resize(at + s.size());
  std::memcpy(out.data() + at, s.data(), s.size());
}

// Wraps the file key for one recipient and appends the stanza.
std::optional<std::string> appendStanza(Bytes& header, ByteView file_key,
                                        const AgeRecipient& recipient) {
  // A new key pair for each stanza gives every recipient a wrap key of its own, even within one
  // file.
  auto ephemeral = X25519Secret::Generate();
  if (!ephemeral) {
    return "age: X25519 key generation failed";
  }
  const Key32& share = ephemeral->Public();
  auto shared = ephemeral->Agree(recipient.public_key);
  if (!shared) {
    return "age: recipient is a low-order point";
  }
  // The salt is the ephemeral share followed by the recipient key. unwrapX25519 must join them in
  // this same order or it derives another wrap key.
  Bytes salt(share.begin(), share.end());
  salt.insert(salt.end(), recipient.public_key.begin(), recipient.public_key.end());
  Bytes wrap_key = HKDF(*shared, salt, kX25519Label, 32);
  SecureZero(shared->data(), shared->size());
  // A constant nonce is acceptable because each wrap key encrypts a single message, the file key.
  static constexpr std::array<uint8_t, 12> kZeroNonce{};
  Bytes body;
  bool ok = AEADSeal(AEAD::kChaCha20Poly1305, wrap_key, kZeroNonce, file_key, {}, body);
  SecureZero(wrap_key);
  if (!ok) {
    return "age: wrapping the file key failed";
  }
  appendText(header, "-> X25519 ");
  appendText(header, Base64Encode(share.data(), share.size(), Base64::kStdRaw));
  appendText(header, "\n");
  // A 32-byte body is 43 characters: one line, shorter than a full line, so it ends the body.
  appendText(header, Base64Encode(body, Base64::kStdRaw));
  appendText(header, "\n");
  return std::nullopt;
}

// ---- header parsing ----

struct Stanza {
  // These are views into the file's bytes, so a Stanza must not outlive the buffer it was parsed
  // from.
  std::vector<std::string_view> args;  // args[0] is the type
  Bytes body;
};

struct Header {
  std::vector<Stanza> stanzas;
  size_t mac_end = 0;  // bytes covered by the MAC: through "---"
  Bytes mac;
  // Offset of the first byte after the MAC line's LF, where the payload nonce begins.
  size_t payload_start = 0;
};

// Walks the text header and remembers the offset after each line. parseHeader needs these offsets
// to know where the MAC coverage ends and the binary payload starts.
class LineReader {
 public:
  explicit LineReader(ByteView in) : in_(in) {}
  // The next line without its LF; nullopt when no LF follows.
  std::optional<std::string_view> Next() {
    for (size_t i = pos_; i < in_.size(); ++i) {
      if (in_[i] == '\n') {
        std::string_view line(reinterpret_cast<const char*>(in_.data()) + pos_, i - pos_);
        pos_ = i + 1;
        return line;
      }
    }
    return std::nullopt;
  }
  [[nodiscard]] size_t pos() const { return pos_; }

 private:
  ByteView in_;
  size_t pos_ = 0;
};

// Refusing an empty argument also refuses doubled and trailing spaces, since parseHeader splits at
// each single space.
bool isArgument(std::string_view a) {
  if (a.empty()) {
    return false;
  }
  for (char c : a) {
    // Bytes above 126 fail whether char is signed or not: as negative values they are below 33, as
    // positive ones above 126.
    if (c < 33 || c > 126) {
      return false;
    }
  }
  return true;
}

// Reads the version line, then stanzas until the MAC line, and returns without looking at the
// payload. The MAC is only decoded here; AgeDecrypt checks it once it has the file key.
tl::expected<Header, std::string> parseHeader(ByteView file) {
  auto fail = [](std::string_view why) {
    return tl::unexpected("age: malformed header: " + std::string(why));
  };
  LineReader r(file);
  auto version = r.Next();
  if (!version || *version != kVersionLine) {
    return fail("unknown version");
  }
  Header h;
  for (;;) {
    size_t line_start = r.pos();
    auto line = r.Next();
    if (!line) {
      return fail("unexpected end");
    }
    if (line->starts_with("---")) {
      if (h.stanzas.empty()) {
        return fail("no recipient stanzas");
      }
      if (!line->starts_with("--- ")) {
        return fail("malformed MAC line");
      }
      auto mac = Base64Decode(line->substr(4), Base64::kStdRaw);
      if (!mac || mac->size() != 32) {
        return fail("malformed MAC");
      }
      h.mac = std::move(*mac);
      // Covers the three dashes but not the space after them, matching AgeEncrypt, which computes
      // the MAC right after appending "---".
      h.mac_end = line_start + 3;
      h.payload_start = r.pos();
      return h;
    }
    if (!line->starts_with("-> ")) {
      return fail("unexpected line");
    }
    Stanza s;
    std::string_view rest = line->substr(3);
    for (;;) {
      size_t sp = rest.find(' ');
      // When no space is left, sp is npos and substr takes the whole remainder as the last
      // argument.
      std::string_view arg = rest.substr(0, sp);
      if (!isArgument(arg)) {
        return fail("malformed stanza arguments");
      }
      s.args.push_back(arg);
      if (sp == std::string_view::npos) {
        break;
      }
      rest = rest.substr(sp + 1);
    }
    // The body: full 64-column lines, ended by a shorter (possibly empty) line.
    for (;;) {
      auto body_line = r.Next();
      if (!body_line || body_line->size() > kBodyColumns) {
        return fail("malformed stanza body");
      }
      // Lines can be decoded one at a time because a full line is a whole number of base64 groups.
      auto chunk = Base64Decode(*body_line, Base64::kStdRaw);
      if (!chunk) {
        return fail("malformed stanza body");
      }
      s.body.insert(s.body.end(), chunk->begin(), chunk->end());
      // A body of exactly 48 bytes fills one line, so an empty line must follow to end it. Without
      // that line the parser would take the next header line as more body.
      if (body_line->size() < kBodyColumns) {
        break;
      }
    }
    h.stanzas.push_back(std::move(s));
  }
}

// Unwraps the file key from an X25519 stanza addressed to `identity`. nullopt (with no error)
// when the stanza is for someone else.
tl::expected<std::optional<Bytes>, std::string> unwrapX25519(const Stanza& s,
                                                             const X25519Secret& identity) {
  // A stanza of the wrong shape is an error, unlike one that simply does not open.
  if (s.args.size() != 2 || s.body.size() != kFileKeySize + kAEADTagSize) {
    return tl::unexpected(std::string("age: malformed X25519 stanza"));
  }
  auto share_bytes = Base64Decode(s.args[1], Base64::kStdRaw);
  if (!share_bytes || share_bytes->size() != 32) {
    return tl::unexpected(std::string("age: malformed X25519 stanza"));
  }
  Key32 share{};
  std::copy(share_bytes->begin(), share_bytes->end(), share.begin());
  auto shared = identity.Agree(share);
  if (!shared) {
    return tl::unexpected(std::string("age: X25519 stanza has a low-order share"));
  }
  // The share was copied into `share` above, so its buffer can be reused as the start of the salt.
  Bytes salt = std::move(*share_bytes);
  const Key32& mine = identity.Public();
  salt.insert(salt.end(), mine.begin(), mine.end());
  Bytes wrap_key = HKDF(*shared, salt, kX25519Label, 32);
  SecureZero(shared->data(), shared->size());
  static constexpr std::array<uint8_t, 12> kZeroNonce{};
  Bytes file_key;
  bool ok = AEADOpen(AEAD::kChaCha20Poly1305, wrap_key, kZeroNonce, s.body, {}, file_key);
  SecureZero(wrap_key);
  // The stanza does not say whom it is for, so a failed tag is read as "not for this identity" and
  // the caller tries the next one.
  if (!ok) {
    return std::optional<Bytes>();
  }
  return std::optional<Bytes>(std::move(file_key));
}

}  // namespace

tl::expected<Bytes, std::string> AgeEncrypt(ByteView plaintext,
                                            std::span<const AgeRecipient> recipients) {
  if (recipients.empty()) {
    return tl::unexpected(std::string("age: no recipients"));
  }
  Bytes file_key = RandomBytes(kFileKeySize);
  // Used only to size the buffer. It may be one too many: 65536 bytes give 2 here, but the loop
  // below writes a single chunk.
  size_t chunks = plaintext.size() / kChunkSize + 1;
  Bytes out;
  // A stanza takes 10 + 43 + 1 + 43 + 1 = 98 bytes, within the 112 reserved for each recipient.
  out.reserve(64 + recipients.size() * 112 + 64 + kPayloadNonceSize + plaintext.size() +
              chunks * kAEADTagSize);
  appendText(out, kVersionLine);
  appendText(out, "\n");
  for (const auto& r : recipients) {
    if (auto err = appendStanza(out, file_key, r)) {
      SecureZero(file_key);
      return tl::unexpected(*err);
    }
  }
  // Must be appended before the MAC is computed, because the MAC covers everything through these
  // dashes.
  appendText(out, "---");
  Bytes mac = headerMAC(file_key, out);
  appendText(out, " ");
  appendText(out, Base64Encode(mac, Base64::kStdRaw));
  appendText(out, "\n");

  Bytes nonce = RandomBytes(kPayloadNonceSize);
  out.insert(out.end(), nonce.begin(), nonce.end());
  // The random nonce is the HKDF salt. It is written in clear ahead of the chunks so that the
  // reader can derive the same key.
  Bytes payload_key = HKDF(file_key, nonce, "payload", 32);
  SecureZero(file_key);
  size_t pos = 0;
  uint64_t counter = 0;
  bool last = false;
  // Runs at least once, so empty plaintext still yields one final chunk holding just a tag. 65536
  // bytes make one chunk flagged last; 65537 make a full chunk and a final one of 1 byte.
  while (!last) {
    size_t take = std::min(kChunkSize, plaintext.size() - pos);
    last = pos + take == plaintext.size();
    auto n = chunkNonce(counter++, last);
    if (!AEADSeal(AEAD::kChaCha20Poly1305, payload_key, n, plaintext.subspan(pos, take), {}, out)) {
      SecureZero(payload_key);
      return tl::unexpected(std::string("age: payload encryption failed"));
    }
    pos += take;
  }
  SecureZero(payload_key);
  return out;
}

// Returns either the whole plaintext or an error, never the part decrypted before a failure.
tl::expected<Bytes, AgeError> AgeDecrypt(ByteView file, const AgeIdentity& identity,
                                         size_t max_plaintext) {
  auto header_fail = [](std::string msg) {
    return tl::unexpected(AgeError{AgeFailure::kHeader, std::move(msg)});
  };
  auto header = parseHeader(file);
  if (!header) {
    return header_fail(header.error());
  }
  auto secret = X25519Secret::FromBytes(identity.secret());
  if (!secret) {
    return header_fail("age: X25519 key setup failed");
  }
  std::optional<Bytes> file_key;
  for (const auto& s : header->stanzas) {
    if (s.args[0] != "X25519") {
      continue;
    }
    auto unwrapped = unwrapX25519(s, *secret);
    // A malformed X25519 stanza ends decryption at once, even if a later stanza would have
    // matched.
    if (!unwrapped) {
      return header_fail(unwrapped.error());
    }
    if (*unwrapped) {
      file_key = std::move(**unwrapped);
      break;
    }
  }
  if (!file_key) {
    return header_fail("age: no identity matched any of the recipients");
  }
  // The check has to wait until a stanza yields the file key, and it comes before any payload byte
  // is decrypted.
  Bytes mac = headerMAC(*file_key, file.first(header->mac_end));
  if (!ConstantTimeEqual(mac.data(), mac.size(), header->mac.data(), header->mac.size())) {
    SecureZero(*file_key);
    return header_fail("age: bad header MAC");
  }

  auto payload_fail = [](AgeFailure kind, std::string msg) {
    return tl::unexpected(AgeError{kind, std::move(msg)});
  };
  ByteView payload = file.subspan(header->payload_start);
  if (payload.size() < kPayloadNonceSize) {
    SecureZero(*file_key);
    return payload_fail(AgeFailure::kPayload, "age: payload too short");
  }
  Bytes payload_key = HKDF(*file_key, payload.first(kPayloadNonceSize), "payload", 32);
  SecureZero(*file_key);
  ByteView rest = payload.subspan(kPayloadNonceSize);
  Bytes out;
  // Bounded by the input size as well, since the default max_plaintext is the largest size_t.
  out.reserve(std::min(rest.size(), max_plaintext));
  size_t pos = 0;
  uint64_t counter = 0;
  for (;;) {
    size_t remaining = rest.size() - pos;
    // The position decides which chunk is last, and the nonce flag confirms it. With 65552 bytes
    // left the chunk is final; with 65553 a full chunk is read first and the 1 byte left over is
    // refused as truncated.
    bool last = remaining <= kChunkSize + kAEADTagSize;
    size_t take = last ? remaining : kChunkSize + kAEADTagSize;
    // Only an empty file may end in an empty chunk, and no chunk is shorter than its tag.
    if (take < kAEADTagSize || (last && take == kAEADTagSize && counter > 0)) {
      SecureZero(payload_key);
      SecureZero(out);
      return payload_fail(AgeFailure::kPayload, "age: truncated payload");
    }
    // The subtraction cannot wrap, as take is at least the tag size here. Testing before the chunk
    // is opened keeps `out` within the limit at all times.
    if (out.size() + (take - kAEADTagSize) > max_plaintext) {
      SecureZero(payload_key);
      SecureZero(out);
      return payload_fail(AgeFailure::kTooLarge, "age: payload larger than allowed");
    }
    auto n = chunkNonce(counter++, last);
    if (!AEADOpen(AEAD::kChaCha20Poly1305, payload_key, n, rest.subspan(pos, take), {}, out)) {
      SecureZero(payload_key);
      SecureZero(out);
      return payload_fail(AgeFailure::kPayload, "age: damaged payload");
    }
    pos += take;
    if (last) {
      break;
    }
  }
  SecureZero(payload_key);
  return out;
}

}  // namespace ostrel::e2ee
