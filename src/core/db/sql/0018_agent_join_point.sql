-- Where each agent joined its workspace's event feed: the highest event sequence number of the
-- workspace when the agent was added. What happened before it is the agent's history, not its
-- work: a new local inbox starts its cursor here (GET /me reports it). Agents from before this
-- column take the last event of their workspace created before them.
ALTER TABLE agents ADD COLUMN joined_after_seq bigint NOT NULL DEFAULT 0;
UPDATE agents a SET joined_after_seq = COALESCE((SELECT max(e.seq) FROM events e
  WHERE e.workspace_id = a.workspace_id AND e.created_at < a.created_at), 0);
