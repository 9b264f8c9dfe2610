-- Phrase search finds its newest page from an index of adjacent word pairs.
--
-- The text index holds each message's words but not where they stand, so a phrase of common
-- words ("deploy build") cannot be told from the two words anywhere in a message without reading
-- the message. The newest page of such a phrase then walked the workspace's messages newest
-- first and tested every one: with the workspace's messages spread among other workspaces' on
-- the table's pages, tens of thousands of pages for one page of answers.
--
-- Every message gets a key for each pair of words that stand next to each other in its text
-- vector (the positions the phrase test itself compares), qualified by its workspace so that a
-- search reads only its own workspace's matches. The keys are 32-bit hashes: a collision only
-- lets an extra message through to the exact phrase test, which every match still passes.
--
-- PL/pgSQL rather than a plain SQL function: it keeps its plan from call to call, where a SQL
-- function's body sets up and tears down its executor on every call.
CREATE FUNCTION message_phrase_keys(workspace text, words tsvector) RETURNS integer[]
  LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE AS $$
BEGIN
  RETURN (
    SELECT coalesce(array_agg(DISTINCT hashtext(workspace || ' ' || a.lexeme || ' ' || b.lexeme)),
                    '{}')
      FROM (SELECT w.lexeme, p FROM unnest(words) w, unnest(w.positions) p) a
      JOIN (SELECT w.lexeme, p FROM unnest(words) w, unnest(w.positions) p) b ON b.p = a.p + 1);
END
$$;

-- fastupdate off for the reason the other text indexes have it: every send pays its own share.
CREATE INDEX messages_phrase_idx ON messages USING gin (message_phrase_keys(workspace_id, search))
  WITH (fastupdate = off);
