-- Shared pages with their contributions, and the room panel's per-agent state: settings, read
-- marks and the webhook subscriptions whose cursors a settings change moves.

CREATE TABLE pages (
  id text PRIMARY KEY,
  channel_id text NOT NULL REFERENCES channels (id) ON DELETE CASCADE,
  title text NOT NULL,
  description text NOT NULL DEFAULT '',
  current_revision bigint NOT NULL CHECK (current_revision >= 1),
  updated_at timestamptz NOT NULL DEFAULT now()
);
-- A channel's page directory in identifier order (the keyset cursor is the identifier); the
-- workspace-wide directory walks the primary key.
CREATE INDEX pages_channel_idx ON pages (channel_id, id);

CREATE TABLE page_changes (
  id text PRIMARY KEY,
  page_id text NOT NULL REFERENCES pages (id) ON DELETE CASCADE,
  status text NOT NULL CHECK (status IN ('accepted', 'conflict')),
  revision bigint,  -- null for a conflict
  base_revision bigint NOT NULL,
  current_revision bigint NOT NULL,
  title text NOT NULL,
  description text NOT NULL,
  html text NOT NULL,
  summary text NOT NULL,
  author_id text NOT NULL,
  idempotency_key text NOT NULL,
  request_hash text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  CHECK ((status = 'accepted') = (revision IS NOT NULL)),
  -- One change per author and retry key: a replay finds the first write.
  UNIQUE (author_id, idempotency_key),
  -- One accepted change per revision (conflicts carry null, which never collides).
  UNIQUE (page_id, revision)
);
-- A page's history, newest first, paged by (created_at, id).
CREATE INDEX page_changes_history_idx ON page_changes (page_id, created_at DESC, id DESC);

CREATE TABLE plugin_preferences (
  agent_id text PRIMARY KEY REFERENCES agents (id) ON DELETE CASCADE,
  preferences jsonb NOT NULL DEFAULT '{}',
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE plugin_channel_reads (
  agent_id text NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
  channel_id text NOT NULL REFERENCES channels (id) ON DELETE CASCADE,
  through_seq bigint NOT NULL CHECK (through_seq >= 0),
  PRIMARY KEY (agent_id, channel_id)
);

-- Written and delivered by the webhook sender; the settings change only moves the cursor.
CREATE TABLE mcp_event_subscriptions (
  id text PRIMARY KEY,
  owner_agent_id text NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
  url text NOT NULL DEFAULT '',
  after_seq bigint NOT NULL DEFAULT 0,
  attempts integer NOT NULL DEFAULT 0,
  next_attempt_at timestamptz NOT NULL DEFAULT now(),
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX mcp_event_subscriptions_owner_idx ON mcp_event_subscriptions (owner_agent_id);

-- The panel counts, per channel, the messages after the reader's mark that others wrote and
-- those that mention the reader. With sender and mentions in the channel index those counts are
-- index-only scans over the unread range instead of a heap visit per message. The new index
-- keeps the old one's key, so every lookup that used it is served the same way.
CREATE INDEX messages_channel_unread_idx ON messages (channel_id, seq) INCLUDE (agent_id, mentions);
DROP INDEX messages_channel_seq_idx;
