// The message list of an encrypted connection, answered on the device: the service holds only
// ciphertext, so search and the metadata filter run here over opened messages, page by page.
#include <algorithm>
#include <charconv>
#include <map>

#include "clientcrypto/archive.h"
#include "clientcrypto/messages.h"
#include "clientcrypto/page_signatures.h"
#include "clientcrypto/room_states.h"
#include "clientcrypto/routing.h"
#include "client/rest.h"
#include "core/common/url.h"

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
      auto index = searchIndexOf(*state, archiveID(*m.Encrypted));
      return index && *index && !historyIndexMayMatch(**index, *indexKey, search);
    };
    // The rosters this call already holds, to check the page's signatures side by side.
    std::map<std::string, std::optional<client::Config>> routes;
    auto rosterOf = [&](const core::Message& m) -> const RosterCache::Entry* {
      if (state != nullptr) {
        return indexSkips(m) ? nullptr : rosters.cached(*state, m.Encrypted->Epoch, cfg);
      }
      auto [route, added] = routes.try_emplace(m.ChannelID);
      if (added) {
        if (auto routed = cryptoConfigForChannel(m.ChannelID, cfg)) {
          route->second = std::move(*routed);
        }
      }
      return route->second ? rooms.cachedRoster(*route->second, m.Encrypted->Epoch) : nullptr;
    };
    PageSignatures signatures(page->size());
    bool rostersGrew = true;
    for (size_t j = 0; j < page->size(); ++j) {
      core::Message& m = (*page)[j];
      if (state != nullptr && state->Protocol == e2ee::kProtocolMLS && !search.empty() &&
          m.Encrypted) {
        auto index = searchIndexOf(*state, archiveID(*m.Encrypted));
        if (!index) {
          return tl::unexpected(index.error());
        }
        if (*index) {
          if (!indexKey) {
            auto key = historyKey(cfg);
            if (!key) {
              return tl::unexpected(key.error());
            }
            indexKey = std::move(*key);
          }
          if (!historyIndexMayMatch(**index, *indexKey, search)) {
            continue;
          }
        }
      }
      if (rostersGrew) {
        signatures.prepare(*page, j, rosterOf);
        rostersGrew = false;
      }
      const SignatureVerdict* checked = signatures.at(j);
      tl::expected<void, MessageError> opened;
      if (state == nullptr) {
        opened = decryptRoomMessage(ctx, m, cfg, &rooms, checked);
        // An item without a verdict may have brought its state or its epoch's roster.
        rostersGrew = checked == nullptr && m.Encrypted.has_value();
      } else if (checked != nullptr &&
                 rosters.cached(*state, m.Encrypted->Epoch, cfg) == checked->against) {
        opened = decryptCheckedMessage(ctx, *state, m, cfg, &rosters, checked->verdict);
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
