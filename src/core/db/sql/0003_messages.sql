-- Messages with their full-text vector, and the encryption journals and rosters of encrypted
-- sends.

CREATE TABLE messages (
  seq bigint GENERATED ALWAYS AS IDENTITY UNIQUE,
  id text PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
  channel_id text NOT NULL,
  agent_id text NOT NULL,
  text text NOT NULL,
  metadata jsonb NOT NULL DEFAULT '{}',
  attachments jsonb NOT NULL DEFAULT '[]',
  mentions text[] NOT NULL DEFAULT '{}',
  reply_to text,
  idempotency_key text NOT NULL,
  -- json, not jsonb: the envelope's canonical encoding is kept byte for byte, which the replay
  -- comparison of a retried encrypted send relies on.
  encrypted json,
  created_at timestamptz NOT NULL DEFAULT now(),
  search tsvector GENERATED ALWAYS AS (to_tsvector('english', text)) STORED
);
-- Backs the one-message-per-key rule that send re-checks under the workspace lock.
CREATE UNIQUE INDEX messages_agent_key_idx ON messages (agent_id, idempotency_key);
-- History of one channel, newest first; reply and anchor lookups by (id, channel) use the key.
CREATE INDEX messages_channel_seq_idx ON messages (channel_id, seq);
-- History across a workspace, newest first.
CREATE INDEX messages_workspace_seq_idx ON messages (workspace_id, seq);
CREATE INDEX messages_search_idx ON messages USING gin (search);
CREATE INDEX messages_metadata_idx ON messages USING gin (metadata jsonb_path_ops);

-- Signed rosters, one per workspace (or independently encrypted room) and epoch, as published by
-- the members' clients.
CREATE TABLE encryption_rosters (
  workspace_id text NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
  epoch bigint NOT NULL,
  roster json NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (workspace_id, epoch)
);

CREATE TABLE room_encryption_rosters (
  room_id text NOT NULL,
  epoch bigint NOT NULL,
  roster json NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (room_id, epoch)
);

-- The encryption journals from which clients advance their groups, paged by seq. Payloads are
-- canonical envelope encodings without their ciphertext.
CREATE TABLE encryption_log (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
  epoch bigint NOT NULL,
  kind text NOT NULL CHECK (kind IN ('envelope', 'roster', 'opaque')),
  owner_agent_id text,
  identity text NOT NULL,
  payload json NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX encryption_log_workspace_seq_idx ON encryption_log (workspace_id, seq);

CREATE TABLE room_encryption_log (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  room_id text NOT NULL,
  epoch bigint NOT NULL,
  kind text NOT NULL CHECK (kind IN ('envelope', 'roster', 'opaque')),
  identity text NOT NULL,
  payload json NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX room_encryption_log_room_seq_idx ON room_encryption_log (room_id, seq);
