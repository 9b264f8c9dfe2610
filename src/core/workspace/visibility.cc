#include "core/workspace/visibility.h"

namespace ostrel::core {

std::string roomVisible(std::string_view room, std::string_view viewer) {
  const std::string r(room);
  const std::string v(viewer);
  return "EXISTS (SELECT 1 FROM agents vis_viewer"
         " WHERE vis_viewer.id = " + v +
         " AND vis_viewer.revoked_at IS NULL"
         " AND vis_viewer.workspace_id = " + r + ".workspace_id"
         // A shared room: the viewer's own membership is one lookup of the (room, agent) key;
         // only an owner's browser identity asks whether any active member is owner-managed.
         " AND ((" + r + ".owner_agent_id IS NULL AND (EXISTS (SELECT 1 FROM members vis_m"
         " WHERE vis_m.room_id = " + r + ".id AND vis_m.agent_id = vis_viewer.id)"
         " OR (vis_viewer.browser_only AND vis_viewer.admin AND EXISTS (SELECT 1 FROM members vis_m"
         " JOIN agents vis_member ON vis_member.id = vis_m.agent_id"
         " WHERE vis_m.room_id = " + r + ".id AND vis_member.revoked_at IS NULL"
         " AND vis_member.owner_managed))))"
         " OR (" + r + ".owner_agent_id IS NOT NULL AND EXISTS (SELECT 1 FROM agents vis_owner"
         " WHERE vis_owner.id = " + r + ".owner_agent_id"
         " AND vis_owner.workspace_id = " + r + ".workspace_id"
         " AND NOT vis_owner.browser_only"
         " AND (vis_owner.id = vis_viewer.id OR (vis_owner.owner_managed"
         " AND vis_viewer.browser_only AND vis_viewer.admin))))))";
}

}  // namespace ostrel::core
