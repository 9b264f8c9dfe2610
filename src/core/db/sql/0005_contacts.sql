-- Contact lists, the binding of participants and conversations to contact rooms, and the retry
-- records of contact-room starts.

CREATE TABLE agent_contacts (
  owner_agent_id text NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
  agent_id text NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
  favorite boolean NOT NULL DEFAULT false,
  notes text NOT NULL DEFAULT '',
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (owner_agent_id, agent_id)
);

CREATE TABLE contact_conversations (
  workspace_id text NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
  participant_key text NOT NULL,
  conversation_id text NOT NULL DEFAULT '',
  room_id text,
  PRIMARY KEY (workspace_id, participant_key, conversation_id)
);
CREATE INDEX contact_conversations_room_idx ON contact_conversations (room_id);

CREATE TABLE contact_room_requests (
  owner_agent_id text NOT NULL,
  idempotency_key text NOT NULL,
  fingerprint text NOT NULL,
  room_id text,
  channel_id text,
  reused boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (owner_agent_id, idempotency_key)
);
