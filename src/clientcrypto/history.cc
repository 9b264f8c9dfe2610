// The message list of an encrypted connection, answered on the device: the service holds only
// ciphertext, so search and the metadata filter run here over opened messages, page by page.
#include <algorithm>
#include <charconv>
#include <thread>

#include "clientcrypto/archive.h"
#include "clientcrypto/messages.h"
#include "clientcrypto/room_states.h"
#include "client/rest.h"
#include "core/url.h"

namespace ostrel::clientcrypto {

namespace {

constexpr int kPage = 100;
constexpr int kDefaultLimit = 50;

int readLimit(const std::string& v) {
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 100) {
    return kDefaultLimit;
  }
  return n;
}

// Checking a signature is pure and the largest cost of opening a message, while opening changes
// the state and stays in order: the signatures of a page whose epoch roster the call already
// holds are checked side by side first, by a few threads. Nothing else changes: each message
// still meets its checks in order, and a signature's verdict is the one Verify gives.
class PageSignatures {
 public:
  explicit PageSignatures(size_t size) : checked_(size) {}

  // Checks, side by side, the envelopes of `page` from `from` on that have no verdict yet and
  // whose roster `rosters` holds; messages `skip` refuses (the index test) are left alone.
  template <class Skip>
  void prepare(const std::vector<core::Message>& page, size_t from, const CryptoState& state,
               const RosterCache& rosters, const client::Config& cfg, const Skip& skip) {
    std::vector<std::pair<size_t, const RosterCache::Entry*>> todo;
    for (size_t j = from; j < page.size(); ++j) {
      const auto& m = page[j];
      if (checked_[j] || !m.Encrypted || m.Encrypted->Epoch == 0 || skip(m)) {
        continue;
      }
      if (const auto* entry = rosters.cached(state, m.Encrypted->Epoch, cfg)) {
        todo.emplace_back(j, entry);
      }
    }
    if (todo.size() < kMinBatch) {
      return;
    }
    const size_t workers =
        std::min<size_t>(kMaxWorkers, std::max(1u, std::thread::hardware_concurrency()));
    auto work = [&](size_t first) {
      for (size_t k = first; k < todo.size(); k += workers) {
        const auto& [j, entry] = todo[k];
        checked_[j] = page[j].Encrypted->Verify(entry->roster, entry->hash);
      }
    };
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers; ++w) {
      threads.emplace_back(work, w);
    }
    work(0);
    for (auto& t : threads) {
      t.join();
    }
  }

  // The verdict already reached for message `j`, or null.
  [[nodiscard]] const e2ee::Status* at(size_t j) const {
    return checked_[j] ? &*checked_[j] : nullptr;
  }

 private:
  static constexpr size_t kMinBatch = 8;
  static constexpr size_t kMaxWorkers = 4;
  std::vector<std::optional<e2ee::Status>> checked_;
};

}  // namespace

bool jsonContains(const JSON& found, const JSON& wanted) {
  if (!wanted.is_object()) {
    return equalJSON(found, wanted);
  }
  if (!found.is_object()) {
    return false;
  }
  for (const auto& [k, v] : wanted.items()) {
    auto it = found.find(k);
    if (it == found.end() || !jsonContains(*it, v)) {
      return false;
    }
  }
  return true;
}

