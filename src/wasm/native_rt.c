/* The least of wabt's wasm2c runtime (wasm-rt.h) that our generated modules use, written for many
 * requests on many threads at once: Debian ships wasm-rt-impl.c, but it keeps the trap jump, the
 * call depth and the function types in process-wide variables, grows memory by realloc (which
 * would leave an unwiped copy behind) and installs a SIGSEGV handler. Memory growth is the host's
 * (native.cc), since the host owns the buffer. */
#include "wasm/native_rt.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

_Thread_local uint32_t wasm_rt_call_stack_depth;
_Thread_local uint32_t ostrel_w2c_fuel = OSTREL_W2C_FUEL;
static _Thread_local ostrel_w2c_run* current_run;

int ostrel_w2c_call(ostrel_w2c_run* run, void (*fn)(void*), void* arg) {
  run->outer = current_run;
  run->outer_depth = wasm_rt_call_stack_depth;
  run->outer_fuel = ostrel_w2c_fuel;
  current_run = run;
  wasm_rt_call_stack_depth = 0;
  ostrel_w2c_fuel = OSTREL_W2C_FUEL;
  int why = setjmp(run->jump);
  if (why == 0) {
    fn(arg);
  }
  current_run = run->outer;
  wasm_rt_call_stack_depth = run->outer_depth;
  ostrel_w2c_fuel = run->outer_fuel;
  return why;
}

void ostrel_w2c_unwind(int why) {
  if (current_run == NULL) {
    abort(); /* generated code runs only inside ostrel_w2c_call */
  }
  longjmp(current_run->jump, why);
}

void ostrel_w2c_refuel(void) {
  ostrel_w2c_fuel = OSTREL_W2C_FUEL;
  if (current_run != NULL && current_run->stop != NULL && current_run->stop(current_run->stop_arg)) {
    ostrel_w2c_unwind(OSTREL_W2C_CANCELLED);
  }
}

void wasm_rt_trap(wasm_rt_trap_t code) { ostrel_w2c_unwind((int)code); }

void wasm_rt_init(void) {}

bool wasm_rt_is_initialized(void) { return true; }

/* Function types, numbered from 1 in the order first seen; call_indirect compares the numbers.
 * Registered by each module's init_module, once per process. */
typedef struct {
  uint32_t params, results;
  wasm_rt_type_t types[32];
} func_type;

static pthread_mutex_t types_mu = PTHREAD_MUTEX_INITIALIZER;
static func_type* types;
static uint32_t type_count;

uint32_t wasm_rt_register_func_type(uint32_t params, uint32_t results, ...) {
  func_type t;
  memset(&t, 0, sizeof t);
  if (params + results > sizeof t.types / sizeof t.types[0]) {
    abort(); /* no module of ours has such a signature; wasm2c would need the general case */
  }
  t.params = params;
  t.results = results;
  va_list ap;
  va_start(ap, results);
  for (uint32_t i = 0; i < params + results; ++i) {
    t.types[i] = (wasm_rt_type_t)va_arg(ap, int);
  }
  va_end(ap);
  pthread_mutex_lock(&types_mu);
  uint32_t found = 0;
  for (uint32_t i = 0; i < type_count && found == 0; ++i) {
    if (memcmp(&types[i], &t, sizeof t) == 0) {
      found = i + 1;
    }
  }
  if (found == 0) {
    func_type* more = realloc(types, (type_count + 1) * sizeof *types);
    if (more == NULL) {
      abort();
    }
    types = more;
    types[type_count++] = t;
    found = type_count;
  }
  pthread_mutex_unlock(&types_mu);
  return found;
}

void wasm_rt_allocate_funcref_table(wasm_rt_funcref_table_t* table, uint32_t elements,
                                    uint32_t max_elements) {
  table->size = elements;
  table->max_size = max_elements;
  table->data = calloc(elements == 0 ? 1 : elements, sizeof(wasm_rt_funcref_t));
  if (table->data == NULL) {
    wasm_rt_trap(WASM_RT_TRAP_EXHAUSTION);
  }
}

void wasm_rt_free_funcref_table(wasm_rt_funcref_table_t* table) {
  free(table->data);
  table->data = NULL;
}

uint32_t wasm_rt_grow_funcref_table(wasm_rt_funcref_table_t* table, uint32_t delta,
                                    wasm_rt_funcref_t init) {
  uint32_t old = table->size;
  uint64_t want = (uint64_t)old + delta;
  if (want > table->max_size) {
    return UINT32_MAX;
  }
  if (delta == 0) {
    return old;
  }
  wasm_rt_funcref_t* more = realloc(table->data, want * sizeof *more);
  if (more == NULL) {
    return UINT32_MAX;
  }
  for (uint64_t i = old; i < want; ++i) {
    more[i] = init;
  }
  table->data = more;
  table->size = (uint32_t)want;
  return old;
}

const char* wasm_rt_strerror(wasm_rt_trap_t trap) {
  switch (trap) {
    case WASM_RT_TRAP_NONE:
      return "no trap";
    case WASM_RT_TRAP_OOB:
      return "out of bounds memory or table access";
    case WASM_RT_TRAP_INT_OVERFLOW:
      return "integer overflow";
    case WASM_RT_TRAP_DIV_BY_ZERO:
      return "integer divide by zero";
    case WASM_RT_TRAP_INVALID_CONVERSION:
      return "invalid conversion to integer";
    case WASM_RT_TRAP_UNREACHABLE:
      return "unreachable executed";
    case WASM_RT_TRAP_CALL_INDIRECT:
      return "indirect call mismatch";
    case WASM_RT_TRAP_UNCAUGHT_EXCEPTION:
      return "uncaught exception";
    case WASM_RT_TRAP_EXHAUSTION:
      return "call stack exhausted";
  }
  return "trap";
}
