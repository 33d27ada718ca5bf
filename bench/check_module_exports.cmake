# Fails unless MODULE's dynamic symbol table defines exactly the symbols
# EXPECTED (names separated by commas; default: the benchmark runner's one
# entry point): a ggml
# symbol exported from a module could bind against another ggml copy in the
# process that loads it.
#   cmake -DMODULE=lib.so -DNM=nm [-DEXPECTED=a,b] -P check_module_exports.cmake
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
if(NOT DEFINED EXPECTED)
  set(EXPECTED cpu_linear_bench_ggml_runner)
endif()
string(REPLACE "," ";" EXPECTED "${EXPECTED}")
list(SORT names)
list(SORT EXPECTED)
if(NOT names STREQUAL EXPECTED)
  message(FATAL_ERROR "${MODULE} exports: ${names}")
endif()
