/* The part of the wasm2c runtime that unwinds: each thread's running request, and the jumps out
 * of generated code on a trap, an exit or a cancellation. Plain C, because setjmp and longjmp
 * must not cross C++ frames that hold anything to destroy. */
#ifndef OSTREL_WASM_NATIVE_RT_H_
#define OSTREL_WASM_NATIVE_RT_H_

#include <setjmp.h>
#include <stdint.h>

#include "wasm-rt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Why a run ended early, beside wabt's trap codes (wasm_rt_trap_t). */
enum {
  OSTREL_W2C_EXITED = 1000,    /* the program called proc_exit */
  OSTREL_W2C_CANCELLED = 1001, /* the caller's context ended */
};

/* Backward branches run between two looks at the caller's context. */
enum { OSTREL_W2C_FUEL = 1 << 16 };

typedef struct ostrel_w2c_run {
  jmp_buf jump;
  struct ostrel_w2c_run* outer; /* a run this one interrupted on the same thread, if any */
  uint32_t outer_depth;
  uint32_t outer_fuel;
  /* Asked every OSTREL_W2C_FUEL backward branches: nonzero stops the run. May be null. */
  int (*stop)(void* arg);
  void* stop_arg;
} ostrel_w2c_run;

/* Runs fn(arg) as `run` on this thread. Returns 0 when fn returned, else why it was unwound: a
 * wasm_rt_trap_t or one of the reasons above. */
int ostrel_w2c_call(ostrel_w2c_run* run, void (*fn)(void*), void* arg);

/* Leaves the current run with `why`. Nothing with a destructor may live in the frames it skips. */
WASM_RT_NO_RETURN void ostrel_w2c_unwind(int why);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_WASM_NATIVE_RT_H_ */
