// ostrel-mls: reads one JSON request on standard input, writes one JSON answer on standard
// output and ends with an exit code (0 answered, 2 a capsule that cannot be opened, anything
// else a refusal).
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sodium.h>

#include "request.h"
#include "json.h"

// Requests above this size are refused (the host bounds them the same way).
enum { kMaxRequest = 64 * 1024 * 1024 };

// Reads standard input to its end into one heap buffer that the caller owns. NULL means a failed
// read, no memory or too much input; an empty input still gives a buffer, with *len 0.
static char* read_all(size_t* len) {
  size_t cap = 1 << 16;
  size_t n = 0;
  char* buf = malloc(cap);
  while (buf != NULL) {
    if (n == cap) {
      if (cap >= kMaxRequest + 1) {
        return NULL;
      }
      // A new block and a copy, not realloc, which could move the request, signing key included,
      // and leave the old bytes unwiped.
      char* bigger = malloc(cap * 2);
      if (bigger == NULL) {
        return NULL;
      }
      memcpy(bigger, buf, n);
      sodium_memzero(buf, n);
      free(buf);
      buf = bigger;
      cap *= 2;
    }
    ssize_t r = read(0, buf + n, cap - n);
    if (r < 0) {
      return NULL;
    }
    if (r == 0) {
      break;
    }
    n += (size_t)r;
  }
  // Capacity doubles from 64 KiB, so it passes from 64 MiB to 128 MiB; a 70 MiB request fits the
  // buffer and is refused only here.
  if (n > kMaxRequest) {
    return NULL;
  }
  *len = n;
  return buf;
}

// Returns 1 with *out NULL and *len 0 when the member is absent or null, and 0 only when it is
// present but does not decode.
static int optional_bytes(const jval* req, const char* key, const uint8_t** out, size_t* len) {
  const jval* v = json_get(req, key);
  *out = NULL;
  *len = 0;
  if (v == NULL || v->type == J_NULL) {
    return 1;
  }
  uint8_t* buf = NULL;
  if (!json_get_bytes(req, key, 0, &buf, len)) {
    return 0;
  }
  *out = buf;
  return 1;
}

static int write_all(const char* data, size_t len) {
  while (len > 0) {
    // A pipe may take only part of the data, so the loop goes on from the first unwritten byte.
    ssize_t w = write(1, data, len);
    if (w <= 0) {
      return 0;
    }
    data += w;
    len -= (size_t)w;
  }
  return 1;
}

int main(void) {
  if (sodium_init() < 0) {
    return kExitRefused;
  }
  size_t len = 0;
  char* text = read_all(&len);
  if (text == NULL) {
    return kExitRefused;
  }
  jval* root = json_parse(text, len);
  if (root == NULL || root->type != J_OBJECT) {
    return kExitRefused;
  }
  mls_request req;
  memset(&req, 0, sizeof req);
  req.op = json_get_string(root, "op", NULL);
  req.group = json_get_string(root, "group", &req.group_len);
  if (req.group == NULL) {
    req.group = "";
    req.group_len = 0;
  }
  const jval* state = json_get(root, "state");
  // A JSON null counts as no state, which mls_run reads as kNoState.
  req.state = state != NULL && state->type != J_NULL ? state : NULL;
  uint8_t* sk = NULL;
  if (req.op == NULL || !json_get_bytes(root, "signing_key", 64, &sk, NULL)) {
    return kExitRefused;
  }
  memcpy(req.signing_key, sk, 64);
  sodium_memzero(sk, 64);
  if (!optional_bytes(root, "data", &req.data, &req.data_len) ||
      !optional_bytes(root, "aad", &req.aad, &req.aad_len) ||
      !optional_bytes(root, "member", &req.member, &req.member_len)) {
    return kExitRefused;
  }
  jbuf out = {0};
  int code = mls_run(&req, &out);
  sodium_memzero(req.signing_key, sizeof req.signing_key);
  // Nothing has been written to standard output yet, so a refusal carries only its exit code.
  if (code != kExitOK) {
    return code;
  }
  return write_all(out.data, out.len) ? kExitOK : kExitRefused;
}
