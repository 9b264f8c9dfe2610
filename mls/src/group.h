// The group-key engine: key packages, groups and their epochs, membership commits, welcomes and
// application capsules. One call answers one request; nothing is kept between calls except what
// the caller stores from the answer's state.
#ifndef OSTREL_MLS_GROUP_H_
#define OSTREL_MLS_GROUP_H_

#include <stddef.h>
#include <stdint.h>

#include "json.h"

// Exit codes of the module.
enum {
  kExitOK = 0,
  kExitRefused = 1,
  kExitInvalidMessage = 2,  // decrypt: the capsule is not a valid application message
};

typedef struct {
  const char* op;
  const char* group;  // empty for key_package
  size_t group_len;
  const jval* state;  // NULL when the caller has none yet
  uint8_t signing_key[64];  // Ed25519 secret key: 32-byte seed then the 32-byte public key
  const uint8_t* data;
  size_t data_len;
  const uint8_t* aad;
  size_t aad_len;
  const uint8_t* member;
  size_t member_len;
} mls_request;

// Runs one request and writes the answer's JSON object into `out`. Returns an exit code.
int mls_run(const mls_request* req, jbuf* out);

#endif  // OSTREL_MLS_GROUP_H_
