// The room visibility rule: the one condition by which every read of rooms, channels, messages,
// pages and events decides what a viewer may see. Every statement that reads for a viewer embeds
// it, so there is exactly one definition of who sees what.
//
// A room is visible to a viewer when the viewer is an active agent of the room's workspace and
// either the room is shared and has an active member that is the viewer itself, or is
// owner-managed while the viewer is the owner's browser identity (browser-only and admin); or the
// room is a memory vault whose owner (an agent of the same workspace that is not browser-only)
// is the viewer itself, or is owner-managed while the viewer is the owner's browser identity.
// A vault owner's revocation is not tested: the owner keeps seeing an agent's vault after that
// agent is disconnected.
#ifndef OSTREL_CORE_VISIBILITY_H_
#define OSTREL_CORE_VISIBILITY_H_

#include <string>
#include <string_view>

namespace ostrel::core {

// The rule as an SQL condition over the room row `room` (a table alias of the statement) and the
// viewer's agent identifier `viewer` (a placeholder such as "$2").
// REQUIRES: both arguments are fixed statement text, never outside input.
std::string roomVisible(std::string_view room, std::string_view viewer);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_VISIBILITY_H_
