# Ahead-of-time compilation of WebAssembly modules with wabt's wasm2c (Debian's wabt 1.0.32).
#
# ostrel_native_module(target WASM file NAME name DEPENDS build-targets...) translates the module
# to C at build time and compiles it into the static library `target`, which defines the
# descriptor `ostrel_native_<name>` (src/wasm/native_module.h) that src/wasm/native.cc runs. The
# module must import its memory as env.memory; its WASI imports are served by src/wasm.
#
# The generated unit is large (about 2 MB of C for the MLS module) and compiled once, at -O2:
# -O3 makes it slower to build and no faster to run. Its warnings are wabt's, not ours.

find_program(WASM2C_PROGRAM wasm2c REQUIRED)
find_program(WASM_OBJDUMP_PROGRAM wasm-objdump REQUIRED)
find_file(WASM_RT_HEADER wasm-rt.h PATHS /usr/include /usr/src/wasm2c REQUIRED)

# The generated code keeps its call depth in wasm_rt_call_stack_depth, which wabt's header
# declares as one process-wide variable; requests run on many threads at once here, so this
# copy of the header, found first, makes it a thread-local one. It also fixes the settings every
# user of the header must agree on: bounds checks in the code instead of wabt's SIGSEGV handler
# (a process-wide signal handler is not ours to install), and with them the depth count.
set(OSTREL_WASM2C_RT_DIR ${CMAKE_BINARY_DIR}/wasm2c-rt CACHE INTERNAL "")
file(READ ${WASM_RT_HEADER} OSTREL_WASM_RT_TEXT)
set(OSTREL_DEPTH_DECL "extern uint32_t wasm_rt_call_stack_depth;")
string(FIND "${OSTREL_WASM_RT_TEXT}" "${OSTREL_DEPTH_DECL}" OSTREL_DEPTH_AT)
if(OSTREL_DEPTH_AT EQUAL -1)
  message(FATAL_ERROR "${WASM_RT_HEADER} does not declare the call depth as expected")
endif()
string(REPLACE "${OSTREL_DEPTH_DECL}" "#ifdef __cplusplus
extern thread_local uint32_t wasm_rt_call_stack_depth;
#else
extern _Thread_local uint32_t wasm_rt_call_stack_depth;
#endif" OSTREL_WASM_RT_TEXT "${OSTREL_WASM_RT_TEXT}")
file(WRITE ${OSTREL_WASM2C_RT_DIR}/wasm-rt.h.new "#define WASM_RT_MEMCHECK_SIGNAL_HANDLER 0
#define WASM_RT_USE_STACK_DEPTH_COUNT 1
#define WASM_RT_MAX_CALL_STACK_DEPTH 1024
${OSTREL_WASM_RT_TEXT}
#ifndef OSTREL_W2C_POLL_DEFINED
#define OSTREL_W2C_POLL_DEFINED
#ifdef __cplusplus
extern \"C\" {
extern thread_local uint32_t ostrel_w2c_fuel;
#else
extern _Thread_local uint32_t ostrel_w2c_fuel;
#endif
/* Looks at the running request's context; unwinds the run when it has ended. */
void ostrel_w2c_refuel(void);
#ifdef __cplusplus
}
#endif
/* On every backward branch of the generated code: a countdown, and now and then a look. */
#define OSTREL_W2C_POLL()                      \\
  do {                                         \\
    if (UNLIKELY(--ostrel_w2c_fuel == 0)) {    \\
      ostrel_w2c_refuel();                     \\
    }                                          \\
  } while (0)
#endif
")
# Rewritten only when it changed, so that a reconfigure rebuilds nothing.
file(COPY_FILE ${OSTREL_WASM2C_RT_DIR}/wasm-rt.h.new ${OSTREL_WASM2C_RT_DIR}/wasm-rt.h
     ONLY_IF_DIFFERENT)

set(OSTREL_WASM2C_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/wasm2c_gen.cmake CACHE INTERNAL "")

function(ostrel_native_module target)
  cmake_parse_arguments(ARG "" "WASM;NAME" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}-native)
  add_custom_command(
    OUTPUT ${out}/${ARG_NAME}.c ${out}/${ARG_NAME}.h ${out}/${ARG_NAME}_native.c
    COMMAND ${CMAKE_COMMAND} -DWASM2C=${WASM2C_PROGRAM} -DOBJDUMP=${WASM_OBJDUMP_PROGRAM}
            -DWASM=${ARG_WASM} -DNAME=${ARG_NAME} -DOUT=${out} -P ${OSTREL_WASM2C_SCRIPT}
    DEPENDS ${ARG_WASM} ${OSTREL_WASM2C_SCRIPT} ${ARG_DEPENDS}
    COMMENT "Translating ${ARG_NAME} to C with wasm2c"
    VERBATIM)
  ostrel_translated_module(${target} DIR ${out} NAME ${ARG_NAME})
endfunction()

# ostrel_translated_module(target DIR dir NAME name): the static library of a translation that
# ostrel_native_module wrote into `dir`. The Windows cross build compiles the native build's
# translation with it: the C is the same for every target.
function(ostrel_translated_module target)
  cmake_parse_arguments(ARG "" "DIR;NAME" "" ${ARGN})
  set(out ${ARG_DIR})
  add_library(${target} STATIC ${out}/${ARG_NAME}.c ${out}/${ARG_NAME}_native.c)
  target_include_directories(${target} BEFORE PRIVATE ${OSTREL_WASM2C_RT_DIR} ${out}
                             ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ostrel_wasm)
  set_source_files_properties(${out}/${ARG_NAME}.c PROPERTIES COMPILE_OPTIONS "$<$<CONFIG:Release>:-O2>;-w")
  # The precompiled C++ headers that the libraries pass on are no use to C.
  set_target_properties(${target} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
endfunction()
