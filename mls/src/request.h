// One request to the module and its exit codes: what main.c reads from standard input and hands
// to the engine, which answers it. Nothing is kept between requests except what the caller
// stores from the answer's state.
#ifndef OSTREL_MLS_REQUEST_H_
#define OSTREL_MLS_REQUEST_H_

#include <stddef.h>
#include <stdint.h>

#include "json.h"

// Exit codes of the module.
enum {
  kExitOK = 0,
  kExitRefused = 1,
  kExitInvalidMessage = 2,  // decrypt: the capsule is not a valid application message
  // The state or input was made by the group-key engine this module ran before it implemented
  // RFC 9420: nothing of it can be read any more, and the host says how to start over.
  kExitEarlierEngine = 4,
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

#endif  // OSTREL_MLS_REQUEST_H_