tl::expected<JSON, std::string> cryptoHistory(const ContextPtr& ctx, CryptoState* state,
                                              std::string_view path, const client::Config& cfg) {
  auto url = core::ParseURL(path);
  if (!url) {
    return tl::unexpected(std::string("invalid request path"));
  }
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::string> q, limitText;
  std::optional<JSON> filter;
  for (auto& [k, v] : core::ParseQuery(url->rawQuery).pairs) {
    if (k == "q") {
      if (!q) {
        q = lowerText(v);
      }
      continue;
    }
    if (k == "limit") {
      if (!limitText) {
        limitText = v;
      }
      continue;
    }
    if (k == "metadata" && !v.empty()) {
      if (!filter) {
        auto parsed = ParseGenericJSON(v);
        if (!parsed) {
          return tl::unexpected(parsed.error());
        }
        filter = std::move(*parsed);
      }
      continue;
    }
    query.emplace_back(std::move(k), std::move(v));
  }
  if (filter && filter->is_null()) {
    filter.reset();
  }
  const std::string search = q.value_or("");
  const size_t limit = static_cast<size_t>(readLimit(limitText.value_or("")));
  query.emplace_back("limit", std::to_string(kPage));

  RosterCache rosters;
  // Without a state, each message is one locked item of its own room's state.
  RoomStates rooms;
  std::optional<Bytes> indexKey;
  auto cleanup = [&] {
    if (indexKey) {
      SecureZero(*indexKey);
    }
  };
  JSON results = JSON::array();
  while (true) {
    // The page is decoded straight from the reply's text: pages of envelopes are large, and a
    // detour through a generic value would read each one three times.
    auto reply = client::requestPlainContext(ctx, "GET", "/messages?" + core::EncodeQuery(query),
                                             std::nullopt, cfg);
    if (!reply) {
      cleanup();
      return tl::unexpected(reply.error());
    }
    std::optional<std::vector<core::Message>> page;
    if (auto ok = Decode(reply->body, page.emplace()); !ok) {
      cleanup();
      return tl::unexpected(ok.error());
    }
    // Whether the index shows that the message cannot match (known only once the key is read).
    auto indexSkips = [&](const core::Message& m) {
      if (state == nullptr || state->Protocol != e2ee::kProtocolMLS || search.empty() ||
          !m.Encrypted || !indexKey) {
        return false;
      }
      auto entry = state->HistorySearchIndex.find(archiveID(*m.Encrypted));
      return entry != state->HistorySearchIndex.end() &&
             !historyIndexMayMatch(entry->second, *indexKey, search);
    };
    PageSignatures signatures(page->size());
    bool rostersGrew = true;
    for (size_t j = 0; j < page->size(); ++j) {
      core::Message& m = (*page)[j];
      if (state != nullptr && state->Protocol == e2ee::kProtocolMLS && !search.empty() &&
          m.Encrypted) {
        auto entry = state->HistorySearchIndex.find(archiveID(*m.Encrypted));
        if (entry != state->HistorySearchIndex.end()) {
          if (!indexKey) {
            auto key = historyKey(cfg);
            if (!key) {
              return tl::unexpected(key.error());
            }
            indexKey = std::move(*key);
          }
          if (!historyIndexMayMatch(entry->second, *indexKey, search)) {
            continue;
          }
        }
      }
      if (state != nullptr && rostersGrew) {
        signatures.prepare(*page, j, *state, rosters, cfg, indexSkips);
        rostersGrew = false;
      }
      tl::expected<void, MessageError> opened;
      if (state == nullptr) {
        opened = decryptRoomMessage(ctx, m, cfg, &rooms);
      } else if (const e2ee::Status* checked = signatures.at(j)) {
        opened = decryptCheckedMessage(ctx, *state, m, cfg, &rosters, *checked);
      } else {
        opened = decryptMessage(ctx, *state, m, cfg, &rosters);
        // This message may have brought its epoch's roster: the rest of the page can use it.
        rostersGrew = true;
      }
      if (!opened) {
        if (opened.error().kind == MessageError::Kind::kPredates) {
          continue;
        }
        if (opened.error().kind != MessageError::Kind::kVerdict) {
          cleanup();
          return tl::unexpected(opened.error().message);
        }
        // One altered or unreadable message does not hide the rest of the history.
        markRejected(m, opened.error().message);
      }
      if (!search.empty() && lowerText(m.Text).find(search) == std::string::npos) {
        continue;
      }
      if (filter) {
        auto metadata = ParseGenericJSON(m.Metadata.text.empty() ? "null" : m.Metadata.text);
        if (!metadata || !jsonContains(*metadata, *filter)) {
          continue;
        }
      }
      results.push_back(ToGeneric(m));
      if (results.size() >= limit) {
        cleanup();
        return results;
      }
    }
    if (page->size() < static_cast<size_t>(kPage)) {
      cleanup();
      return results;
    }
    const std::string cursor = std::to_string(page->back().Seq);
    auto before = std::find_if(query.begin(), query.end(),
                               [](const auto& kv) { return kv.first == "before"; });
    if (before != query.end() && before->second == cursor) {
      cleanup();
      return tl::unexpected(std::string(kCursorStuck));
    }
    if (before != query.end()) {
      before->second = cursor;
    } else {
      query.emplace_back("before", cursor);
    }
  }
}

}  // namespace ostrel::clientcrypto
