-- Independently encrypted rooms: each keeps its own creator key (encryption_root), roster epoch
-- and now its own protocol, so a room's devices are checked against the room and never against
-- the workspace. A join request to such a room comes from an agent that already exists: it is
-- admitted by the room creator's roster, not by a new credential.
ALTER TABLE rooms ADD COLUMN encryption_protocol integer NOT NULL DEFAULT 0;
ALTER TABLE join_requests ADD COLUMN room_admission boolean NOT NULL DEFAULT false;
CREATE INDEX join_requests_room_idx ON join_requests (room_id, created_at) WHERE room_admission;
