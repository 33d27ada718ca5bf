# Fails unless MODULE's dynamic symbol table defines exactly one symbol, the
# runner's entry point: a ggml symbol exported from a module could bind
# against another ggml copy in the benchmark's process.
#   cmake -DMODULE=lib.so -DNM=nm -P check_module_exports.cmake
execute_process(COMMAND "${NM}" -D --defined-only "${MODULE}" OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names)
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  list(APPEND names "${name}")
endforeach()
if(NOT names STREQUAL "cpu_linear_bench_ggml_runner")
  message(FATAL_ERROR "${MODULE} exports: ${names}")
endif()
