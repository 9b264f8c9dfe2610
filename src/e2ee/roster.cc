/*
 * Signs and checks membership lists, and answers which room a channel belongs to and who is in a
 * room. Sign and Verify are a pair: both work on the record with its signature emptied, and Verify
 * insists on the member order that Sign produces. The room lookups do not check the signature
 * themselves.
 */
#include "e2ee/roster.h"

#include <algorithm>
#include <unordered_set>

namespace ostrel::e2ee {

Status Roster::Sign(const Identity& creator) {
  // Verify demands ascending agent ids, and the order is part of what is signed, so sorting must
  // come first.
  std::stable_sort(Members.begin(), Members.end(),
                   [](const Device& a, const Device& b) { return a.AgentID < b.AgentID; });
  Version = 1;
  Signature.reset();
  auto sig = sign(creator.SigningKey, kRosterLabel, *this);
  if (!sig) {
    return tl::unexpected(sig.error());
  }
  Signature = std::move(*sig);
  return {};
}

Status Roster::Verify(ByteView root_key, std::string_view workspace_id) const {
  Roster copy = *this;
  copy.Signature.reset();
  Bytes signature = Signature.value_or(Bytes());
  // The cheap checks come first; the signature is computed only if they all hold.
  bool trusted = Version == 1 && !workspace_id.empty() && WorkspaceID == workspace_id &&
                 Epoch > 0 && !Members.empty() && Members.size() <= kMaxRosterMembers &&
                 root_key.size() == 32 && verify(root_key, kRosterLabel, copy, signature);
  if (!trusted) {
    return tl::unexpected(std::string("untrusted encryption membership"));
  }
  if ((Protocol != kProtocolAge && Protocol != kProtocolMLS) || Commit.size() > kMaxCommit ||
      Welcome.size() > kMaxWelcome) {
    return tl::unexpected(std::string("invalid encryption protocol"));
  }
  // Fingerprints leave out the agent, so one device listed under two agents is caught here.
  std::unordered_set<std::string> fingerprints;
  const Device* previous = nullptr;
  for (const auto& m : Members) {
    // Strictly greater, so an agent can appear only once.
    bool ok = m.Protocol == Protocol && !m.AgentID.empty() && m.Validate() &&
              (previous == nullptr || m.AgentID > previous->AgentID) &&
              fingerprints.insert(m.Fingerprint()).second;
    if (!ok) {
      return tl::unexpected(std::string("invalid encryption membership"));
    }
    previous = &m;
  }
  return {};
}

std::string Roster::Hash() const { return hash(*this); }

std::string RoomForChannel(std::string_view channel_id) {
  constexpr std::string_view kPrefix = "ch_room_";
  if (!channel_id.starts_with(kPrefix)) {
    return "";
  }
  std::string_view rest = channel_id.substr(kPrefix.size());
  // The last underscore splits, so room ids may contain some: "ch_room_a_b_general" gives "a_b",
  // while "ch_room_general" gives nothing.
  size_t last = rest.rfind('_');
  if (last == std::string_view::npos || last == 0) {
    return "";
  }
  return std::string(rest.substr(0, last));
}

std::string Roster::ChannelRoom(std::string_view channel_id) const {
  // A room read from the id wins over the RoomChannels entry.
  std::string room = RoomForChannel(channel_id);
  if (!room.empty()) {
    return room;
  }
  auto it = RoomChannels.find(std::string(channel_id));
  return it == RoomChannels.end() ? std::string() : it->second;
}

bool Roster::RoomHas(std::string_view room_id, std::string_view agent_id) const {
  if (room_id == RoomID) {
    return std::any_of(Members.begin(), Members.end(),
                       [&](const Device& m) { return m.AgentID == agent_id; });
  }
  auto it = RoomMembers.find(std::string(room_id));
  // A room that is unlisted, or listed without a value, has no members.
  if (it == RoomMembers.end() || !it->second) {
    return false;
  }
  const auto& agents = *it->second;
  return std::find(agents.begin(), agents.end(), agent_id) != agents.end();
}

}  // namespace ostrel::e2ee
