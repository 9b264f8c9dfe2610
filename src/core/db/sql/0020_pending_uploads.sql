-- Uploads under way, recorded before their object is stored and removed by the commit that
-- writes their blobs row.
--
-- The sweep of unfinished uploads removes an object only when a row here shows that this
-- deployment began storing it and never committed; an object that merely has no blobs row (one
-- written before this table existed, or another deployment's in a shared folder or bucket, or
-- this store used against another database) is never taken. `id` is the upload's own mark (two
-- uploads of one sealed file name the same object); the sweep reads the oldest marks, page by
-- page, through the index on (`started_at`, `id`).
CREATE TABLE pending_uploads (
  id text PRIMARY KEY,
  object_key text NOT NULL,
  started_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX pending_uploads_started_idx ON pending_uploads (started_at, id);
