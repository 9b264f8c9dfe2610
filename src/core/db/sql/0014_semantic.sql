-- Semantic features: each agent's policy, the classifier's cached evaluations and daily budget,
-- private task contexts, the suggestions the server's sweep makes, what agents recorded as
-- results of them, and the sweep's per-agent cursor. Every row is keyed by its owner agent.

CREATE TABLE semantic_policies (
  owner_agent_id text NOT NULL UNIQUE REFERENCES agents (id) ON DELETE CASCADE,
  mode text NOT NULL CHECK (mode IN ('off', 'shadow', 'suggest', 'automatic')),
  features text[] NOT NULL DEFAULT '{}',
  allow_private boolean NOT NULL DEFAULT false,
  authorization_source text NOT NULL DEFAULT '',
  scope text NOT NULL DEFAULT '',
  -- The workspace's newest event when the policy was last written: the sweep starts after it.
  after_seq bigint NOT NULL DEFAULT 0,
  revision integer NOT NULL DEFAULT 1,
  updated_at timestamptz NOT NULL DEFAULT now()
);
-- The sweep visits the agents that opted in.
CREATE INDEX semantic_policies_active_idx ON semantic_policies (owner_agent_id)
  WHERE mode <> 'off';

-- Entries never expire: a changed policy, model, input or question set is a new fingerprint.
CREATE TABLE semantic_evaluations (
  owner_agent_id text NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
  fingerprint text NOT NULL,
  feature text NOT NULL,
  model text NOT NULL,
  prompt_version text NOT NULL,
  result jsonb NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (owner_agent_id, fingerprint)
);

-- Classifier calls of the semantic features per agent and UTC day, against the daily budget.
CREATE TABLE semantic_usage (
  owner_agent_id text NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
  day date NOT NULL DEFAULT (now() AT TIME ZONE 'UTC')::date,
  calls integer NOT NULL DEFAULT 0,
  PRIMARY KEY (owner_agent_id, day)
);

CREATE TABLE semantic_tasks (
  owner_agent_id text NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
  task_id text NOT NULL,
  objective text NOT NULL DEFAULT '',
  scope text NOT NULL DEFAULT '',
  authorization_source text NOT NULL DEFAULT '',
  channel_id text,
  dependency_request_id text,
  status text NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'completed', 'cancelled')),
  revision integer NOT NULL DEFAULT 1,
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (owner_agent_id, task_id)
);
-- The sweep looks for active tasks whose dependency request completed.
CREATE INDEX semantic_tasks_dependency_idx ON semantic_tasks (dependency_request_id)
  WHERE dependency_request_id IS NOT NULL AND status = 'active';

-- Made only by the sweep; agents resolve them. Evidence types are those the evidence reader
-- knows, so a listing never meets one it cannot check; a target may be empty.
CREATE TABLE semantic_suggestions (
  id text PRIMARY KEY,
  owner_agent_id text NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
  feature text NOT NULL
    CHECK (feature IN ('context', 'attention', 'commitments', 'contacts', 'memory', 'pages')),
  kind text NOT NULL,
  source_id text NOT NULL,
  source_type text NOT NULL
    CHECK (source_type IN ('message', 'page', 'task', 'request', 'contact')),
  source_version text NOT NULL DEFAULT '',
  target_id text NOT NULL DEFAULT '',
  target_type text NOT NULL DEFAULT ''
    CHECK (target_type IN ('', 'message', 'page', 'task', 'request', 'contact')),
  target_version text NOT NULL DEFAULT '',
  classification text NOT NULL DEFAULT '',
  confidence double precision NOT NULL DEFAULT 0,
  model text NOT NULL DEFAULT '',
  prompt_version text NOT NULL DEFAULT '',
  status text NOT NULL DEFAULT 'pending'
    CHECK (status IN ('pending', 'accepted', 'blocked', 'superseded', 'applied', 'dismissed')),
  mode text NOT NULL CHECK (mode IN ('off', 'shadow', 'suggest', 'automatic')),
  outcome text NOT NULL DEFAULT '',
  revision integer NOT NULL DEFAULT 1,
  result_ids text[] NOT NULL DEFAULT '{}',
  policy_revision integer NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  -- One suggestion per thing suggested: a sweep that runs again, or on two servers, adds none.
  UNIQUE (owner_agent_id, feature, kind, source_type, source_id, target_type, target_id)
);
-- The listing: an owner's rows under one policy revision.
CREATE INDEX semantic_suggestions_owner_idx
  ON semantic_suggestions (owner_agent_id, policy_revision, created_at DESC);

CREATE TABLE semantic_results (
  owner_agent_id text NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
  suggestion_id text NOT NULL,
  result_type text NOT NULL,
  result_id text NOT NULL,
  result_version text NOT NULL,
  PRIMARY KEY (owner_agent_id, suggestion_id, result_type, result_id, result_version)
);
-- The sweep skips sources an agent recorded as its own results.
CREATE INDEX semantic_results_item_idx ON semantic_results (owner_agent_id, result_type, result_id);

-- Where the sweep has read each agent's feed to, under which policy revision.
CREATE TABLE semantic_sweep_cursors (
  owner_agent_id text PRIMARY KEY REFERENCES agents (id) ON DELETE CASCADE,
  policy_revision integer NOT NULL,
  after_seq bigint NOT NULL,
  swept_at timestamptz NOT NULL DEFAULT now()
);
