/*
 * Serialises and parses the wire encoding through two small structs, a writer and a reader. Writes
 * go through reserve, which grows the buffer, and reads through mls_get_bytes, which checks what
 * remains. Both keep a sticky failure flag, so callers can chain many calls and test it once at
 * the end; after a failure the writer adds nothing and the reader yields NULL, zeros or empty
 * spans.
 */
#include "codec.h"

#include <stdlib.h>
#include <string.h>

#include <sodium.h>

void mls_writer_init(mls_writer* w) {
  w->data = NULL;
  w->len = 0;
  w->cap = 0;
  w->failed = 0;
}

void mls_writer_free(mls_writer* w) {
  if (w->data != NULL) {
    sodium_memzero(w->data, w->cap);
    free(w->data);
  }
  mls_writer_init(w);
}

// Room for n more bytes. Growing copies into a fresh block and wipes the old one, since the
// content may be secret.
static int reserve(mls_writer* w, size_t n) {
  if (w->failed) return 0;
  // Keeping the total within half of SIZE_MAX means neither the sum nor the doubling below can
  // wrap.
  if (n > SIZE_MAX / 2 - w->len) {
    w->failed = 1;
    return 0;
  }
  if (w->len + n <= w->cap) return 1;
  // With cap 64, len 60 and n 100, cap doubles twice to 256, the first size that holds 160.
  size_t cap = w->cap == 0 ? 64 : w->cap;
  while (cap < w->len + n) cap *= 2;
  uint8_t* data = malloc(cap);
  if (data == NULL) {
    w->failed = 1;
    return 0;
  }
  if (w->data != NULL) {
    memcpy(data, w->data, w->len);
    sodium_memzero(w->data, w->cap);
    free(w->data);
  }
  w->data = data;
  w->cap = cap;
  return 1;
}

void mls_put_bytes(mls_writer* w, const uint8_t* p, size_t n) {
  if (!reserve(w, n)) return;
  if (n > 0) memcpy(w->data + w->len, p, n);
  w->len += n;
}

static void put_be(mls_writer* w, uint64_t v, size_t n) {
  uint8_t b[8];
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(v >> (8 * (n - 1 - i)));
  mls_put_bytes(w, b, n);
}

void mls_put_u8(mls_writer* w, uint8_t v) { put_be(w, v, 1); }
void mls_put_u16(mls_writer* w, uint16_t v) { put_be(w, v, 2); }
void mls_put_u32(mls_writer* w, uint32_t v) { put_be(w, v, 4); }
void mls_put_u64(mls_writer* w, uint64_t v) { put_be(w, v, 8); }

static size_t varint_size(size_t n) { return n < 0x40 ? 1 : n < 0x4000 ? 2 : 4; }

void mls_put_varint(mls_writer* w, size_t n) {
  if (n > MLS_VARINT_MAX) {
    w->failed = 1;
    return;
  }
  switch (varint_size(n)) {
    case 1: put_be(w, n, 1); break;
    case 2: put_be(w, 0x4000u | n, 2); break;
    default: put_be(w, 0x80000000u | n, 4); break;
  }
}

void mls_put_opaque(mls_writer* w, const uint8_t* p, size_t n) {
  mls_put_varint(w, n);
  mls_put_bytes(w, p, n);
}

size_t mls_begin_vector(mls_writer* w) { return w->len; }

void mls_end_vector(mls_writer* w, size_t start) {
  if (w->failed) return;
  size_t n = w->len - start;
  if (n > MLS_VARINT_MAX) {
    w->failed = 1;
    return;
  }
  size_t h = varint_size(n);
  // The header's space must exist before the move, which shifts the content up by h: a 100-byte
  // body needs h = 2.
  if (!reserve(w, h)) return;
  memmove(w->data + start + h, w->data + start, n);
  size_t end = w->len + h;
  // Rewinding len lets mls_put_varint fill the gap. The room is already reserved, so it does not
  // reallocate, which would copy just the first start bytes and lose the moved content.
  w->len = start;
  mls_put_varint(w, n);
  w->len = end;
}

void mls_reader_init(mls_reader* r, const uint8_t* p, size_t n) {
  r->p = p;
  r->len = n;
  r->failed = 0;
}

const uint8_t* mls_get_bytes(mls_reader* r, size_t n) {
  if (r->failed || n > r->len) {
    r->failed = 1;
    return NULL;
  }
  const uint8_t* p = r->p;
  r->p += n;
  r->len -= n;
  return p;
}

static uint64_t get_be(mls_reader* r, size_t n) {
  const uint8_t* p = mls_get_bytes(r, n);
  uint64_t v = 0;
  if (p == NULL) return 0;
  for (size_t i = 0; i < n; i++) v = (v << 8) | p[i];
  return v;
}

uint8_t mls_get_u8(mls_reader* r) { return (uint8_t)get_be(r, 1); }
uint16_t mls_get_u16(mls_reader* r) { return (uint16_t)get_be(r, 2); }
uint32_t mls_get_u32(mls_reader* r) { return (uint32_t)get_be(r, 4); }
uint64_t mls_get_u64(mls_reader* r) { return get_be(r, 8); }

size_t mls_get_varint(mls_reader* r) {
  if (r->failed || r->len == 0) {
    r->failed = 1;
    return 0;
  }
  // The top two bits are the log2 of the header size: 0x7f gives 1, so two bytes. This byte is
  // peeked, and get_be reads it again with the rest.
  size_t size = (size_t)1 << (r->p[0] >> 6);
  if (size == 8) {
    r->failed = 1;
    return 0;
  }
  size_t v = (size_t)get_be(r, size) & (size == 1 ? 0x3f : size == 2 ? 0x3fff : MLS_VARINT_MAX);
  // 0x40 0x25 decodes to 37, which fits one byte, so it is refused.
  if (!r->failed && varint_size(v) != size) r->failed = 1;
  return r->failed ? 0 : v;
}

void mls_get_opaque(mls_reader* r, const uint8_t** p, size_t* n) {
  size_t len = mls_get_varint(r);
  *p = mls_get_bytes(r, len);
  *n = *p == NULL ? 0 : len;
}

void mls_get_vector(mls_reader* r, mls_reader* sub) {
  const uint8_t* p;
  size_t n;
  mls_get_opaque(r, &p, &n);
  mls_reader_init(sub, p, n);
  // A failed parent must fail the child too; otherwise its empty span would pass mls_reader_done
  // as a complete vector.
  sub->failed = r->failed;
}

int mls_get_optional(mls_reader* r) {
  uint8_t present = mls_get_u8(r);
  if (present > 1) r->failed = 1;
  return !r->failed && present == 1;
}

int mls_reader_done(const mls_reader* r) { return !r->failed && r->len == 0; }
