// A small WASI program that the runtime and bridge tests drive. It reads standard input and
// takes a command from it: the whole input, or the "group" member of an MLS request.
//   wasi         report what the host shows (arguments, environment, clocks, random bytes, and
//                the answers of file, socket and standard-stream calls) as JSON
//   echo         copy standard input to standard output
//   exit:N       exit with code N
//   loop         run forever
//   trap         execute an unreachable instruction
//   grow         report memory.grow beyond and up to the page cap
//   write:N      write a valid MLS answer of exactly N bytes in one write; exit 3 if refused
//   garbage      write text that is not JSON
//   answer       write a fixed valid MLS answer
//   stain        report what an earlier run could have left behind (nonzero bytes past this
//                input in the input buffer, the data-initialised counter), then leave both changed
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <wasi/api.h>

static char input[1 << 16];
static int counter = 7;

static void command(char* out, size_t cap, size_t n) {
  const char* key = "\"group\":\"";
  char* p = strstr(input, key);
  if (p != NULL) {
    p += strlen(key);
    size_t i = 0;
    while (p[i] != '"' && p[i] != 0 && i + 1 < cap) {
      out[i] = p[i];
      i++;
    }
    out[i] = 0;
    return;
  }
  while (n > 0 && (input[n - 1] == '\n' || input[n - 1] == ' ')) {
    n--;
  }
  if (n >= cap) {
    n = cap - 1;
  }
  memcpy(out, input, n);
  out[n] = 0;
}

static int wasi_report(int argc, char** argv) {
  __wasi_size_t envc = 0, envsize = 0;
  (void)__wasi_environ_sizes_get(&envc, &envsize);
  __wasi_timestamp_t rt = 0, mono = 0, rtres = 0;
  (void)__wasi_clock_time_get(__WASI_CLOCKID_REALTIME, 1, &rt);
  (void)__wasi_clock_time_get(__WASI_CLOCKID_MONOTONIC, 1, &mono);
  (void)__wasi_clock_res_get(__WASI_CLOCKID_REALTIME, &rtres);
  uint8_t rnd[16];
  (void)__wasi_random_get(rnd, sizeof rnd);
  __wasi_fd_t fd = 0;
  int open_err = __wasi_path_open(3, 0, "x", 0, 0, 0, 0, &fd);
  int open_std_err = __wasi_path_open(1, 0, "x", 0, 0, 0, 0, &fd);
  __wasi_prestat_t pre;
  int prestat_err = __wasi_fd_prestat_get(3, &pre);
  __wasi_size_t sent = 0;
  __wasi_ciovec_t iov = {(const uint8_t*)"x", 1};
  int sock_err = __wasi_sock_send(5, &iov, 1, 0, &sent);
  __wasi_size_t written = 0;
  __wasi_ciovec_t err_iov = {(const uint8_t*)"to stderr", 9};
  int stderr_err = __wasi_fd_write(2, &err_iov, 1, &written);
  __wasi_filesize_t pos = 0;
  int seek_err = __wasi_fd_seek(0, 0, __WASI_WHENCE_SET, &pos);
  int write_stdin_err = __wasi_fd_write(0, &err_iov, 1, &written);
  printf("{\"argc\":%d,\"argv0\":\"%s\",\"envc\":%u,\"rt\":%llu,\"mono\":%llu,\"rtres\":%llu,",
         argc, argc > 0 ? argv[0] : "", (unsigned)envc, (unsigned long long)rt,
         (unsigned long long)mono, (unsigned long long)rtres);
  printf("\"random\":\"");
  for (size_t i = 0; i < sizeof rnd; i++) {
    printf("%02x", rnd[i]);
  }
  printf("\",\"open\":%d,\"open_std\":%d,\"prestat\":%d,\"sock\":%d,\"stderr\":%d,",
         open_err, open_std_err, prestat_err, sock_err, stderr_err);
  printf("\"stderr_written\":%u,\"seek\":%d,\"write_stdin\":%d,\"fopen_errno\":",
         (unsigned)written, seek_err, write_stdin_err);
  FILE* f = fopen("/etc/passwd", "r");
  printf("%d}", f == NULL ? errno : 0);
  return 0;
}

static int write_answer(long n) {
  const char* head = "{\"epoch\":1,\"state\":\"";
  const char* tail = "\"}";
  long fixed = (long)(strlen(head) + strlen(tail));
  if (n < fixed) {
    return 4;
  }
  char* buf = malloc((size_t)n);
  memcpy(buf, head, strlen(head));
  memset(buf + strlen(head), 'x', (size_t)(n - fixed));
  memcpy(buf + n - (long)strlen(tail), tail, strlen(tail));
  ssize_t w = write(1, buf, (size_t)n);
  return w == n ? 0 : 3;
}

int main(int argc, char** argv) {
  size_t n = fread(input, 1, sizeof input - 1, stdin);
  input[n] = 0;
  char cmd[256];
  command(cmd, sizeof cmd, n);
  if (strcmp(cmd, "wasi") == 0) {
    return wasi_report(argc, argv);
  }
  if (strcmp(cmd, "echo") == 0) {
    fwrite(input, 1, n, stdout);
    return 0;
  }
  if (strncmp(cmd, "exit:", 5) == 0) {
    exit(atoi(cmd + 5));
  }
  if (strcmp(cmd, "loop") == 0) {
    volatile uint64_t i = 0;
    for (;;) {
      i++;
    }
  }
  if (strcmp(cmd, "trap") == 0) {
    __builtin_trap();
  }
  if (strcmp(cmd, "grow") == 0) {
    size_t before = __builtin_wasm_memory_size(0);
    long over = (long)__builtin_wasm_memory_grow(0, 5000);
    long to_cap = (long)__builtin_wasm_memory_grow(0, 4096 - __builtin_wasm_memory_size(0));
    long one_more = (long)__builtin_wasm_memory_grow(0, 1);
    printf("{\"before\":%zu,\"over\":%ld,\"to_cap\":%ld,\"one_more\":%ld,\"after\":%zu}", before,
           over, to_cap, one_more, __builtin_wasm_memory_size(0));
    return 0;
  }
  if (strncmp(cmd, "write:", 6) == 0) {
    return write_answer(atol(cmd + 6));
  }
  if (strcmp(cmd, "garbage") == 0) {
    printf("this is not JSON");
    return 0;
  }
  if (strcmp(cmd, "stain") == 0) {
    size_t dirty = 0;
    for (size_t i = n + 1; i < sizeof input; i++) {
      dirty += input[i] != 0;
    }
    counter++;
    printf("{\"dirty\":%zu,\"counter\":%d}", dirty, counter);
    memset(input + n + 1, 0xaa, sizeof input - n - 1);
    return 0;
  }
  if (strcmp(cmd, "answer") == 0) {
    printf("{\"state\":{\"k\":[1,2]},\"data\":\"AQID\",\"sender\":\"BAU=\",\"epoch\":7,"
           "\"members\":[\"AA==\",\"AQ==\"]}");
    return 0;
  }
  return 9;
}
