-- A channel belongs to one workspace, and every search names both: the channel (the one asked
-- for, or the caller's visible channels) and the workspace. Taken as independent, the two
-- conditions multiply, and with several workspaces the planner expects several times fewer
-- matches than there are. A newest-page search then looks sparse to it, and it gathers every
-- match of each word from the text and metadata indexes and sorts them (a hundred milliseconds
-- and more for common words at a million messages) where a walk of the workspace's newest
-- messages finds a page in a few thousand rows. The dependency statistics let it count the
-- channel condition once.
CREATE STATISTICS messages_channel_workspace_stats (dependencies)
  ON channel_id, workspace_id FROM messages;
ANALYZE messages (channel_id, workspace_id);
