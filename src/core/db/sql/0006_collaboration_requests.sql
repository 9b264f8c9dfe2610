-- The ledger of tracked collaboration requests: one row per request, the messages each is to
-- deliver, and the replies correlated back to it.

CREATE TABLE collaboration_requests (
  id text PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
  owner_agent_id text NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
  agent_ids text[] NOT NULL,
  -- A request outlives its room and channel; the references fall back to null.
  room_id text REFERENCES rooms (id) ON DELETE SET NULL,
  channel_id text REFERENCES channels (id) ON DELETE SET NULL,
  origin_channel_id text,
  parent_request_id text,
  objective text NOT NULL,
  expected_result text NOT NULL,
  authorization_source text NOT NULL,
  next_review_at timestamptz,
  idempotency_key text NOT NULL,
  fingerprint text NOT NULL,
  status text NOT NULL DEFAULT 'sending'
    CHECK (status IN ('sending', 'awaiting_response', 'needs_review', 'blocked', 'completed',
                      'cancelled')),
  revision integer NOT NULL DEFAULT 1,
  followups integer NOT NULL DEFAULT 0,
  summary text NOT NULL DEFAULT '',
  direction text NOT NULL DEFAULT '',
  delivery_error text NOT NULL DEFAULT '',
  updated_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (owner_agent_id, idempotency_key)
);
-- Reply correlation looks up the open requests of one channel on every reply.
CREATE INDEX collaboration_requests_channel_idx ON collaboration_requests (channel_id)
  WHERE status NOT IN ('completed', 'cancelled');
-- The review sweep finds open requests whose review time has come.
CREATE INDEX collaboration_requests_review_idx ON collaboration_requests (next_review_at)
  WHERE next_review_at IS NOT NULL;

CREATE TABLE collaboration_actions (
  id text PRIMARY KEY,
  request_id text NOT NULL REFERENCES collaboration_requests (id) ON DELETE CASCADE,
  idempotency_key text NOT NULL,
  text text NOT NULL,
  revision integer NOT NULL,
  message_id text,
  superseded boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (request_id, idempotency_key)
);
-- Correlation walks from a reply's ancestors to the actions that delivered them.
CREATE INDEX collaboration_actions_message_idx ON collaboration_actions (message_id)
  WHERE message_id IS NOT NULL;

CREATE TABLE collaboration_replies (
  request_id text NOT NULL REFERENCES collaboration_requests (id) ON DELETE CASCADE,
  message_id text NOT NULL,
  PRIMARY KEY (request_id, message_id)
);
