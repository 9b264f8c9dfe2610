-- A common phrase reads its matches among a range of recent messages from the phrase index.
--
-- A phrase of common words ("deploy build") in one message of a few hundred was answered by
-- testing the latest messages one by one, or from the text index by testing every message that
-- holds both words: each costs a few hundred messages read per page of matches. The phrase
-- index now also keys every message by the seq ranges the text index keys it by
-- (message_seq_buckets), so a phrase AND a set of ranges reads the candidates of those ranges
-- at about the cost of the matches it finds. Phrases read alone read it as before.
DROP INDEX messages_phrase_idx;
-- fastupdate off for the reason the other indexes of messages have it: every send pays its own
-- share.
CREATE INDEX messages_phrase_idx ON messages
  USING gin (message_phrase_keys(workspace_id, search), message_seq_buckets(seq))
  WITH (fastupdate = off);
