# Runs llama.cpp's test-backend-ops in its test mode on the ops OPS against
# the backend module MODULE, and fails unless the program passed, loaded the
# backend and ran at least one case on it (a backend that is not loaded, or
# that declines everything, makes test-backend-ops pass with nothing tested).
set(ENV{GGML_BACKEND_PATH} "${MODULE}")
execute_process(COMMAND "${PROGRAM}" test -o "${OPS}" -b CPU_LINEAR
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "[^\n]*: [^\n]*OK[^\n]*\n" ok_cases "${out}")
list(LENGTH ok_cases n_ok)
string(REGEX MATCH "([0-9]+)/([0-9]+) tests passed" summary "${out}")
string(REGEX REPLACE "\n[^\n]*not supported[^\n]*" "" shown "${out}")
message("${shown}")
if(NOT rc EQUAL 0 OR NOT out MATCHES "Backend [0-9]+/[0-9]+: CPU_LINEAR" OR n_ok EQUAL 0 OR NOT summary)
  message(FATAL_ERROR "test-backend-ops on CPU_LINEAR: exit ${rc}, ${n_ok} cases passed\n${err}")
endif()
message("CPU_LINEAR: ${summary}")
