// What a connection looks like to the agent: the connection view (pending or active), the
// readiness wording added to it, the announcement text, and the welcome guidance.
#ifndef OSTREL_PLUGIN_SETUP_H_
#define OSTREL_PLUGIN_SETUP_H_

#include <string>
#include <string_view>

#include "base/json.h"
#include "plugin/broker/record.h"

namespace ostrel::plugin {

inline constexpr std::string_view kPendingSetup =
    "waiting for creator approval; resume this connection handle";
inline constexpr std::string_view kNoChannel =
    "shared room has no channel; create one before pairing";
inline constexpr std::string_view kHelloMetadata =
    R"({"ostrel_connection":"hello","ostrel_listener":true})";

enum class Welcome { kView, kConnect };

// The welcome guidance: how to report a verified connection and hand out its invitation.
[[nodiscard]] const std::string& welcomeGuidance(Welcome variant);

// The announcement text of a record (name, profile on one line, intent, pointer to the profile).
[[nodiscard]] std::string connectionAnnouncement(const PluginConnection& rec);

// "e2ee", "standard", or what the server reported for the record's channel.
[[nodiscard]] std::string connectionEncryptionMode(const PluginConnection& rec);

// The view of a record, from the record alone: the pending view while a join waits, else the
// active one. The private join receipt is never part of it.
[[nodiscard]] JSON connectionView(const PluginConnection& rec, const Time& now);

// Adds readiness, user_message and (in two cases) next to `view`, from its setup_error,
// background_listener, idle_wake, delegated_listener and delivery keys.
void connectionReadiness(JSON& view);

}  // namespace ostrel::plugin

#endif  // OSTREL_PLUGIN_SETUP_H_
