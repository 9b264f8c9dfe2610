/* What a module compiled ahead of time by wasm2c offers the runtime (src/wasm/native.h). One
 * descriptor per module is generated beside its C translation (cmake/wasm2c_gen.cmake); it is
 * plain C so that the generated unit can define it. */
#ifndef OSTREL_WASM_NATIVE_MODULE_H_
#define OSTREL_WASM_NATIVE_MODULE_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct Z_env_instance_t;
struct Z_wasi_snapshot_preview1_instance_t;

typedef struct ostrel_native_module {
  /* Lowercase hexadecimal SHA-256 of the .wasm file the code was translated from. */
  const char* sha256;
  /* Size of the module's instance record (its globals, table and imports). */
  size_t instance_size;
  /* The imported memory's limits in 64 KiB pages; max 0 = none declared. */
  uint32_t initial_pages;
  uint32_t max_pages;
  /* Once per process, before any instance. */
  void (*init_module)(void);
  /* Fills an instance record: imports, globals, data segments, table; runs the start section. */
  void (*instantiate)(void* instance, struct Z_env_instance_t* env,
                      struct Z_wasi_snapshot_preview1_instance_t* wasi);
  /* The exported `_start`. */
  void (*start)(void* instance);
  /* Frees what instantiate allocated (the table). */
  void (*release)(void* instance);
} ostrel_native_module;

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_WASM_NATIVE_MODULE_H_ */
