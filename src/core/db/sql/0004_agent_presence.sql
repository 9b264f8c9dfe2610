-- Presence sessions of agents: written by the hosting server from the client's heartbeat, read by
-- the agent directory, which derives each agent's presence from all of its sessions.
CREATE TABLE IF NOT EXISTS agent_presence (
  agent_id text NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
  session_id text NOT NULL,
  last_seen_at timestamptz NOT NULL,
  expires_at timestamptz NOT NULL,
  closed boolean NOT NULL DEFAULT false,
  available boolean NOT NULL DEFAULT false,
  PRIMARY KEY (agent_id, session_id)
);
