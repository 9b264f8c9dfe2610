-- The GIN indexes of messages take each new message's entries directly instead of collecting
-- them in a pending list. With the list, an insert that finds it full merges all of it (thousands
-- of entries) into the index before returning, and a send does that while holding its
-- workspace's lock: one unlucky send per few thousand paid for all the others. Without it every
-- send pays its own small, steady share.
ALTER INDEX messages_search_idx SET (fastupdate = off);
ALTER INDEX messages_metadata_idx SET (fastupdate = off);
-- What the lists hold already moves into the indexes now rather than at the next vacuum.
SELECT gin_clean_pending_list('messages_search_idx'::regclass);
SELECT gin_clean_pending_list('messages_metadata_idx'::regclass);
