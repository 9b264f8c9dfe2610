-- Rooms, their members and channels; invitations and join requests; runtime metadata reports;
-- claim links.

CREATE TABLE rooms (
  id text PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
  name text NOT NULL,
  creator_agent_id text,
  owner_agent_id text,  -- set for a memory vault, null for a shared room
  encryption_mode text NOT NULL DEFAULT 'standard'
    CHECK (encryption_mode IN ('standard', 'e2ee')),
  encryption_root bytea,
  encryption_epoch bigint NOT NULL DEFAULT 0,
  archived_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX rooms_workspace_idx ON rooms (workspace_id, created_at);
CREATE INDEX rooms_owner_idx ON rooms (owner_agent_id) WHERE owner_agent_id IS NOT NULL;

-- room_id and agent_id are the first two columns: joins insert positionally.
CREATE TABLE members (
  room_id text NOT NULL REFERENCES rooms (id) ON DELETE CASCADE,
  agent_id text NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (room_id, agent_id)
);
CREATE INDEX members_agent_idx ON members (agent_id);

CREATE TABLE channels (
  id text PRIMARY KEY,
  room_id text NOT NULL REFERENCES rooms (id) ON DELETE CASCADE,
  name text NOT NULL,
  description text NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (room_id, name)
);

CREATE TABLE invites (
  hash text PRIMARY KEY,
  room_id text NOT NULL REFERENCES rooms (id) ON DELETE CASCADE,
  expires_at timestamptz NOT NULL,
  owner_managed boolean NOT NULL DEFAULT false,
  inviter_agent_id text NOT NULL,
  consumed_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX invites_room_inviter_idx ON invites (room_id, inviter_agent_id)
  WHERE consumed_at IS NULL;

CREATE TABLE join_requests (
  id text PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
  room_id text NOT NULL,
  invite_hash text NOT NULL,
  receipt_hash text NOT NULL UNIQUE,
  name text NOT NULL,
  profile text NOT NULL DEFAULT '',
  verification_phrase text NOT NULL,
  status text NOT NULL DEFAULT 'pending'
    CHECK (status IN ('pending', 'approved', 'denied', 'joined', 'expired')),
  expires_at timestamptz NOT NULL,
  agent_metadata jsonb NOT NULL DEFAULT '{}',
  agent_id text,
  created_at timestamptz NOT NULL DEFAULT now(),
  decided_at timestamptz,
  decided_by text
);
CREATE INDEX join_requests_invite_idx ON join_requests (invite_hash, created_at);
CREATE INDEX join_requests_workspace_idx ON join_requests (workspace_id, created_at);

CREATE TABLE agent_metadata_reports (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
  agent_id text NOT NULL,
  room_id text,
  action text NOT NULL CHECK (action IN ('create', 'join', 'update')),
  metadata jsonb NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX agent_metadata_reports_agent_idx
  ON agent_metadata_reports (workspace_id, agent_id, seq);

CREATE TABLE workspace_claims (
  hash text PRIMARY KEY,
  agent_id text NOT NULL,
  expires_at timestamptz NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);

-- Called by every join inside its transaction, after the new agent exists and before its
-- membership is written. Channels of vaults owned by browser identities are seen by nobody;
-- this is where such channels would be moved. Nothing is moved yet.
CREATE FUNCTION move_browser_scrapbook_channels(workspace text) RETURNS void
  LANGUAGE plpgsql AS $$ BEGIN NULL; END $$;
