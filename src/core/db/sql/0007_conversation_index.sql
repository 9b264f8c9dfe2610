-- The messages that make their author a conversation partner (anything but a connection hello),
-- by author and channel. A send asks, per room member, whether that member has written such a
-- message in the room; this answers it with one index probe per member and channel, so the
-- question never turns into a walk over a long channel's history.
CREATE INDEX messages_conversation_idx ON messages (agent_id, channel_id)
  WHERE COALESCE(metadata->>'ostrel_connection', '') <> 'hello'
    AND idempotency_key <> 'connection_hello_' || agent_id;
