-- A text search reads the matches among a range of recent messages from the text index.
--
-- The text index lists, for each word, every message that holds it. A word common in older
-- history and absent from the latest messages was found either by testing the latest messages
-- one by one (each costs about as much as a match) or by reading every match of the word and
-- keeping the newest: both cost far more than the page they answer.
--
-- The index now also keys every message by the ranges of seq it lies in, 1,024 seqs wide
-- (seq >> 10) and, negated, 65,536 wide (-1 - (seq >> 16)). A search for a word AND a set of
-- ranges steps through the word's list from one message of those ranges to the next, skipping
-- the rest of it, so a search reads the matches of a recent range at about the cost of the
-- matches it finds. The ranges are clamped so that no seq can fail the integer conversion;
-- searches use them only below that bound. One index, rather than a second one beside the text
-- index, so each send still writes one list entry per word and two for its ranges, not a second
-- copy of its words; a search on the words alone reads it as it read the text index.
-- Not STRICT, so that PostgreSQL inlines it into the index and into searches rather than
-- calling it per row; seq is never null.
CREATE FUNCTION message_seq_buckets(seq bigint) RETURNS integer[]
  LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
  SELECT ARRAY[least(seq >> 10, 2147483647)::integer, -1 - least(seq >> 16, 2147483646)::integer]
$$;

DROP INDEX messages_search_idx;
-- fastupdate off for the reason the other text indexes have it: every send pays its own share.
CREATE INDEX messages_search_idx ON messages USING gin (search, message_seq_buckets(seq))
  WITH (fastupdate = off);
