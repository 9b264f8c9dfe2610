/*
 * Parses JSON text into a tree of jval nodes, offers typed lookups on that tree, and builds JSON
 * output in a growing byte buffer. Parsing is recursive descent over one shared cursor: json_parse
 * calls read_value, which hands containers to read_container, which calls read_value again for its
 * items. A syntax error comes back as NULL or 0 through every level, while a failed allocation
 * aborts the process. The jb_ functions append at the buffer's end, and jb_value writes a parsed
 * tree back out through them.
 */
#include "json.h"

#include <stdlib.h>
#include <string.h>

#include <sodium.h>

// Bounds the recursion of read_value. The top value has depth 0, so a value inside 64 containers
// is accepted and one inside 65 is refused.
enum { kMaxDepth = 64 };

// Cursor over the input: p only moves forward and end is one past the last byte. The text needs no
// terminating NUL, so bounds are checked before bytes are read.
typedef struct {
  const char* p;
  const char* end;
} reader;

// Asks for at least one byte because malloc(0) may return NULL, which would look like a failed
// allocation.
static void* xalloc(size_t n) {
  void* p = malloc(n == 0 ? 1 : n);
  if (p == NULL) {
    abort();
  }
  return p;
}

static void skip_ws(reader* r) {
  while (r->p < r->end && (*r->p == ' ' || *r->p == '\t' || *r->p == '\n' || *r->p == '\r')) {
    r->p++;
  }
}

