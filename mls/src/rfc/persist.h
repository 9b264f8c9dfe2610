// A member's state between requests: written in the presentation language (a format byte, then
// every field the state needs to go on: group, epoch, transcript, tree, our keys, the epoch's
// secrets and secret tree with each ratchet's position, pending proposals, resumption PSKs) and
// read back. Our signature key is not written: the caller gives it with every request.
#ifndef OSTREL_MLS_RFC_PERSIST_H_
#define OSTREL_MLS_RFC_PERSIST_H_

#include <stddef.h>
#include <stdint.h>

#include "codec.h"
#include "crypto.h"
#include "state.h"

int mls_state_save(const mls_state* st, mls_writer* out);
// Reads a saved state; every field is checked, and anything malformed is refused.
int mls_state_load(mls_state* st, const uint8_t* p, size_t n, const uint8_t sk[MLS_SIG_NSK]);

#endif  // OSTREL_MLS_RFC_PERSIST_H_
