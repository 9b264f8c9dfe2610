-- Encrypted join requests: the joining device as it was sent (agent empty), its proof of an
-- automatic-admission invitation when it sent one, and the agent identifier reserved for it at
-- request time, so the creator's signed roster can name the agent before the agent exists.
ALTER TABLE join_requests
  ADD COLUMN device jsonb,
  ADD COLUMN admission jsonb,
  ADD COLUMN reserved_agent_id text;
