// The room panel's records: the agent's panel settings, what the panel has selected, a read
// mark, and the text match of the panel's composer search. Database-free.
#ifndef OSTREL_CORE_PLUGIN_H_
#define OSTREL_CORE_PLUGIN_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.h"

namespace ostrel::core {

// Defaults: no default room, mentions, vault hidden.
struct PluginPreferences {
  std::string DefaultRoom;
  std::string Notifications = "mentions";
  bool ShowMemoryVault = false;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&PluginPreferences::DefaultRoom, "default_room", "a room to open first"),
        Field(&PluginPreferences::Notifications, "notifications", "mentions, all or off"),
        Field(&PluginPreferences::ShowMemoryVault, "show_memory_vault",
              "whether the memory vault is shown")};
  }
};

// What the panel has selected; empty members select nothing.
struct PluginSelection {
  std::string RoomID;
  std::string ChannelID;
  std::string PageID;
  std::string MessageID;

  static constexpr auto Fields() {
    return std::tuple{Field(&PluginSelection::RoomID, "room_id", "selected room"),
                      Field(&PluginSelection::ChannelID, "channel_id", "selected channel"),
                      Field(&PluginSelection::PageID, "page_id", "selected page"),
                      Field(&PluginSelection::MessageID, "message_id", "selected message")};
  }
};

// The stored read mark of one agent in one channel.
struct ReadMark {
  std::string ChannelID;
  int64_t ThroughSeq = 0;
  static constexpr auto Fields() {
    return std::tuple{Field(&ReadMark::ChannelID, "channel_id", "the channel"),
                      Field(&ReadMark::ThroughSeq, "through_seq", "read through this seq")};
  }
};

// What the panel shows for a selection: the snapshot object's canonical JSON, and the selection
// it resolved (also inside the object) for callers that add to it.
struct PluginView {
  PluginSelection Selection;
  RawJSON Snapshot;
};

// Whether the texts, joined by single spaces and lower-cased, contain the query trimmed and
// lower-cased. A blank query matches everything. Lower-casing is ASCII only.
bool PluginQueryMatch(std::string_view query, const std::vector<std::string>& texts);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_PLUGIN_H_