// The caller must make sure four bytes are readable. The result is stored only when all four are
// hex digits.
static int hex4(const char* p, unsigned* out) {
  unsigned v = 0;
  for (int i = 0; i < 4; i++) {
    char c = p[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= (unsigned)(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= (unsigned)(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= (unsigned)(c - 'A' + 10);
    } else {
      return 0;
    }
  }
  *out = v;
  return 1;
}

// Writes one to four bytes without a NUL and returns how many; 0xE9, for example, becomes C3 A9.
static size_t put_utf8(char* out, unsigned cp) {
  if (cp < 0x80) {
    out[0] = (char)cp;
    return 1;
  }
  if (cp < 0x800) {
    out[0] = (char)(0xC0 | (cp >> 6));
    out[1] = (char)(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = (char)(0xE0 | (cp >> 12));
    out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[2] = (char)(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = (char)(0xF0 | (cp >> 18));
  out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
  out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
  out[3] = (char)(0x80 | (cp & 0x3F));
  return 4;
}

// Reads a string after its opening quote.
static int read_string(reader* r, char** out, size_t* out_len) {
  // This first pass only sizes the buffer. A backslash counts as two bytes so that an escaped
  // quote does not end the scan; r->p stays put for the decoding pass below.
  const char* start = r->p;
  size_t raw = 0;
  while (start + raw < r->end && start[raw] != '"') {
    raw += start[raw] == '\\' ? 2 : 1;
  }
  char* s = xalloc(raw + 1);  // decoded text is never longer than its escaped form
  size_t n = 0;
  while (1) {
    if (r->p >= r->end) {
      return 0;
    }
    unsigned char c = (unsigned char)*r->p++;
    if (c == '"') {
      break;
    }
    if (c < 0x20) {
      return 0;
    }
    if (c != '\\') {
      s[n++] = (char)c;
      continue;
    }
    if (r->p >= r->end) {
      return 0;
    }
    char e = *r->p++;
    switch (e) {
      case '"': s[n++] = '"'; break;
      case '\\': s[n++] = '\\'; break;
      case '/': s[n++] = '/'; break;
      case 'b': s[n++] = '\b'; break;
      case 'f': s[n++] = '\f'; break;
      case 'n': s[n++] = '\n'; break;
      case 'r': s[n++] = '\r'; break;
      case 't': s[n++] = '\t'; break;
      case 'u': {
        unsigned cp = 0;
        if (r->end - r->p < 4 || !hex4(r->p, &cp)) {
          return 0;
        }
        r->p += 4;
        // Joins a surrogate pair into one code point: D83D followed by DE00 gives 0x10000 + (0x3D
        // << 10) + 0x200 = 0x1F600. A high half without its partner becomes U+FFFD and consumes
        // only its own escape, so whatever follows is decoded separately.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned lo = 0;
          if (r->end - r->p >= 6 && r->p[0] == '\\' && r->p[1] == 'u' && hex4(r->p + 2, &lo) &&
              lo >= 0xDC00 && lo <= 0xDFFF) {
            r->p += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        n += put_utf8(s + n, cp);
        break;
      }
      default:
        return 0;
    }
  }
  s[n] = 0;
  *out = s;
  *out_len = n;
  return 1;
}

static jval* read_value(reader* r, int depth);

static jval* new_val(jtype t) {
  jval* v = xalloc(sizeof *v);
  memset(v, 0, sizeof *v);
  v->type = t;
  return v;
}

// The capacity lives with the caller, since jval records only the count. Both arrays grow together
// from 8 to 16 and so on, keeping each key at its item's index; array items get a NULL key.
static int push(jval* v, size_t* cap, jval* item, char* key) {
  if (v->count == *cap) {
    *cap = *cap == 0 ? 8 : *cap * 2;
    jval** items = xalloc(*cap * sizeof *items);
    char** keys = xalloc(*cap * sizeof *keys);
    if (v->count > 0) {
      memcpy(items, v->items, v->count * sizeof *items);
      memcpy(keys, v->keys, v->count * sizeof *keys);
    }
    v->items = items;
    v->keys = keys;
  }
  v->items[v->count] = item;
  v->keys[v->count] = key;
  v->count++;
  return 1;
}

// Expects the opening bracket to be consumed already. An empty container is recognised only before
// the loop, so a comma must be followed by another item and "[1,]" fails.
static jval* read_container(reader* r, int depth, int object) {
  jval* v = new_val(object ? J_OBJECT : J_ARRAY);
  size_t cap = 0;
  char close = object ? '}' : ']';
  skip_ws(r);
  if (r->p < r->end && *r->p == close) {
    r->p++;
    return v;
  }
  while (1) {
    char* key = NULL;
    if (object) {
      skip_ws(r);
      size_t klen = 0;
      if (r->p >= r->end || *r->p != '"') {
        return NULL;
      }
      r->p++;
      if (!read_string(r, &key, &klen)) {
        return NULL;
      }
      skip_ws(r);
      if (r->p >= r->end || *r->p != ':') {
        return NULL;
      }
      r->p++;
    }
    jval* item = read_value(r, depth + 1);
    if (item == NULL) {
      return NULL;
    }
    push(v, &cap, item, key);
    skip_ws(r);
    if (r->p >= r->end) {
      return NULL;
    }
    char c = *r->p++;
    if (c == close) {
      return v;
    }
    if (c != ',') {
      return NULL;
    }
  }
}

static int literal(reader* r, const char* word) {
  size_t n = strlen(word);
  if ((size_t)(r->end - r->p) < n || memcmp(r->p, word, n) != 0) {
    return 0;
  }
  r->p += n;
  return 1;
}

static jval* read_value(reader* r, int depth) {
  if (depth > kMaxDepth) {
    return NULL;
  }
  skip_ws(r);
  if (r->p >= r->end) {
    return NULL;
  }
  char c = *r->p;
  if (c == '{' || c == '[') {
    r->p++;
    return read_container(r, depth, c == '{');
  }
  if (c == '"') {
    r->p++;
    jval* v = new_val(J_STRING);
    return read_string(r, &v->str, &v->len) ? v : NULL;
  }
  // literal moves the cursor past the word, so the first character saved in c is what tells true
  // from false.
  if (literal(r, "true") || literal(r, "false")) {
    jval* v = new_val(J_BOOL);
    v->boolean = c == 't';
    return v;
  }
  if (literal(r, "null")) {
    return new_val(J_NULL);
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    const char* start = r->p;
    if (*r->p == '-') {
      r->p++;
    }
    int digits = 0;
    while (r->p < r->end && ((*r->p >= '0' && *r->p <= '9') || *r->p == '.' || *r->p == 'e' ||
                             *r->p == 'E' || *r->p == '+' || *r->p == '-')) {
      r->p++;
      digits++;
    }
    if (digits == 0) {
      return NULL;
    }
    // Keeps the number as its source text, so jb_value can reproduce it exactly, without rounding
    // or range limits.
    jval* v = new_val(J_NUMBER);
    v->len = (size_t)(r->p - start);
    v->str = xalloc(v->len + 1);
    memcpy(v->str, start, v->len);
    v->str[v->len] = 0;
    return v;
  }
  return NULL;
}

jval* json_parse(const char* text, size_t len) {
  reader r = {text, text + len};
  jval* v = read_value(&r, 0);
  if (v == NULL) {
    return NULL;
  }
  // Only whitespace may follow the top value; anything else rejects the whole text.
  skip_ws(&r);
  return r.p == r.end ? v : NULL;
}

const jval* json_get(const jval* obj, const char* key) {
  if (obj == NULL || obj->type != J_OBJECT) {
    return NULL;
  }
  // Searches from the back, so the last of several duplicate keys wins.
  for (size_t i = obj->count; i > 0; i--) {
    if (strcmp(obj->keys[i - 1], key) == 0) {
      return obj->items[i - 1];
    }
  }
  return NULL;
}

const char* json_get_string(const jval* obj, const char* key, size_t* len) {
  const jval* v = json_get(obj, key);
  if (v == NULL || v->type != J_STRING) {
    return NULL;
  }
  if (len != NULL) {
    *len = v->len;
  }
  return v->str;
}

// Accepts plain decimal digits only; a sign, fraction or exponent leaves ok at 0. Check ok,
// because 0 is also a valid result.
uint64_t json_get_u64(const jval* obj, const char* key, int* ok) {
  const jval* v = json_get(obj, key);
  *ok = 0;
  if (v == NULL || v->type != J_NUMBER || v->len == 0 || v->len > 20) {
    return 0;
  }
  uint64_t n = 0;
  for (size_t i = 0; i < v->len; i++) {
    char c = v->str[i];
    if (c < '0' || c > '9') {
      return 0;
    }
    uint64_t next = n * 10 + (uint64_t)(c - '0');
    // Detects wraparound: 18446744073709551615 passes, but ending in 6 instead wraps next to 0,
    // and 0 / 10 no longer equals n.
    if (next / 10 != n) {
      return 0;
    }
    n = next;
  }
  *ok = 1;
  return n;
}

static void jb_reserve(jbuf* b, size_t extra) {
  if (b->len + extra <= b->cap) {
    return;
  }
  size_t cap = b->cap == 0 ? 1024 : b->cap;
  while (cap < b->len + extra) {
    cap *= 2;
  }
  char* data = xalloc(cap);
  if (b->len > 0) {
    memcpy(data, b->data, b->len);
    // Wipes the old copy before freeing it, so that output bytes do not linger in the heap. A
    // plain realloc could move the data without doing this.
    sodium_memzero(b->data, b->len);
    free(b->data);
  }
  b->data = data;
  b->cap = cap;
}

// The source must not point into b's own buffer, because reserving space may free that buffer
// before the copy.
void jb_raw(jbuf* b, const char* s, size_t n) {
  jb_reserve(b, n);
  memcpy(b->data + b->len, s, n);
  b->len += n;
}

void jb_str(jbuf* b, const char* s) { jb_raw(b, s, strlen(s)); }

void jb_string(jbuf* b, const char* s, size_t n) {
  static const char hex[] = "0123456789abcdef";
  // Reserves the worst case up front, six bytes per control character plus two quotes, so the loop
  // can write unchecked. Bytes from 0x80 up pass through unchanged, which preserves UTF-8.
  jb_reserve(b, n * 6 + 2);
  b->data[b->len++] = '"';
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\') {
      b->data[b->len++] = '\\';
      b->data[b->len++] = (char)c;
    } else if (c < 0x20) {
      b->data[b->len++] = '\\';
      b->data[b->len++] = 'u';
      b->data[b->len++] = '0';
      b->data[b->len++] = '0';
      b->data[b->len++] = hex[c >> 4];
      b->data[b->len++] = hex[c & 15];
    } else {
      b->data[b->len++] = (char)c;
    }
  }
  b->data[b->len++] = '"';
}

void jb_u64(jbuf* b, uint64_t v) {
  char tmp[24];
  size_t n = 0;
  // Collects digits lowest first, then copies them out backwards. Testing at the end makes zero
  // yield one digit.
  do {
    tmp[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v > 0);
  jb_reserve(b, n);
  while (n > 0) {
    b->data[b->len++] = tmp[--n];
  }
}

void jb_base64(jbuf* b, const uint8_t* data, size_t n) {
  // The encoded length includes a NUL: three bytes give 5, of which 4 are kept, and the closing
  // quote overwrites the NUL.
  size_t enc = sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL);
  jb_reserve(b, enc + 2);
  b->data[b->len++] = '"';
  sodium_bin2base64(b->data + b->len, enc, data, n, sodium_base64_VARIANT_ORIGINAL);
  b->len += enc - 1;  // without the terminating NUL
  b->data[b->len++] = '"';
}

void jb_value(jbuf* b, const jval* v) {
  switch (v->type) {
    case J_NULL: jb_str(b, "null"); break;
    case J_BOOL: jb_str(b, v->boolean ? "true" : "false"); break;
    case J_NUMBER: jb_raw(b, v->str, v->len); break;
    case J_STRING: jb_string(b, v->str, v->len); break;
    case J_ARRAY:
    case J_OBJECT:
      jb_str(b, v->type == J_ARRAY ? "[" : "{");
      for (size_t i = 0; i < v->count; i++) {
        if (i > 0) {
          jb_str(b, ",");
        }
        if (v->type == J_OBJECT) {
          jb_string(b, v->keys[i], strlen(v->keys[i]));
          jb_str(b, ":");
        }
        jb_value(b, v->items[i]);
      }
      jb_str(b, v->type == J_ARRAY ? "]" : "}");
      break;
  }
}

int b64_decode(const char* s, size_t len, uint8_t** out, size_t* out_len) {
  uint8_t* buf = xalloc(len / 4 * 3 + 3);
  size_t n = 0;
  const char* end = NULL;
  // With an end pointer given, libsodium reports where it stopped instead of failing on trailing
  // characters, so the comparison with s + len is what rejects them.
  if (sodium_base642bin(buf, len / 4 * 3 + 3, s, len, NULL, &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != s + len) {
    return 0;
  }
  *out = buf;
  *out_len = n;
  return 1;
}

// A want of 0 accepts any length. Use the output only when the result is 1, since a length
// mismatch is found after out has been set.
int json_get_bytes(const jval* obj, const char* key, size_t want, uint8_t** out,
                   size_t* out_len) {
  size_t len = 0;
  const char* s = json_get_string(obj, key, &len);
  size_t n = 0;
  if (s == NULL || !b64_decode(s, len, out, &n)) {
    return 0;
  }
  if (want > 0 && n != want) {
    return 0;
  }
  if (out_len != NULL) {
    *out_len = n;
  }
  return 1;
}
