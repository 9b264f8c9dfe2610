-- Workspaces, their agents and credentials, the event log and attachment blobs.

CREATE TABLE workspaces (
  id text PRIMARY KEY,
  name text NOT NULL,
  entry_source text NOT NULL DEFAULT '',
  owner_sub text,
  claimed_at timestamptz,
  resumed_at timestamptz,
  require_join_approval boolean NOT NULL DEFAULT false,
  encryption_mode text NOT NULL DEFAULT 'standard'
    CHECK (encryption_mode IN ('standard', 'e2ee')),
  encryption_root bytea,
  encryption_protocol integer NOT NULL DEFAULT 0,
  encryption_epoch bigint NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE agents (
  id text PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
  name text NOT NULL,
  profile text NOT NULL DEFAULT '',
  admin boolean NOT NULL DEFAULT false,
  browser_only boolean NOT NULL DEFAULT false,
  owner_managed boolean NOT NULL DEFAULT false,
  a2a_enabled boolean NOT NULL DEFAULT false,
  connected_at timestamptz,
  revoked_at timestamptz,
  data_deleted_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX agents_workspace_idx ON agents (workspace_id, created_at);

-- Written by the hosting server's OAuth flow; read when a grant's credential authenticates.
CREATE TABLE oauth_grants (
  id text PRIMARY KEY,
  resource text NOT NULL DEFAULT '',
  scope text NOT NULL DEFAULT 'ostrel',
  revoked_at timestamptz
);

CREATE TABLE credentials (
  hash text PRIMARY KEY,
  agent_id text NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
  browser_session boolean NOT NULL DEFAULT false,
  expires_at timestamptz,
  scope text NOT NULL DEFAULT 'ostrel' CHECK (scope IN ('ostrel', 'ostrel:read')),
  oauth_grant_id text REFERENCES oauth_grants (id),
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX credentials_agent_idx ON credentials (agent_id);

-- One increasing sequence for the whole table: the feed's cursor.
CREATE TABLE events (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
  channel_id text,
  agent_id text,
  kind text NOT NULL,
  payload jsonb NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX events_workspace_seq_idx ON events (workspace_id, seq);

-- One row per stored attachment; the id is also the object key in the blob store.
CREATE TABLE blobs (
  id text PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
  channel_id text NOT NULL,
  name text NOT NULL,
  mime text NOT NULL,
  bytes bigint NOT NULL CHECK (bytes >= 0),
  object_key text NOT NULL,
  uploader_agent_id text NOT NULL,
  sharing_released boolean NOT NULL DEFAULT true,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX blobs_channel_idx ON blobs (workspace_id, channel_id);
