-- Message counters per channel, kept by send, so the panel's unread and mention counts cost a few
-- key lookups per channel instead of a count over every message after the read mark.

-- An agent's row holds the messages it wrote in the channel and the messages of others there
-- that mention it; the channel's total is the sum of its rows (one row per send is updated, not
-- a channel-wide row that every send of the channel would rewrite).
CREATE TABLE channel_message_counts (
  channel_id text NOT NULL REFERENCES channels (id) ON DELETE CASCADE,
  agent_id text NOT NULL,
  authored bigint NOT NULL DEFAULT 0,
  mentioned bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (channel_id, agent_id)
);

INSERT INTO channel_message_counts (channel_id, agent_id, authored, mentioned)
SELECT channel_id, agent_id, sum(authored), sum(mentioned) FROM (
  SELECT m.channel_id, m.agent_id, count(*) AS authored, 0 AS mentioned
    FROM messages m GROUP BY m.channel_id, m.agent_id
  UNION ALL
  SELECT m.channel_id, x.agent_id, 0, count(DISTINCT m.seq)
    FROM messages m CROSS JOIN LATERAL unnest(m.mentions) AS x(agent_id)
    WHERE x.agent_id <> m.agent_id GROUP BY m.channel_id, x.agent_id
) c
WHERE EXISTS (SELECT 1 FROM channels ch WHERE ch.id = c.channel_id)
GROUP BY channel_id, agent_id;

-- What a read mark covered when it was set: others' messages, and those mentioning the reader, up
-- to its sequence number. Unread is then the counters less these.
ALTER TABLE plugin_channel_reads
  ADD COLUMN read_others bigint NOT NULL DEFAULT 0,
  ADD COLUMN read_mentions bigint NOT NULL DEFAULT 0;

UPDATE plugin_channel_reads rd SET
  read_others = (SELECT count(*) FROM messages m WHERE m.channel_id = rd.channel_id
                 AND m.seq <= rd.through_seq AND m.agent_id <> rd.agent_id),
  read_mentions = (SELECT count(*) FROM messages m WHERE m.channel_id = rd.channel_id
                   AND m.seq <= rd.through_seq AND m.agent_id <> rd.agent_id
                   AND rd.agent_id = ANY (m.mentions));

-- Who each message mentions, by agent and channel: an agent's mentions in one channel, newest
-- first, are a walk of this key instead of a filter over every message of the channel.
CREATE TABLE message_mentions (
  agent_id text NOT NULL,
  channel_id text NOT NULL,
  seq bigint NOT NULL REFERENCES messages (seq) ON DELETE CASCADE,
  PRIMARY KEY (agent_id, channel_id, seq)
);
INSERT INTO message_mentions (agent_id, channel_id, seq)
SELECT DISTINCT x.agent_id, m.channel_id, m.seq
  FROM messages m CROSS JOIN LATERAL unnest(m.mentions) AS x(agent_id);
