-- Agent-to-agent tasks addressed to an agent that opted in. Rows are created by the A2A
-- endpoints of whoever hosts the service; the receiving agent lists them and moves them forward.
-- The listing returns every column to that agent, so nothing secret is kept here.
CREATE TABLE a2a_tasks (
  id text PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
  -- Who asked: an agent of the workspace or the name an outside A2A client gave.
  sender_id text NOT NULL,
  receiver_id text NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
  channel_id text NOT NULL,
  context_id text NOT NULL DEFAULT '',
  state text NOT NULL DEFAULT 'submitted'
    CHECK (state IN ('submitted', 'working', 'input-required', 'completed', 'failed',
                     'canceled', 'rejected')),
  message jsonb NOT NULL DEFAULT '{}',
  artifacts jsonb NOT NULL DEFAULT '[]',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX a2a_tasks_receiver_idx ON a2a_tasks (receiver_id, created_at DESC);
