-- A metadata filter reads the matches among a range of recent messages from the metadata index.
--
-- A filter common in older history and absent from the latest messages ({"kind":"task"} behind
-- thousands of plain sends) was answered by testing the latest messages one by one, or by
-- reading every match and keeping the newest: both cost far more than the page they answer. The
-- metadata index now also keys every message by the seq ranges the text index keys it by
-- (message_seq_buckets), so a filter AND a set of ranges reads the matches of those ranges at
-- about the cost of the matches it finds, as a text search does. Filters on the metadata alone
-- read it as before.
DROP INDEX messages_metadata_idx;
-- fastupdate off for the reason the other indexes of messages have it: every send pays its own
-- share.
CREATE INDEX messages_metadata_idx ON messages
  USING gin (metadata jsonb_path_ops, message_seq_buckets(seq)) WITH (fastupdate = off);
