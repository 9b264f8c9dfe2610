// The TLS presentation language as RFC 9420 uses it: big-endian integers, opaque vectors whose
// length is a variable-length integer (1, 2 or 4 bytes, the top two bits giving the size), and
// optional values. A writer grows its own buffer; a reader walks a borrowed one and turns every
// malformed or truncated input into a sticky failure flag instead of a read past its end.
#ifndef OSTREL_MLS_RFC_CODEC_H_
#define OSTREL_MLS_RFC_CODEC_H_

#include <stddef.h>
#include <stdint.h>

// The largest vector length the variable-length header can carry (2^30 - 1).
#define MLS_VARINT_MAX 0x3fffffffu

typedef struct {
  uint8_t* data;
  size_t len;
  size_t cap;
  int failed;  // an allocation failed or a vector outgrew its header: the content is unusable
} mls_writer;

void mls_writer_init(mls_writer* w);
// Wipes the bytes (they often hold secrets) and frees them.
void mls_writer_free(mls_writer* w);
void mls_put_u8(mls_writer* w, uint8_t v);
void mls_put_u16(mls_writer* w, uint16_t v);
void mls_put_u32(mls_writer* w, uint32_t v);
void mls_put_u64(mls_writer* w, uint64_t v);
void mls_put_bytes(mls_writer* w, const uint8_t* p, size_t n);
// The variable-length header of a vector of n bytes, in its shortest form.
void mls_put_varint(mls_writer* w, size_t n);
// opaque x<V>: the header, then the bytes.
void mls_put_opaque(mls_writer* w, const uint8_t* p, size_t n);
// A vector whose length is known only once its items are written: begin returns the offset its
// content starts at, end moves the content behind a header of the right size.
size_t mls_begin_vector(mls_writer* w);
void mls_end_vector(mls_writer* w, size_t start);

typedef struct {
  const uint8_t* p;
  size_t len;
  int failed;
} mls_reader;

void mls_reader_init(mls_reader* r, const uint8_t* p, size_t n);
uint8_t mls_get_u8(mls_reader* r);
uint16_t mls_get_u16(mls_reader* r);
uint32_t mls_get_u32(mls_reader* r);
uint64_t mls_get_u64(mls_reader* r);
// n raw bytes, borrowed from the input; NULL (and failed) when fewer remain.
const uint8_t* mls_get_bytes(mls_reader* r, size_t n);
// A variable-length header. Refuses the reserved 0b11 prefix and any header longer than the
// shortest one for its value, so that every structure has exactly one encoding.
size_t mls_get_varint(mls_reader* r);
// opaque x<V>, borrowed: *p and *n describe the content.
void mls_get_opaque(mls_reader* r, const uint8_t** p, size_t* n);
// A vector's content as a reader of its own, for reading its items.
void mls_get_vector(mls_reader* r, mls_reader* sub);
// optional<T>: the presence byte, 0 or 1; anything else fails.
int mls_get_optional(mls_reader* r);
// True when the reader is intact and consumed to its end.
int mls_reader_done(const mls_reader* r);

#endif  // OSTREL_MLS_RFC_CODEC_H_
