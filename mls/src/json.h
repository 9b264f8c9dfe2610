// A small JSON reader and writer for the module's requests, answers and state. Values are
// allocated and never freed: the module answers one request and ends.
#ifndef OSTREL_MLS_JSON_H_
#define OSTREL_MLS_JSON_H_

#include <stddef.h>
#include <stdint.h>

typedef enum { J_NULL, J_BOOL, J_NUMBER, J_STRING, J_ARRAY, J_OBJECT } jtype;

typedef struct jval {
  jtype type;
  int boolean;
  char* str;   // J_STRING: the decoded text (NUL-terminated); J_NUMBER: the number's text
  size_t len;  // length of str
  struct jval** items;  // J_ARRAY and J_OBJECT members
  char** keys;          // J_OBJECT keys (decoded, NUL-terminated)
  size_t count;
} jval;

// Parses `len` bytes of JSON text; NULL when it is not one valid JSON value.
jval* json_parse(const char* text, size_t len);
// The member `key` of an object (the last one when repeated), or NULL.
const jval* json_get(const jval* obj, const char* key);
// The text of a string member, or NULL when absent or not a string.
const char* json_get_string(const jval* obj, const char* key, size_t* len);
// An unsigned integer member; 0 when absent or not a non-negative integer (then *ok is 0).
uint64_t json_get_u64(const jval* obj, const char* key, int* ok);

// A growable output buffer.
typedef struct {
  char* data;
  size_t len;
  size_t cap;
} jbuf;

void jb_raw(jbuf* b, const char* s, size_t n);
void jb_str(jbuf* b, const char* s);  // raw text, no quoting
void jb_string(jbuf* b, const char* s, size_t n);  // a quoted JSON string
void jb_u64(jbuf* b, uint64_t v);
void jb_base64(jbuf* b, const uint8_t* data, size_t n);  // a quoted padded standard base64 string
// Writes an already parsed value back out.
void jb_value(jbuf* b, const jval* v);

// Decodes padded standard base64 into a fresh buffer; returns 0 on malformed input.
int b64_decode(const char* s, size_t len, uint8_t** out, size_t* out_len);
// A base64 string member decoded; `want` > 0 requires exactly that many bytes. Returns 0 when
// absent, malformed or of the wrong size.
int json_get_bytes(const jval* obj, const char* key, size_t want, uint8_t** out, size_t* out_len);

#endif  // OSTREL_MLS_JSON_H_
