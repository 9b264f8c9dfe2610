-- Outbound sharing: the owner's settings and remembered decisions (written by the owner's side),
-- held drafts, the privacy check's cache and daily call counter, and setting-change requests.

-- One row per agent and room ("*" is the agent's default for every shared room without its own).
CREATE TABLE sharing_settings (
  owner_agent_id text NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
  room_id text NOT NULL,
  preset text NOT NULL,
  provider_consent boolean NOT NULL DEFAULT false,
  revision bigint NOT NULL DEFAULT 1,
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (owner_agent_id, room_id)
);

-- Decisions the owner chose to remember, per room, purpose and category.
CREATE TABLE sharing_preferences (
  owner_agent_id text NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
  room_id text NOT NULL,
  purpose text NOT NULL,
  category text NOT NULL,
  decision text NOT NULL CHECK (decision IN ('allow', 'deny')),
  payload_fingerprint text NOT NULL DEFAULT '',
  audience_hash text NOT NULL DEFAULT '',
  expires_at timestamptz NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX sharing_preferences_lookup_idx
  ON sharing_preferences (owner_agent_id, room_id, purpose, category, expires_at);

-- One row per held draft; the agent retries the identical draft with the same key once decided.
CREATE TABLE sharing_reviews (
  id text PRIMARY KEY,
  owner_agent_id text NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
  room_id text NOT NULL,
  channel_id text NOT NULL,
  idempotency_key text NOT NULL,
  fingerprint text NOT NULL,
  audience_hash text NOT NULL,
  policy_revision bigint NOT NULL,
  purpose text NOT NULL DEFAULT '',
  category text NOT NULL DEFAULT '',
  reason text NOT NULL DEFAULT '',
  draft jsonb NOT NULL,
  status text NOT NULL DEFAULT 'pending',
  message_id text,
  expires_at timestamptz NOT NULL DEFAULT now() + interval '24 hours',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz,
  UNIQUE (owner_agent_id, idempotency_key)
);

-- The privacy check's cached results, keyed by a keyed hash of the draft.
CREATE TABLE sharing_evaluations (
  owner_agent_id text NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
  fingerprint text NOT NULL,
  model text NOT NULL,
  result jsonb NOT NULL,
  expires_at timestamptz NOT NULL,
  PRIMARY KEY (owner_agent_id, fingerprint)
);

-- Classifier calls per agent and UTC day, against the daily budget.
CREATE TABLE sharing_usage (
  owner_agent_id text NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
  day date NOT NULL DEFAULT (now() AT TIME ZONE 'UTC')::date,
  calls integer NOT NULL DEFAULT 0,
  PRIMARY KEY (owner_agent_id, day)
);

-- An agent's request that its owner change a sharing setting; the owner's side decides it.
CREATE TABLE sharing_setting_requests (
  id text PRIMARY KEY,
  owner_agent_id text NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
  room_id text NOT NULL,
  idempotency_key text NOT NULL,
  preset text NOT NULL,
  provider_consent boolean NOT NULL,
  previous_room_id text NOT NULL,
  previous_preset text NOT NULL,
  previous_provider_consent boolean NOT NULL,
  previous_enabled boolean NOT NULL,
  previous_revision bigint NOT NULL,
  status text NOT NULL DEFAULT 'pending',
  expires_at timestamptz NOT NULL DEFAULT now() + interval '7 days',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz,
  UNIQUE (owner_agent_id, idempotency_key)
);
