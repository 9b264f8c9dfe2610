# Run by ostrel_native_module (wasm2c.cmake) at build time:
#   cmake -DWASM2C=... -DOBJDUMP=... -DWASM=module.wasm -DNAME=name -DOUT=dir -P wasm2c_gen.cmake
# Writes dir/name.c and dir/name.h (wasm2c's translation, with a poll on every backward branch)
# and dir/name_native.c (the module's descriptor: the hash of the bytes it was made from, its
# memory limits, and its entry points).
foreach(var WASM2C OBJDUMP WASM NAME OUT)
  if(NOT ${var})
    message(FATAL_ERROR "${var} must be set")
  endif()
endforeach()
file(MAKE_DIRECTORY ${OUT})

file(MAKE_DIRECTORY ${OUT}/raw)
execute_process(COMMAND ${WASM2C} -n ${NAME} ${WASM} -o ${OUT}/raw/${NAME}.c
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wasm2c ${WASM}: ${err}")
endif()
file(COPY_FILE ${OUT}/raw/${NAME}.h ${OUT}/${NAME}.h)

# Every loop of the module is a label w2c_L<n> that only its own backward branches jump to; each
# such jump counts down and, now and then, looks at the caller's context. Recursion without loops
# ends at the call depth limit, so no run can go on for ever without passing a poll.
file(READ ${OUT}/raw/${NAME}.c code)
string(REGEX MATCHALL "goto w2c_L[0-9]+" back_edges "${code}")
string(REGEX MATCHALL "\nw2c_L[0-9]+:" loop_labels "${code}")
list(LENGTH back_edges n_edges)
list(LENGTH loop_labels n_loops)
if(n_loops GREATER 0 AND n_edges EQUAL 0)
  message(FATAL_ERROR "wasm2c's loops are not in the form this build expects")
endif()
string(REGEX REPLACE "goto (w2c_L[0-9]+);" "{ OSTREL_W2C_POLL(); goto \\1; }" code "${code}")
file(WRITE ${OUT}/${NAME}.c "${code}")
file(REMOVE_RECURSE ${OUT}/raw)

# The imported memory's limits; a module without a maximum gets the host's cap at run time.
execute_process(COMMAND ${OBJDUMP} -x -j Import ${WASM} OUTPUT_VARIABLE imports RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT imports MATCHES "pages: initial=([0-9]+)( max=([0-9]+))? <- env\\.memory")
  message(FATAL_ERROR "${WASM} does not import its memory as env.memory")
endif()
set(initial ${CMAKE_MATCH_1})
set(max 0)
if(CMAKE_MATCH_3)
  set(max ${CMAKE_MATCH_3})
endif()
file(SHA256 ${WASM} hash)

set(instance Z_${NAME}_instance_t)
file(WRITE ${OUT}/${NAME}_native.c.new "/* Generated from ${WASM} by wasm2c_gen.cmake. */
#include \"${NAME}.h\"
#include \"wasm/native_module.h\"

static void instantiate(void* instance, struct Z_env_instance_t* env,
                        struct Z_wasi_snapshot_preview1_instance_t* wasi) {
  Z_${NAME}_instantiate((${instance}*)instance, env, wasi);
}
static void start(void* instance) { Z_${NAME}Z__start((${instance}*)instance); }
static void release(void* instance) { Z_${NAME}_free((${instance}*)instance); }

const ostrel_native_module ostrel_native_${NAME} = {
    \"${hash}\", sizeof(${instance}), ${initial}u, ${max}u,
    Z_${NAME}_init_module, instantiate, start, release};
")
file(COPY_FILE ${OUT}/${NAME}_native.c.new ${OUT}/${NAME}_native.c)
file(REMOVE ${OUT}/${NAME}_native.c.new)
